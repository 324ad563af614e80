/*
 * Builds a pool of connection slots from the options, checks the transport rules and verifies the
 * primary before the pool is handed out, then lends slots to operations and shuts the pool down.
 * Slot 0 serves primary mode and the other slots serve reads in turn, chosen from read_cursor
 * under the pool mutex. acquire_pool_slot waits on slot_free, and release_pool_slot and
 * close_remote_pool signal it. close_remote_pool waits until no slot is busy and the write queue
 * is empty before it closes any connection.
 */
#include "client/remote/remote_pool.h"

#include <algorithm>

#include "client/remote/seeds.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace qv {
namespace {

// The allowed combinations are: development PSK with loopback TCP seeds, a secret and no TLS; a
// lone unix seed without TLS; or TCP with TLS. In the TLS case the context is stored in the pool,
// where connect_template can point to it. A unix seed counts here only when it is the sole seed.
Status check_transport(const RemotePoolConfig& config, RemotePool& pool) {
    bool unix_seed = pool.seeds.size() == 1 && pool.seeds[0].unix_path.has_value();
    if (config.allow_psk) {
        if (unix_seed) return fail(Error::DevPskWithUnixSocket);
        if (!pool.secret) return fail(Error::DevPskNeedsSecret);
        if (config.tls) return fail(Error::DevPskWithTls);
        for (const DialTarget& seed : pool.seeds) {
            // The host text is compared literally, so a name such as "localhost" is refused.
            if (seed.host != "127.0.0.1" && seed.host != "::1") return fail(Error::DevPskNeedsLoopback);
        }
        return ok();
    }
    if (unix_seed) return config.tls ? fail(Error::TlsWithUnixSocket) : ok();
    if (!config.tls) return fail(Error::TcpNeedsTls);
    QV_ASSIGN_OR_RETURN(TlsContext context, tls_client_context(*config.tls));
    pool.tls.emplace(std::move(context));
    return ok();
}

// Worked values: pool_size 0 with 1 seed gives 2, which is raised to 4; 3 seeds give 6; 20 seeds
// give 40, capped at 32. A pool_size of 100 is capped at kMaxPoolSlots, 64.
uint64_t slot_count_for(uint64_t pool_size, size_t seed_count) {
    if (pool_size > 0) return std::min(pool_size, kMaxPoolSlots);
    uint64_t count = 2 * uint64_t(seed_count);
    if (count < 6) count = 4;
    return std::min<uint64_t>(count, 32);
}

}  // namespace

uint64_t elapsed_ms_since(uint64_t start_ns) {
    uint64_t now = platform::monotonic_ns();
    return now < start_ns ? 0 : (now - start_ns) / 1'000'000;
}

Result<std::unique_ptr<RemotePool>> create_remote_pool(const RemotePoolConfig& config) {
    auto pool = std::make_unique<RemotePool>(config.expected_database_id);
    // A zero keeps the defaults of 5,000 and 10,000 ms.
    if (config.connect_timeout_ms > 0) pool->connect_timeout_ms = config.connect_timeout_ms;
    if (config.operation_timeout_ms > 0) pool->operation_timeout_ms = config.operation_timeout_ms;
    pool->write_queue_timeout_ms = config.write_queue_timeout_ms;
    QV_ASSIGN_OR_RETURN(pool->error_token, platform::random_u64());

    if (config.seeds.empty()) return fail(Error::NoSeeds);
    if (config.seeds.size() > kMaxSeeds) return fail(Error::TooManySeeds);
    QV_ASSIGN_OR_RETURN(pool->seeds, parse_seeds(config.seeds));
    // The secret is read before check_transport, because the PSK rules test pool.secret.
    if (config.auth_file) {
        QV_ASSIGN_OR_RETURN(SecretFile secret, read_secret_file(*config.auth_file));
        pool->secret.emplace(std::move(secret));
    }
    QV_TRY(check_transport(config, *pool));

    // Every dial uses the fixed kDialTimeoutMs. connect_timeout_ms bounds only the verification
    // loop in verify_slot_status.
    pool->connect_template.connect_timeout_ms = kDialTimeoutMs;
    // shared_secret and tls are views into the pool's own members, so they stay valid only while
    // the pool lives.
    if (pool->secret) pool->connect_template.shared_secret = pool->secret->secret();
    pool->connect_template.tls = pool->tls ? &*pool->tls : nullptr;

    pool->slot_count = slot_count_for(config.pool_size, pool->seeds.size());
    pool->slots.reset(new (std::nothrow) RemoteSlot[pool->slot_count]);
    if (!pool->slots) return fail(Error::OutOfMemory);
    for (uint64_t i = 0; i < pool->slot_count; i++) {
        RemoteSlot& slot = pool->slots[i];
        // The slot's seeds are a span over pool->seeds, so that vector must not change size after
        // this point.
        slot.seeds = pool->seeds;
        slot.connect = pool->connect_template;
        slot.identity = &pool->identity;
    }
    // Only the primary is verified here. Each other slot is verified on its first use, when a read
    // calls verify_slot_status.
    QV_TRY(verify_slot_status(*pool, pool->slots[0]));
    return pool;
}

