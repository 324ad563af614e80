#include "engine/sql/image_file.h"

#include <sqlite3.h>

#include "engine/sql/sqlite_result.h"
#include "engine/store/data_dir.h"

namespace qv {

namespace {

Result<uint64_t> sync_through_sqlite(sqlite3* connection) {
    sqlite3_file* file = nullptr;
    QV_TRY(sqlite_result(sqlite3_file_control(connection, "main", SQLITE_FCNTL_FILE_POINTER, &file)));
    if (file == nullptr || file->pMethods == nullptr) return fail(Error::NoDatabaseImage);
    QV_TRY(sqlite_result(file->pMethods->xSync(file, SQLITE_SYNC_FULL)));
    sqlite3_int64 size = 0;
    QV_TRY(sqlite_result(file->pMethods->xFileSize(file, &size)));
    return uint64_t(size);
}

Result<uint64_t> sync_through_fs(Engine& e) {
    platform::Fs& fs = *e.fs;
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto db = fs.open_at(e.data_dir.root(), data_dir_name::kCurrentDb, flags);
    if (!db) return fail(db.error() == Error::FileNotFound ? Error::NoDatabaseImage : db.error());
    Status synced = fs.sync(*db);
    auto info = synced ? fs.stat(*db) : Result<platform::FileInfo>(fail(synced.error()));
    fs.close(*db);
    if (!info) return fail(info.error());
    return info->size;
}

}  // namespace

Result<uint64_t> sync_current_db(Engine& e) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, e.sql.write_connection());
    Result<uint64_t> size = connection != nullptr ? sync_through_sqlite(connection) : sync_through_fs(e);
    if (!size) return size;
    // SQLite created current.db (and a rebuild may have replaced it); its
    // directory entry is durable only once the directory is synced, and a
    // barrier must never name an image that a power cut could take back.
    QV_TRY(e.fs->sync_dir(e.data_dir.root()));
    return size;
}

}  // namespace qv
