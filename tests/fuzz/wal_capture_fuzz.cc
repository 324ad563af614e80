// Reading a transaction's frames back out of current.db-wal, over any file.
// The input is a control block (page size, frame range, salt), then the WAL
// file's bytes. Whatever the file holds, the read returns frames that lie
// within it, or an error.
#include <filesystem>
#include <fstream>

#include "engine/sql/wal_capture.h"
#include "engine/store/data_dir.h"
#include "tests/fuzz/fuzz_target.h"
#include "util/le.h"

namespace qv::fuzz {

namespace {

namespace fs = std::filesystem;

constexpr size_t kControlBytes = 12;
constexpr uint64_t kMaxFrames = 64;

fs::path data_dir() { return fs::path(scratch_dir()) / "data"; }

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Control block: page size exponent (9..16), first frame, end frame (u8
// each), whether the salt is known, and the salt the capture last saw.
Bytes control(uint8_t page_shift, uint8_t first, uint8_t end, bool known, const uint8_t (&salt)[8]) {
    Bytes out{page_shift, first, end, uint8_t(known)};
    out.insert(out.end(), salt, salt + 8);
    return out;
}

// A WAL in SQLite's layout: header, then frames of page number, database
// size after commit (0 inside a transaction) and the salts.
Bytes wal_file(uint32_t page_size, const uint8_t (&salt)[8],
               std::initializer_list<std::pair<uint32_t, uint32_t>> frames) {
    Bytes out(kWalHeaderSize, 0);
    put_be32(out.data(), 0x377f0682);
    put_be32(out.data() + 4, 3007000);
    put_be32(out.data() + 8, page_size);
    std::copy(salt, salt + 8, out.begin() + 16);
    uint8_t fill = 1;
    for (auto [page, db_pages] : frames) {
        uint8_t header[kWalFrameHeaderSize] = {};
        put_be32(header, page);
        put_be32(header + 4, db_pages);
        std::copy(salt, salt + 8, header + 8);
        out.insert(out.end(), header, header + kWalFrameHeaderSize);
        out.insert(out.end(), page_size, fill++);
    }
    return out;
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    if (input.size() < kControlBytes) return;
    uint32_t page_size = uint32_t(1) << (9 + input[0] % 8);
    uint32_t first = input[1];
    uint32_t end = input[2];
    WalSalt salt;
    salt.known = (input[3] & 1) != 0;
    std::copy(input.begin() + 4, input.begin() + kControlBytes, salt.bytes.begin());
    std::span<const uint8_t> wal = input.subspan(kControlBytes);

    std::error_code ec;
    fs::remove_all(data_dir(), ec);
    fs::create_directories(data_dir());
    {
        std::ofstream out(data_dir() / std::string(data_dir_name::kCurrentDbWal), std::ios::binary);
        out.write(reinterpret_cast<const char*>(wal.data()), std::streamsize(wal.size()));
    }
    platform::Fs& files = platform::posix_fs();
    auto root = files.open_dir_path(data_dir().string(), false);
    require(root.has_value(), "scratch directory opens");
    auto frames = read_wal_frames(files, *root, page_size, first, end, kMaxFrames, salt);
    files.close(*root);
    if (!frames) return;
    uint64_t count = frames->descriptors.size();
    require(count >= 1 && count <= kMaxFrames, "frame count");
    require(frames->images.size() == count * page_size, "image bytes");
    uint64_t frame_size = uint64_t(page_size) + kWalFrameHeaderSize;
    require(kWalHeaderSize + (frames->first_frame + count) * frame_size <= wal.size(), "frames lie in the file");
    require(frames->descriptors.back().database_pages != 0, "ends with a commit frame");
    require(std::equal(salt.bytes.begin(), salt.bytes.end(), wal.begin() + 16), "salt taken from the header");
}

std::vector<Bytes> seed_inputs() {
    const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t old_salt[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    Bytes wal = wal_file(512, salt, {{1, 0}, {2, 3}, {3, 0}, {1, 3}});
    std::vector<Bytes> seeds;
    for (const Bytes& c :
         {control(0, 0, 2, false, salt), control(0, 2, 4, true, salt), control(0, 2, 4, true, old_salt)}) {
        Bytes seed = c;
        seed.insert(seed.end(), wal.begin(), wal.end());
        seeds.push_back(seed);
    }
    return seeds;
}

}  // namespace qv::fuzz
