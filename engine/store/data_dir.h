// The data directory: its layout names, the read limits of its small control
// files, and the steps engine open takes on it (create and open, lock,
// durability probe, legacy-layout refusal).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// Names of the layout, relative to the data directory unless noted.
namespace data_dir_name {
inline constexpr std::string_view kLock = "LOCK";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kRegistry = "REGISTRY";
inline constexpr std::string_view kRegistries = "registries";  // registries/<16 hex>
inline constexpr std::string_view kJoin = "JOIN";
inline constexpr std::string_view kPendingOp = "PENDING-OP";
inline constexpr std::string_view kPayloads = "payloads";  // payloads/<2 hex>/<62 hex>
inline constexpr std::string_view kConsensus = "consensus";
inline constexpr std::string_view kCurrentDb = "current.db";
inline constexpr std::string_view kCurrentDbWal = "current.db-wal";
inline constexpr std::string_view kCurrentDbShm = "current.db-shm";
inline constexpr std::string_view kTransferPin = "transfer-pin.db";
inline constexpr std::string_view kTransferInstall = ".transfer-install.db";
// Inside consensus/.
inline constexpr std::string_view kManifest = "MANIFEST";
inline constexpr std::string_view kTrim = "TRIM";
inline constexpr std::string_view kApplied0 = "APPLIED.0";
inline constexpr std::string_view kApplied1 = "APPLIED.1";
inline constexpr std::string_view kSegmentSuffix = ".qvj";  // <16 hex>.qvj
// Scratch names.
inline constexpr std::string_view kProbeHeld = ".qv-probe-held";
inline constexpr std::string_view kProbeSpare = ".qv-probe-spare";
inline constexpr std::string_view kDeleted = ".QV-DELETED";
// Written by an earlier format generation; their presence refuses the open.
inline constexpr std::string_view kLegacyCurrent = "CURRENT";
inline constexpr std::string_view kLegacyFirstLog = "paxos-0000000000000001.log";
}  // namespace data_dir_name

// Each small control file is read whole; a longer one is StreamTooLong.
namespace read_limit {
inline constexpr size_t kRegistry = 64;
inline constexpr size_t kRegistryBlob = 4646;
inline constexpr size_t kIdentity = 4096;
inline constexpr size_t kJoin = 512;
inline constexpr size_t kPendingOp = 512;
}  // namespace read_limit

// Mode of the data directory and of every payloads/<2 hex>/ folder.
inline constexpr uint32_t kPrivateDirMode = 0700;

// An open data directory: the file layer it was opened through, the held
// directory descriptor, and the LOCK file once taken. Move-only; releasing it
// unlocks and closes LOCK, then closes the directory.
class DataDir {
public:
    DataDir() = default;
    DataDir(platform::Fs& fs, platform::Dir root) : fs_(&fs), root_(root) {}
    DataDir(DataDir&& other) noexcept;
    DataDir& operator=(DataDir&& other) noexcept;
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;
    ~DataDir() { close(); }

    platform::Fs& fs() const { return *fs_; }
    platform::Dir root() const { return root_; }
    bool locked() const { return lock_.valid(); }

    // Opens LOCK (creating it) and takes the exclusive lock without waiting.
    // NodeLocked when another holder, in this process or another, has it;
    // that holder keeps its lock. Errors of the open pass through.
    Status lock();
    void close();

private:
    platform::Fs* fs_ = nullptr;
    platform::Dir root_;
    platform::File lock_;
};

// Creates the directory with any missing parents (mode 0700) and opens it.
Result<DataDir> open_data_dir(platform::Fs& fs, std::string_view path);

// Checks that a file can be renamed over another file that is still open,
// which every atomic replacement relies on: UnsupportedDurabilityPlatform
// when it cannot. Leaves no probe file behind.
Status probe_durability(const DataDir& dir);

// Opens, locks and probes: the first steps of engine open, in their order.
Result<DataDir> open_and_lock_data_dir(platform::Fs& fs, std::string_view path);

// UnsupportedLegacyFormat when the directory holds a file of an earlier
// format generation (`CURRENT`, or the first log of the old journal).
Status check_legacy_layout(const DataDir& dir);

// Whether `name` is a temporary name of an atomic replacement: exactly 16
// lower-case hex digits.
bool is_temporary_name(std::string_view name);

// Removes the regular files in `dir` whose names are temporary names, left
// by a crash between creating and renaming them.
Status remove_temporary_files(platform::Fs& fs, platform::Dir dir);

}  // namespace qv
