// The content-addressed payload store under payloads/: each payload lives in
// payloads/<2 hex>/<62 hex>, named by the SHA-256 of its bytes. Files are
// written once and never modified; a stored copy is replaced only when it no
// longer hashes to its name.
//
// A store writes and syncs without any lock of its caller, so that a large
// payload never holds up the node; every operation may run on several
// threads at once. Open, moves and destruction need the store unused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/payload_format.h"
#include "engine/store/payload_validation.h"
#include "platform/fs.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

// The buffer through which a payload is checked and applied: whole pages of
// any legal size fit it.
inline constexpr size_t kPayloadPieceBytes = size_t(1) << 20;
static_assert(kPayloadPieceBytes % kPayloadMaxPageSize == 0);

// "<2 hex>/<62 hex>" (65 characters).
std::string payload_file_name(const Digest& name);

class PayloadStore;

// A stored payload that checked out whole, its pages not yet written. Holds
// its file and the store's piece buffer; must not outlive the store.
class CheckedPayload {
public:
    CheckedPayload(CheckedPayload&& other) noexcept;
    CheckedPayload& operator=(CheckedPayload&&) = delete;
    ~CheckedPayload();

    // Writes the pages into an open database file, reading them again piece
    // by piece, and sets its length to the last reported database size. Not
    // synced: the image's durability rests on the applied barrier and the
    // journal. PayloadMissing when the file no longer reads whole, or an
    // error of the database file.
    Status write_pages(platform::File db);

private:
    friend class PayloadStore;
    CheckedPayload(PayloadStore& store, std::unique_lock<std::mutex> lock, platform::File file)
        : store_(&store), lock_(std::move(lock)), file_(file) {}

    PayloadStore* store_;
    std::unique_lock<std::mutex> lock_;
    platform::File file_;
    std::vector<uint8_t> fixed_;
    PayloadView view_;
};

class PayloadStore {
public:
    PayloadStore() = default;
    PayloadStore(const PayloadStore&) = delete;
    PayloadStore& operator=(const PayloadStore&) = delete;
    PayloadStore(PayloadStore&& other) noexcept;
    PayloadStore& operator=(PayloadStore&& other) noexcept;
    ~PayloadStore();

    // Creates (when missing) and opens payloads/ in the data directory,
    // removes temporary files a crash left, counts the bytes of the payload
    // files present, and makes whichever of the 256 two-hex folders are
    // missing (a new store, or one made before they were made up front) with
    // one sync of payloads/.
    static Result<PayloadStore> open(platform::Fs& fs, platform::Dir data_dir);

    // Stores the bytes durably and returns their name. Already present and
    // intact: nothing is written. A damaged copy is replaced in one move, so
    // the name never stands empty meanwhile.
    Result<Digest> store(std::span<const uint8_t> bytes);
    // The name store() gives the bytes, hashed twice: a memory fault while
    // hashing must not name the file after bytes it does not hold.
    static Result<Digest> name_of(std::span<const uint8_t> bytes);
    // store() for bytes already named by name_of().
    Status store_named(const Digest& name, std::span<const uint8_t> bytes);
    // PayloadMissing, PayloadCorrupt, or a file error. A file moved into
    // place whose folder is not yet synced is still missing: nothing may
    // count on it before its store returns.
    Status verify_file(const Digest& name);
    // Success when the payload's file is in place and durable, content
    // unchecked: after a verify_file, it shows the file was not removed
    // since. PayloadMissing otherwise, or a file error.
    Status present(const Digest& name);
    // The whole payload, checked against its name.
    Result<std::vector<uint8_t>> load(const Digest& name);
    // The payload the entry names, checked for its pages to be written: the
    // file is read in bounded pieces through one buffer the store keeps, all
    // of it hashed against its name, then validate_payload's checks on its
    // fixed part and length. PayloadMissing when the file cannot be read
    // whole or does not hash to its name (as a failed load is reported),
    // otherwise validate_payload's errors. The result holds the buffer until
    // it is destroyed: other checks wait.
    Result<CheckedPayload> check_payload(const PayloadExpectation& expected);
    Status remove_file(const Digest& name);

    // A collection of dead payloads reads which names the journal holds,
    // then removes the rest, while stores and reads go on. From its begin
    // to its end every name the store is asked to store, verify, find,
    // load or check is kept, so that nothing that came to rely on a file
    // after the journal was read loses it; a name that cannot be noted
    // keeps every file. One collection at a time.
    void begin_collection();
    void end_collection();
    // During a collection, removes the file unless the collection keeps the
    // name (false then); the file's errors otherwise.
    Result<bool> remove_unless_kept(const Digest& name);

    uint64_t retained_bytes() const;
    platform::Dir dir() const { return dir_; }
    platform::Fs& fs() const { return *fs_; }

private:
    friend class CheckedPayload;
    PayloadStore(platform::Fs* fs, platform::Dir dir) : fs_(fs), dir_(dir) {}
    Status verify_open_file(platform::File file, const Digest& name);
    // The length of the file, once all of it hashed to `name` through
    // `chunk`; PayloadCorrupt otherwise.
    Result<uint64_t> hash_check(platform::File file, const Digest& name, std::span<uint8_t> chunk);
    Result<platform::File> open_file(const Digest& name);
    // Pieces lock held.
    Result<PayloadView> check_in_pieces(platform::File file, const PayloadExpectation& expected,
                                        std::vector<uint8_t>& fixed);
    Status write_in_pieces(platform::File file, const PayloadView& view, platform::File db);
    Status ensure_piece_buffer();
    // PayloadMissing when `leaf` is absent from the open folder `sub`.
    Status verify_in(platform::Dir sub, std::string_view leaf, const Digest& name);
    Status write_new(platform::Dir sub, std::string_view leaf, const Digest& name, std::span<const uint8_t> bytes,
                     bool replace);
    Status move_into_place(platform::Dir sub, std::string_view tmp, std::string_view leaf, const Digest& name,
                           uint64_t size, bool replace);
    // Intact in place: durable once no store of it is still settling; one
    // that is gets its folder synced here too.
    Status settled(platform::Dir sub, const Digest& name);
    bool settling(const Digest& name) const;
    void end_settling(const Digest& name);
    // Notes the name for the running collection.
    void keep(const Digest& name);
    // Books lock held.
    void add_bytes(uint64_t n);
    void sub_bytes(uint64_t n);
    void release();

    platform::Fs* fs_ = nullptr;
    platform::Dir dir_;
    // Guards the byte count, the settling names and the collection's. Taken
    // around each move into place and each removal, so the count always
    // matches the files present; never held across a write or a sync, nor
    // across a collection's removal, which counts once the file is gone and
    // which a move into place of the same name waits for.
    mutable std::mutex books_;
    uint64_t retained_bytes_ = 0;
    // Names moved into place whose folder sync has not finished yet.
    std::multiset<Digest> settling_;
    // The running collection and the names it keeps; `keep_all_` once a
    // name could not be noted.
    bool collecting_ = false;
    bool keep_all_ = false;
    std::set<Digest> kept_;
    // The name the collection is removing, and the wait for its end.
    std::optional<Digest> removing_;
    std::condition_variable removed_cond_;
    // Guards the piece buffer; held by each CheckedPayload for its life,
    // never taken while the books lock is held.
    std::mutex pieces_lock_;
    std::vector<uint8_t> piece_;
};

}  // namespace qv
