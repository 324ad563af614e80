// The journal's recovery at open over damaged files. The input is a small
// archive of consensus/ files: entries of a name byte (one of the names
// below), a u16 length and the file's bytes. Whatever the files hold, the
// open either succeeds or names an error; it never crashes.
#include <filesystem>
#include <fstream>

#include "engine/journal/journal_recovery.h"
#include "engine/journal/journal_writer.h"
#include "engine/store/data_dir.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"
#include "util/le.h"

namespace qv::fuzz {

namespace {

namespace fs = std::filesystem;

// These are the file names an archive entry can select; the name byte is taken modulo kNameCount,
// so a byte of 8 selects "0000000000000001.qvj".
const char* const kNames[] = {"MANIFEST", "TRIM", "0000000000000001.qvj", "0000000000000005.qvj",
                              "0000000000000009.qvj", "000000000000000d.qvj"};
// Holds the number of entries in kNames, used as the modulus for name bytes and as the loop bound
// in pack.
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

DatabaseId database_id() {
    DatabaseId id{};
    for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(0x61 + i);
    return id;
}

// Every data directory lives under the per-process scratch directory.
fs::path data_dir() { return fs::path(scratch_dir()) / "data"; }

// Clears the data directory and rebuilds consensus/ from the archive; files open in append mode,
// so two entries with the same name concatenate.
void unpack(std::span<const uint8_t> input) {
    std::error_code ec;
    fs::remove_all(data_dir(), ec);
    fs::create_directories(data_dir() / "consensus");
    ByteReader r(input);
    // An entry header takes three bytes (a name and a u16 length), so fewer left ends the archive.
    while (r.remaining() >= 3) {
        uint8_t name = r.u8();
        uint16_t length = r.u16();
        // A length past the end is cut to what remains, so the last entry may be shorter than it
        // claims.
        std::span<const uint8_t> bytes = r.bytes(std::min<size_t>(length, r.remaining()));
        std::ofstream out(data_dir() / "consensus" / kNames[name % kNameCount], std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
}

// This is the inverse of unpack: files go in name order, and a name with no file is skipped.
Bytes pack(const fs::path& consensus) {
    Bytes out;
    ByteWriter w(out);
    for (size_t i = 0; i < kNameCount; i++) {
        std::ifstream in(consensus / kNames[i], std::ios::binary);
        if (!in) continue;
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        // The length field is a u16, so a seed file larger than that cannot become an entry.
        require(bytes.size() <= UINT16_MAX, "seed file fits an entry");
        w.u8(uint8_t(i));
        w.u16(uint16_t(bytes.size()));
        w.bytes(bytes);
    }
    return out;
}

PersistRecord accept(uint64_t slot, const PaxosValue& value) {
    PersistRecord r;
    r.kind = JournalRecordKind::accept;
    r.ballot = {2, 0, 1};
    r.slot = slot;
    r.value = value;
    return r;
}

PersistRecord commit(uint64_t slot, const PaxosValue& value) {
    PersistRecord r;
    r.kind = JournalRecordKind::commit;
    r.slot = slot;
    r.value = value;
    return r;
}

// A journal as the writer leaves it: a promise, accepted and committed
// slots over two sealed segments and an active one, and a TRIM file.
Bytes sample_journal(bool with_trim) {
    // Empties and recreates the data directory, then removes consensus/ so the writer starts
    // without one.
    unpack({});
    fs::remove_all(data_dir() / "consensus");
    platform::Fs& files = platform::posix_fs();
    auto root = files.open_dir_path(data_dir().string(), true);
    require(root.has_value(), "seed directory");
    {
        auto writer = JournalWriter::create_fresh(files, *root, database_id());
        require(writer.has_value(), "seed journal");
        std::vector<test::NamedValue> values = test::sample_values();
        PersistRecord promise;
        promise.kind = JournalRecordKind::promise;
        promise.ballot = {2, 0, 1};
        std::vector<PersistRecord> records{promise};
        // The records are a promise, then an accept and a commit for each of slots 1 to 10, giving
        // 21 records in all.
        for (uint64_t slot = 1; slot <= 10; slot++) {
            records.push_back(accept(slot, values[slot % values.size()].value));
            records.push_back(commit(slot, values[slot % values.size()].value));
        }
        for (size_t i = 0; i < records.size(); i++) {
            require((*writer)->append({&records[i], 1}).has_value(), "seed append");
            // Sealing after indexes 8 and 16 puts the promise and slots 1–4 in the first segment,
            // slots 5–8 in the second, and slots 9–10 in the active one.
            if (i == 8 || i == 16) require((*writer)->seal().has_value(), "seed seal");
        }
        // Syncs the appended records before the manifest is written.
        require((*writer)->sync() && (*writer)->write_manifest(), "seed manifest");
        if (with_trim) {
            TrimState trim;
            trim.decision_slot = 6;
            trim.trim_slot = 4;
            trim.anchor_digest = test::digest_filled(0x31);
            trim.configuration_id = 1;
            require(write_trim_record(files, (*writer)->consensus_dir(), trim).has_value(), "seed TRIM");
        }
    }
    // The writer's scope ends above, so it is destroyed before the root directory is closed.
    files.close(*root);
    // Reads back what the writer left as an archive, so the seed unpacks to these same files.
    return pack(data_dir() / "consensus");
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    unpack(input);
    platform::Fs& files = platform::posix_fs();
    auto root = files.open_dir_path(data_dir().string(), false);
    require(root.has_value(), "scratch directory opens");
    {
        // The result is ignored, since only a crash or a sanitizer report fails this target.
        auto opened = open_journal(files, *root, database_id());
        (void)opened;
    }
    files.close(*root);
}

// Two seeds are produced, one without a TRIM file and one with it.
std::vector<Bytes> seed_inputs() { return {sample_journal(false), sample_journal(true)}; }

}  // namespace qv::fuzz
