/*
 * Stores and finds the applied barrier in two alternating files. A write encodes the barrier,
 * writes it durably to the file its generation selects and passes a failpoint before and after. A
 * load reads both files on its own and keeps the valid one with the higher generation, so a torn
 * write of one file still leaves the previous barrier usable.
 */
#include "engine/store/applied_barrier.h"

#include "engine/store/durable_file.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

// Opens without following a symlink. Any failure to open or read, a short read, or a rejected
// decode gives no barrier, so one damaged file never hides the other.
std::optional<AppliedBarrier> load_one(platform::Fs& fs, platform::Dir dir, const char* name,
                                       std::span<const uint8_t, 16> database_id) {
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto file = fs.open_at(dir, name, flags);
    if (!file) return std::nullopt;
    std::array<uint8_t, kAppliedBarrierSize> bytes;
    auto n = fs.pread(*file, 0, bytes);
    fs.close(*file);
    if (!n || *n != bytes.size()) return std::nullopt;
    return decode_applied_barrier(bytes, database_id);
}

}  // namespace

Status applied_barrier_write(platform::Fs& fs, platform::Dir consensus_dir, const AppliedBarrier& barrier) {
    auto bytes = encode_applied_barrier(barrier);
    platform::check_failpoint(platform::failpoint::kBeforeAppliedWrite);
    QV_TRY(write_file_durably(fs, consensus_dir, applied_barrier_file_name(barrier.generation), bytes));
    platform::check_failpoint(platform::failpoint::kAfterAppliedBarrier);
    return ok();
}

std::optional<AppliedBarrier> applied_barrier_load(platform::Fs& fs, platform::Dir consensus_dir,
                                                   std::span<const uint8_t, 16> database_id) {
    auto even = load_one(fs, consensus_dir, "APPLIED.0", database_id);
    auto odd = load_one(fs, consensus_dir, "APPLIED.1", database_id);
    // Equal generations fall to APPLIED.0. For example, generation 4 in APPLIED.0 and generation 5
    // in APPLIED.1 load generation 5.
    if (even && odd) return odd->generation > even->generation ? odd : even;
    return even ? even : odd;
}

}  // namespace qv
