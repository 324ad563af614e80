#include "engine/sql/read_query_connection.h"

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/sqlite_result.h"
#include "engine/store/data_dir.h"

namespace qv {

ReadConnection::~ReadConnection() {
    if (guard_ != nullptr) *guard_ = 0;
}

Status ReadConnection::acquire(const ReadSource& source) {
    SqlState& sql = source.sql;
    if (sql.connection_open()) {
        connection_ = sql.write_connection.get();
        guard_ = &sql.capture_guard;
        cache_ = &sql.statements;
    } else {
        // Opening would create an empty database where the image is missing.
        auto info = source.fs.stat_at(source.data_dir, data_dir_name::kCurrentDb);
        if (!info) return fail(info.error() == Error::FileNotFound ? Error::NoDatabaseImage : info.error());
        auto opened = open_sqlite_connection(sql.database_path.c_str(), sql.mmap_size);
        if (!opened) {
            // No connection is left to read a message from; an older saved
            // message would describe some other statement.
            sql.last_sql_error.clear();
            return fail(opened.error());
        }
        sql.effective_mmap_size = opened->mmap_size;
        owned_ = std::move(opened->connection);
        connection_ = owned_.get();
        // As on the write connection: a statement is compiled once, not
        // again when values it could plan with are bound.
        if (Status st = sqlite_result(sqlite3_db_config(connection_, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr)); !st) {
            save_sqlite_error(sql.last_sql_error, connection_);
            return st;
        }
        guard_ = &own_guard_;
        install_capture_authorizer(connection_, guard_);
    }
    *guard_ = kGuardActive | kGuardReadOnly;
    return ok();
}

}  // namespace qv
