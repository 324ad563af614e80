// RemotePool: the object behind a remote handle. A pool of connections to
// the seed nodes of one cluster; each operation holds one slot for its whole
// duration, so a slot's connection needs no lock of its own.
//
// Locks: the pool mutex guards the slots' busy flags, the read cursor, the
// write queue and the closing flag; the slot-free and write-turn conditions
// are used with it. The identity's own mutex is taken without the pool mutex.
// The holder of the write turn alone touches the pending write, the session
// and the next sequence.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/remote/database_identity.h"
#include "client/remote/remote_slot.h"
#include "client/remote/write_queue.h"
#include "transport/credential_files.h"
#include "transport/dial.h"
#include "transport/tls_context.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kDefaultConnectTimeoutMs = 5'000;
inline constexpr uint64_t kDefaultOperationTimeoutMs = 10'000;
inline constexpr uint64_t kDialTimeoutMs = 10'000;
inline constexpr uint64_t kMaxPoolSlots = 64;
inline constexpr uint64_t kVerifyPauseMs = 50;

// The options of a pool, as the native open hands them over.
struct RemotePoolConfig {
    std::vector<std::string> seeds;
    std::optional<TlsFiles> tls;
    std::optional<std::string> auth_file;
    bool allow_psk = false;
    uint64_t pool_size = 0;
    uint64_t connect_timeout_ms = 0;
    uint64_t operation_timeout_ms = 0;
    uint64_t write_queue_timeout_ms = 0;
    std::optional<DatabaseIdBytes> expected_database_id;
};

// The write that may or may not have been applied: resent, byte for byte, by
// a resolve.
struct PendingWrite {
    uint64_t sequence = 0;
    std::string text;
};

enum class SlotMode : uint8_t {
    primary = 0,            // slot 0: writes, sessions, resolve
    read = 1,               // slots 1..: reads at level "any"
    read_then_primary = 2,  // slots 1.., then slot 0
};

struct RemotePool {
    explicit RemotePool(std::optional<DatabaseIdBytes> expected) : identity(expected) {}
    RemotePool(const RemotePool&) = delete;
    RemotePool& operator=(const RemotePool&) = delete;

    DatabaseIdentity identity;
    std::optional<PendingWrite> pending;
    std::vector<DialTarget> seeds;
    std::optional<TlsContext> tls;
    std::optional<SecretFile> secret;  // wiped when released
    ConnectOptions connect_template;
    uint64_t connect_timeout_ms = kDefaultConnectTimeoutMs;
    uint64_t operation_timeout_ms = kDefaultOperationTimeoutMs;
    uint64_t write_queue_timeout_ms = 0;
    uint64_t read_cursor = 0;
    std::unique_ptr<RemoteSlot[]> slots;  // slot 0 is the primary
    uint64_t slot_count = 0;
    ClientWriteQueue write_queue;
    uint64_t next_sequence = 1;
    std::optional<uint64_t> session;
    std::condition_variable write_turn;
    std::condition_variable slot_free;  // also wakes the closing thread
    std::mutex mutex;
    bool closing = false;
    // Tells this pool's failures apart from those of an earlier handle at the
    // same address in a thread's error records.
    uint64_t error_token = 0;
};

// Builds and checks the pool and verifies the primary.
Result<std::unique_ptr<RemotePool>> create_remote_pool(const RemotePoolConfig& config);

// Closed once the pool is closing; waits for a free slot in the mode.
Result<RemoteSlot*> acquire_pool_slot(RemotePool& pool, SlotMode mode);
void release_pool_slot(RemotePool& pool, RemoteSlot& slot);

// Holds a slot for a scope.
class SlotLease {
public:
    SlotLease(RemotePool& pool, RemoteSlot& slot) : pool_(pool), slot_(slot) {}
    SlotLease(const SlotLease&) = delete;
    SlotLease& operator=(const SlotLease&) = delete;
    ~SlotLease() { release_pool_slot(pool_, slot_); }

private:
    RemotePool& pool_;
    RemoteSlot& slot_;
};

// The once-per-slot status check: typed-v1 values and the pool's database.
Status verify_slot_status(RemotePool& pool, RemoteSlot& slot);

// Whole milliseconds since `start_ns` on the monotonic clock; 0 if it went back.
uint64_t elapsed_ms_since(uint64_t start_ns);

// Marks the pool closing, fails waiting callers with Closed, waits for the
// operations under way, then closes every connection and frees the pool.
void close_remote_pool(std::unique_ptr<RemotePool> pool);

}  // namespace qv
