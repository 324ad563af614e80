#include "client/server/scratch_image.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/maintenance/backup.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/data_dir.h"
#include "node/runtime/client_waits.h"

namespace qv {

namespace {

Status remove_name(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    Status removed = fs.unlink(dir, name);
    if (!removed && removed.error() != Error::FileNotFound) return removed;
    return ok();
}

Status measure(ScratchImage& image) {
    QV_ASSIGN_OR_RETURN(image.file, image.fs->open_at(image.dir, image.name, platform::OpenFlags{.nofollow = true}));
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, image.fs->stat(image.file));
    image.size = info.size;
    Sha256 hash;
    std::vector<uint8_t> block(kScratchHashBlock);
    for (uint64_t offset = 0; offset < image.size;) {
        QV_ASSIGN_OR_RETURN(size_t n, image.fs->pread(image.file, offset, block));
        if (n == 0) return fail(Error::ReadFailed);
        hash.update({block.data(), n});
        offset += n;
    }
    image.digest = hash.finish();
    return ok();
}

// Opening would create an empty database where the image is missing.
Status require_image(const ScratchImage& image) {
    auto info = image.fs->stat_at(image.dir, data_dir_name::kCurrentDb);
    if (!info) return fail(info.error() == Error::FileNotFound ? Error::NoDatabaseImage : info.error());
    return ok();
}

// The copy would hold a write not decided yet, or pages an image job is
// changing (an image job owns the image).
Status copy_allowed(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    if (undecided_write_visible(e) || e.image_busy) return fail(Error::WriteInFlight);
    return ok();
}

// The copy's lease. A pooled connection copies with its guard clear, which
// lets the copy attach its destination; it is closed rather than kept, so
// no read ever runs where a copy ran.
class CopyLease {
public:
    explicit CopyLease(ReadPool& pool) : pool_(pool) {}
    CopyLease(const CopyLease&) = delete;
    CopyLease& operator=(const CopyLease&) = delete;
    ~CopyLease() { give_back(); }

    // An idle connection or the spare (ReadPool::lease_ready); false when
    // neither is there.
    Result<bool> take(SpareConnection& spare) {
        QV_ASSIGN_OR_RETURN(connection_, pool_.lease_ready(spare));
        if (!connection_) return false;
        connection_->guard = 0;
        return true;
    }
    sqlite3* get() const { return connection_->connection.get(); }
    void give_back() {
        if (connection_) pool_.give_back(std::move(connection_), false);
    }

private:
    ReadPool& pool_;
    std::unique_ptr<PooledConnection> connection_;
};

}  // namespace

Result<ScratchImage> make_scratch_image(Engine& engine, std::string_view name, LastSqlError& error,
                                        const std::function<void()>& let_go, const EngineAside& aside) {
    bool let = false;
    const std::function<void()> let_go_once = [&] {
        if (let) return;
        let = true;
        let_go();
    };
    ScratchImage image;
    image.fs = &engine.data_dir.fs();
    image.dir = engine.data_dir.root();
    image.name = std::string(name);
    error.clear();
    CopyLease lease(engine.sql.read_pool);
    // Opened with the engine let go when the pool has no idle connection:
    // opening one waits on SQLite's process-wide locks, which a running
    // read may keep. Closed, if unused, once the engine is let go.
    SpareConnection spare;
    std::optional<Error> unopened;
    Status made = ok();
    for (;;) {
        made = copy_allowed(engine);
        if (made) made = remove_name(*image.fs, image.dir, name);
        if (made) made = require_image(image);
        if (!made) break;
        Result<bool> taken = lease.take(spare);
        if (taken && !*taken && unopened) taken = fail(*unopened);
        if (!taken || *taken) {
            made = taken ? ok() : Status(fail(taken.error()));
            break;
        }
        // No idle connection, and the spare (if any) was opened before the
        // image last changed: open another and start over.
        unopened.reset();
        made = aside([&] {
            Result<SpareConnection> opened = open_read_spare(engine, error);
            if (opened) {
                spare = std::move(*opened);
            } else {
                unopened = opened.error();
            }
        });
        if (!made) break;
    }
    // The engine is let go once the copy's snapshot is fixed: nothing below
    // that call may touch it.
    if (made) made = vacuum_into_scratch(lease.get(), engine.sql.database_path, name, error, let_go_once);
    let_go_once();
    lease.give_back();
    if (made) made = measure(image);
    if (!made) {
        discard_scratch_image(image);
        return fail(made.error());
    }
    return image;
}

EngineAside node_mutex_aside(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, std::optional<HoldStep>& step,
                             const char* step_name, uint64_t t0) {
    return [&node, &lock, &step, step_name, t0](const std::function<void()>& open) -> Status {
        step.reset();
        lock.unlock();
        open();
        lock.lock();
        step.emplace(step_name);
        if (node_down(node)) return fail(Error::Unavailable);
        if (client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs) return fail(Error::WriteInFlight);
        return ok();
    };
}

void discard_scratch_image(ScratchImage& image) {
    if (image.fs == nullptr) return;
    if (image.file.valid()) image.fs->close(image.file);
    image.file = platform::File{};
    (void)remove_name(*image.fs, image.dir, image.name);
}

}  // namespace qv
