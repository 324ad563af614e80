#include "engine/transfer/transfer_install.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "engine/sql/sqlite_result.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/database_id.h"
#include "engine/store/durable_file.h"
#include "engine/transfer/transfer_staging.h"
#include "platform/clock.h"
#include "platform/failpoint.h"
#include "util/hex.h"

namespace qv {

namespace {

// SQLite's URI form of a file path: every byte that could read as URI syntax
// is escaped, so no path can add query parameters of its own.
std::string file_uri(std::string_view path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                     c == '.' || c == '-' || c == '_';
        if (plain) {
            uri += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

Result<std::optional<std::string>> meta_text(sqlite3* connection, const char* key) {
    sqlite3_stmt* raw = nullptr;
    QV_TRY(sqlite_result(sqlite3_prepare_v2(connection, "select value from main.__qavel_meta where key = ?1", -1,
                                            &raw, nullptr)));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
    QV_TRY(sqlite_result(sqlite3_bind_text(raw, 1, key, -1, SQLITE_STATIC)));
    int rc = sqlite3_step(raw);
    QV_TRY(sqlite_result(rc));
    if (rc != SQLITE_ROW || sqlite3_column_type(raw, 0) == SQLITE_NULL) return std::optional<std::string>();
    const unsigned char* text = sqlite3_column_text(raw, 0);
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(text),
                                                  size_t(sqlite3_column_bytes(raw, 0))));
}

// The staged image read as a database: opened read-only and immutable, so
// SQLite creates no WAL or lock file beside it.
Status check_staged_database(const StagedImage& image) {
    const TransferOffer& o = image.offer;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2((file_uri(image.path) + "?immutable=1").c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> connection(raw, sqlite3_close_v2);
    if (rc != SQLITE_OK) return fail(Error::StateMismatch);
    sqlite3_stmt* page = nullptr;
    QV_TRY(sqlite_result(sqlite3_prepare_v2(raw, "pragma page_size", -1, &page, nullptr)));
    rc = sqlite3_step(page);
    int64_t page_size = rc == SQLITE_ROW ? sqlite3_column_int64(page, 0) : 0;
    sqlite3_finalize(page);
    if (page_size != int64_t(o.page_size)) return fail(Error::TransferOfferInvalid);

    auto database = meta_text(raw, "database_id");
    if (!database) return fail(Error::StateMismatch);
    if (!*database || **database != database_id_text(image.database_id)) return fail(Error::DatabaseMismatch);
    if (o.last_write_slot != 0) {
        auto batch = meta_text(raw, "batch_id");
        if (!batch || !*batch || **batch != hex_bytes_in_order(o.last_write_batch_id)) {
            return fail(Error::StateMismatch);
        }
    }
    return ok();
}

Status check_install(Engine& e, const StagedImage& image, const Status& verified) {
    const TransferOffer& o = image.offer;
    if (e.failed) return fail(Error::StorageFailed);
    if (!e.capabilities.has_local_store) return fail(Error::RoleCannotWrite);
    if (o.configuration_id != e.configuration_id) return fail(Error::ConfigurationMismatch);
    if (e.applied.applied_slot >= o.applied_slot) return fail(Error::StaleTransfer);
    if (e.live_open) return fail(Error::TransactionOpen);
    // This member is itself sending a copy of the image it would replace.
    if (e.transfer_pin_active) return fail(Error::TransferPinInProgress);
    // The file was checked without the node mutex: what stands under its
    // name now may be another staging's.
    if (image.generation != e.transfer_staging_generation) return fail(Error::StaleTransfer);
    if (!verified) {
        // A staged copy that is not the offered image is of no use to any retry.
        e.transfer_staging_generation++;
        (void)e.fs->unlink(e.data_dir.root(), data_dir_name::kTransferInstall);
    }
    return verified;
}

AppliedBarrier installed_barrier(const Engine& e, const TransferOffer& o) {
    AppliedBarrier b;
    b.database_id = e.database_id;
    b.last_write_batch_id = o.last_write_batch_id;
    b.generation = e.applied.barrier_generation + 1;
    b.applied_slot = o.applied_slot;
    b.configuration_id = e.configuration_id;
    b.page_count = o.image_size / o.page_size;
    b.last_write_slot = o.last_write_slot;
    b.page_size = o.page_size;
    b.history_digest = o.history_digest;
    b.chain_head = o.chain_head;
    return b;
}

Status unlink_if_present(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    Status st = fs.unlink(dir, name);
    if (!st && st.error() != Error::FileNotFound) return st;
    return ok();
}

// Puts the staged image in place of current.db: nothing of the old image's
// WAL may be read against the new file. No read runs (see
// install_staged_image), so closing the pool waits for none.
Status replace_image(Engine& e) {
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    e.sql.read_pool.close_all();
    close_write_connection(e.sql, WalOnClose::keep);
    e.in_flight = {};
    e.needs_rebuild = false;
    e.pages_written.reset();
    // The core starts again at the installed slot and hands every later
    // slot over anew: what waited to be applied would come twice.
    e.apply_backlog.clear();
    e.wal_salt = {};
    e.wal_decided_salt = {};
    e.wal_frames_decided = 0;
    e.sql.wal_frames_captured = 0;
    e.sql.wal_frames_committed = 0;
    QV_TRY(unlink_if_present(fs, root, data_dir_name::kCurrentDbWal));
    QV_TRY(unlink_if_present(fs, root, data_dir_name::kCurrentDbShm));
    QV_TRY(fs.rename(root, data_dir_name::kTransferInstall, root, data_dir_name::kCurrentDb));
    return fs.sync_dir(root);
}

void adopt_offer(Engine& e, const AppliedBarrier& b) {
    AppliedState& a = e.applied;
    a.applied_slot = b.applied_slot;
    a.history_digest = b.history_digest;
    a.anchor_history_digest = b.history_digest;
    a.chain_head = b.chain_head;
    a.last_write_slot = b.last_write_slot;
    a.barrier_last_write_slot = b.last_write_slot;
    a.last_write_batch_id = b.last_write_batch_id;
    a.page_size = b.page_size;
    a.history_configuration_id = b.configuration_id;
    a.history_ring = {};
    e.applied_writes = {};
    e.sql.page_size = b.page_size;
}

// The install itself, once checked and with no read running.
Status install_checked(Engine& e, const StagedImage& image) {
    // The file leaves the staged name: no check made before may claim it.
    e.transfer_staging_generation++;
    platform::check_failpoint(platform::failpoint::kBeforeTransferInstall);
    const TransferOffer& o = image.offer;

    platform::Fs& fs = *e.fs;
    platform::Dir consensus = e.journal->consensus_dir();
    AppliedBarrier barrier = installed_barrier(e, o);
    auto intent = encode_applied_barrier(barrier);
    QV_TRY(write_file_durably(fs, consensus, kTransferIntentName, intent));
    if (Status st = replace_image(e); !st) return engine_fail(e, st.error());
    platform::check_failpoint(platform::failpoint::kAfterTransferInstall);

    adopt_offer(e, barrier);
    e.applied.barrier_generation = barrier.generation;
    if (Status st = applied_barrier_write(fs, consensus, barrier); !st) return engine_fail(e, st.error());
    e.applied.durable_state_slot = barrier.applied_slot;
    e.anchor_time_ns = platform::monotonic_ns();
    // The image ends the fetch the descriptor drove. JOIN itself stays until
    // the member catches up with its leader (the ticker's join completion).
    e.join.reset();
    if (Status st = delete_file_durably(fs, consensus, kTransferIntentName); !st) return engine_fail(e, st.error());
    platform::check_failpoint(platform::failpoint::kAfterTransferAnchor);
    return ok();
}

}  // namespace

StagedImage staged_image(const Engine& e, const TransferStaging& staging) {
    StagedImage image;
    image.fs = e.fs;
    image.root = e.data_dir.root();
    const std::string& db = e.sql.database_path;
    image.path = db.substr(0, db.size() - data_dir_name::kCurrentDb.size()) +
                 std::string(data_dir_name::kTransferInstall);
    image.database_id = e.database_id;
    image.offer = staging.offer;
    image.generation = staging.generation;
    return image;
}

Status verify_staged_image(const StagedImage& image) {
    QV_ASSIGN_OR_RETURN(Digest digest, hash_file_sha256(*image.fs, image.root, data_dir_name::kTransferInstall));
    if (digest != image.offer.image_sha256) return fail(Error::TransferDigestMismatch);
    return check_staged_database(image);
}

Result<bool> install_staged_image(Engine& e, const StagedImage& image, const Status& verified) {
    ReadPool& reads = e.sql.read_pool;
    if (Status checked = check_install(e, image, verified); !checked) {
        reads.end_hold(ReadHold::install);
        return fail(checked.error());
    }
    // A client's read may run for seconds, and the caller holds the node
    // mutex: new reads are held back from the first call on, and a later
    // call finds the running ones done. The install thus waits only for
    // the reads that ran when it first came.
    const bool reads_idle = reads.idle_or_hold(ReadHold::install);
    // A write executing or an image job owns the image for a while: the
    // checked image waits for them, like for a running read, instead of
    // being thrown away for a whole new transfer.
    if (e.write_executing || e.image_busy) {
        reads.hold(ReadHold::install);
        return false;
    }
    if (!reads_idle) return false;
    Status installed = install_checked(e, image);
    reads.end_hold(ReadHold::install);
    QV_TRY(installed);
    return true;
}

Result<bool> resolve_transfer_install(platform::Fs& fs, platform::Dir root, const DatabaseId& database_id) {
    auto consensus = fs.open_dir_at(root, data_dir_name::kConsensus, false);
    if (!consensus) {
        if (consensus.error() == Error::FileNotFound) return false;
        return fail(consensus.error());
    }
    struct Closer {
        platform::Fs& fs;
        platform::Dir dir;
        ~Closer() { fs.close(dir); }
    } closer{fs, *consensus};

    auto bytes = read_small_file(fs, *consensus, kTransferIntentName, kAppliedBarrierSize);
    if (!bytes) {
        if (bytes.error() == Error::FileNotFound) return false;
        return fail(bytes.error());
    }
    auto staged = fs.stat_at(root, data_dir_name::kTransferInstall);
    if (staged) {
        QV_TRY(delete_file_durably(fs, *consensus, kTransferIntentName));
        return false;
    }
    if (staged.error() != Error::FileNotFound) return fail(staged.error());
    // The rename is durable, so the intent is the only record of the image's
    // barrier: an unreadable one leaves nothing to rebuild from.
    if (bytes->size() != kAppliedBarrierSize) return fail(Error::StateMismatch);
    auto barrier = decode_applied_barrier(std::span<const uint8_t, kAppliedBarrierSize>(bytes->data(), bytes->size()),
                                          database_id);
    if (!barrier) return fail(Error::StateMismatch);
    if (applied_barrier_load(fs, *consensus, database_id) != barrier) {
        QV_TRY(applied_barrier_write(fs, *consensus, *barrier));
    }
    QV_TRY(delete_file_durably(fs, *consensus, kTransferIntentName));
    return true;
}

}  // namespace qv
