#include "engine/sql/read_query_connection.h"

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/read_query.h"
#include "engine/sql/sqlite_result.h"
#include "engine/store/data_dir.h"

namespace qv {
namespace {

// Opening would create an empty database where the image is missing.
Status require_image(const ReadSource& source) {
    auto info = source.fs.stat_at(source.data_dir, data_dir_name::kCurrentDb);
    if (!info) return fail(info.error() == Error::FileNotFound ? Error::NoDatabaseImage : info.error());
    return ok();
}

// As on the write connection: a statement is compiled once, not again when
// values it could plan with are bound.
Status stabilise_plans(sqlite3* connection, LastSqlError& error) {
    Status st = sqlite_result(sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr));
    if (!st) save_sqlite_error(error, connection);
    return st;
}

Result<std::unique_ptr<PooledConnection>> open_pooled(const ReadSource& source, LastSqlError& error) {
    QV_TRY(require_image(source));
    const SqlState& sql = source.sql;
    // Read-only: such a connection can neither write the image nor fold the
    // WAL into it as it closes.
    auto opened = open_sqlite_connection(sql.database_path.c_str(), sql.mmap_size, ConnectionAccess::read_only);
    if (!opened) {
        error.clear();
        return fail(opened.error());
    }
    auto pooled = std::make_unique<PooledConnection>();
    pooled->connection = std::move(opened->connection);
    pooled->mmap_size = opened->mmap_size;
    QV_TRY(stabilise_plans(pooled->connection.get(), error));
    install_capture_authorizer(pooled->connection.get(), &pooled->guard);
    return pooled;
}

// One of the connection's own statements, kept under the clear guard.
Status step_kept(sqlite3* connection, StatementCache& cache, std::string_view sql) {
    QV_ASSIGN_OR_RETURN(StatementRun statement,
                        cached_statement(&cache, sql, 0, [&] { return prepare_first_statement(connection, sql); }));
    const int rc = sqlite3_step(statement.get());
    return sqlite_result(rc);
}

// A deferred BEGIN takes no snapshot; the first read inside it does.
Status begin_snapshot(sqlite3* connection, StatementCache& cache) {
    QV_TRY(step_kept(connection, cache, "begin"));
    return step_kept(connection, cache, "select 1 from sqlite_master limit 1");
}

// True when the connection is back outside any transaction.
bool end_snapshot(sqlite3* connection, StatementCache& cache) {
    if (sqlite3_get_autocommit(connection) == 0) (void)step_kept(connection, cache, "rollback");
    return sqlite3_get_autocommit(connection) != 0;
}

}  // namespace

Status ReadConnection::acquire(const ReadSource& source) {
    SqlState& sql = source.sql;
    QV_ASSIGN_OR_RETURN(sqlite3* write_connection, sql.write_connection());
    if (write_connection != nullptr) {
        connection_ = write_connection;
        guard_ = &sql.capture_guard;
        cache_ = &sql.statements;
    } else {
        QV_TRY(require_image(source));
        auto opened = sql.open_image_connection(sql.mmap_size);
        if (!opened) {
            // No connection is left to read a message from; an older saved
            // message would describe some other statement.
            sql.last_sql_error.clear();
            return fail(opened.error());
        }
        sql.effective_mmap_size = opened->mmap_size;
        owned_ = std::move(opened->connection);
        connection_ = owned_.get();
        QV_TRY(stabilise_plans(connection_, sql.last_sql_error));
        guard_ = &own_guard_;
        install_capture_authorizer(connection_, guard_);
    }
    *guard_ = kGuardActive | kGuardReadOnly;
    return ok();
}

Status ReadConnection::acquire_pooled(const ReadSource& source, LastSqlError& error) {
    ReadPool& pool = source.sql.read_pool;
    QV_ASSIGN_OR_RETURN(pooled_, pool.lease([&] { return open_pooled(source, error); }));
    return begin_leased(source, pool, error);
}

Result<bool> ReadConnection::acquire_pooled(const ReadSource& source, SpareConnection& spare, LastSqlError& error) {
    ReadPool& pool = source.sql.read_pool;
    QV_ASSIGN_OR_RETURN(pooled_, pool.lease_ready(spare));
    if (!pooled_) return false;
    QV_TRY(begin_leased(source, pool, error));
    return true;
}

Result<SpareConnection> ReadConnection::open_spare(const ReadSource& source, LastSqlError& error) {
    SpareConnection spare;
    // Read before the open: a close_all() that comes while it opens makes
    // the spare count for nothing.
    spare.generation = source.sql.read_pool.generation();
    QV_ASSIGN_OR_RETURN(spare.connection, open_pooled(source, error));
    return spare;
}

Status ReadConnection::begin_leased(const ReadSource& source, ReadPool& pool, LastSqlError& error) {
    pool_ = &pool;
    source.sql.effective_mmap_size = pooled_->mmap_size;
    connection_ = pooled_->connection.get();
    cache_ = &pooled_->statements;
    // The transaction statements are refused under the guard.
    if (Status begun = begin_snapshot(connection_, *cache_); !begun) {
        save_sqlite_error(error, connection_);
        return begun;
    }
    guard_ = &pooled_->guard;
    *guard_ = kGuardActive | kGuardReadOnly;
    return ok();
}

void ReadConnection::release() {
    if (guard_ != nullptr) *guard_ = 0;
    if (pooled_) {
        const bool reusable = end_snapshot(connection_, pooled_->statements);
        pool_->give_back(std::move(pooled_), reusable);
    }
    owned_.reset();
    connection_ = nullptr;
    guard_ = nullptr;
    cache_ = nullptr;
    pool_ = nullptr;
}

}  // namespace qv