// Everything happens under the pool mutex. Once closing is set, the call fails with Closed even if
// a slot is free. A single-slot pool serves every mode from slot 0.
Result<RemoteSlot*> acquire_pool_slot(RemotePool& pool, SlotMode mode) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        if (pool.closing) return fail(Error::Closed);
        RemoteSlot* taken = nullptr;
        RemoteSlot& primary = pool.slots[0];
        if (pool.slot_count == 1 || mode == SlotMode::primary) {
            if (!primary.busy) taken = &primary;
        } else {
            uint64_t readers = pool.slot_count - 1;
            for (uint64_t i = 0; i < readers; i++) {
                // Example with 4 slots (3 readers) and cursor 1: slots 2, 3 and 1 are tried. If
                // slot 3 is taken at i=1, the cursor becomes 0, so the next search starts at slot
                // 1.
                RemoteSlot& candidate = pool.slots[(pool.read_cursor + i) % readers + 1];
                if (candidate.busy) continue;
                taken = &candidate;
                pool.read_cursor = (pool.read_cursor + i + 1) % readers;
                break;
            }
            // Mode read never falls back to the primary. read_then_primary uses it only when every
            // reader is busy.
            if (taken == nullptr && mode == SlotMode::read_then_primary && !primary.busy) taken = &primary;
        }
        if (taken != nullptr) {
            taken->busy = true;
            return taken;
        }
        // The wait drops the mutex, and the loop re-checks every condition after each wakeup.
        pool.slot_free.wait(lock);
    }
}

// Each acquire needs exactly one release, which SlotLease provides. notify_all wakes waiters of
// every mode and also the closing thread.
void release_pool_slot(RemotePool& pool, RemoteSlot& slot) {
    std::lock_guard lock(pool.mutex);
    slot.busy = false;
    // Under the mutex: once it is released, close may free the pool.
    pool.slot_free.notify_all();
}

// Transport failures and InvalidResponse are retried until connect_timeout_ms has passed since the
// first try; any other rejection is returned at once. Because the time is checked only between
// tries, one long exchange can outlast the budget.
Status verify_slot_status(RemotePool& pool, RemoteSlot& slot) {
    if (slot.verified) return ok();
    uint64_t start = platform::monotonic_ns();
    for (;;) {
        // follow is false: a status answer comes from whichever node is reached.
        Result<std::string> answer = remote_roundtrip(slot, R"({"op":"status"})", false);
        Error error = answer ? Error::None : answer.error();
        if (answer) {
            Status accepted = accept_status_answer(*answer, pool.identity);
            if (accepted) {
                slot.verified = true;
                return ok();
            }
            error = accepted.error();
            if (error != Error::InvalidResponse) return fail(error);
        }
        if (elapsed_ms_since(start) >= pool.connect_timeout_ms) return fail(error);
        platform::sleep_ms(kVerifyPauseMs);
    }
}

void close_remote_pool(std::unique_ptr<RemotePool> pool) {
    if (!pool) return;
    {
        std::unique_lock lock(pool->mutex);
        pool->closing = true;
        pool->slot_free.notify_all();
        pool->write_turn.notify_all();
        // The predicate holds once no writer is active, the write queue is empty and no slot is
        // busy.
        pool->slot_free.wait(lock, [&] {
            if (pool->write_queue.writer_active || pool->write_queue.head != nullptr) return false;
            for (uint64_t i = 0; i < pool->slot_count; i++) {
                if (pool->slots[i].busy) return false;
            }
            return true;
        });
    }
    pool->pending.reset();
    // Connections are closed only after every slot has been released, so no operation is still
    // using one.
    for (uint64_t i = 0; i < pool->slot_count; i++) close_slot_connection(pool->slots[i]);
    // The TLS context, the secret (wiped) and the rest go with the pool.
}

}  // namespace qv
