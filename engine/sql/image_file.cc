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
    if (e.sql.connection_open()) return sync_through_sqlite(e.sql.write_connection.get());
    return sync_through_fs(e);
}

}  // namespace qv
