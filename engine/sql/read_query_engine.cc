/*
 * Gates every engine-level read through admit_read, then hands the work to the ReadSource
 * versions, built from the engine's SQL state, filesystem and data directory root. The pooled path
 * instead leases a connection and, once its snapshot is fixed, records the search feature level
 * through an unguarded look, so status can report it without opening a connection of its own.
 */
#include "engine/sql/read_query_engine.h"

#include "engine/image_checks.h"
#include "engine/sql/search.h"

namespace qv {
namespace {

// Built afresh on each call; it holds references into the engine, so it must not outlive it.
ReadSource read_source(Engine& engine) { return ReadSource{engine.sql, *engine.fs, engine.data_dir.root()}; }

// Status reports the search feature level without a connection of its own:
// a read's snapshot, already taken, shows it when it is not known yet.
void note_levels(Engine& engine, ReadConnection& connection) {
    connection.unguarded(
        [&](sqlite3* c, StatementCache* cache) { note_search_feature_level(engine, c, cache); });
}

}  // namespace

Status admit_read(Engine& engine) {
    if (!engine.capabilities.serves_reads) return fail(Error::RoleCannotRead);
    if (engine.failed) return fail(Error::StorageFailed);
    // A failed rebuild returns its error here and the read never starts.
    if (engine.needs_rebuild) QV_TRY(rebuild_image(engine));
    return ok();
}

Status begin_pooled_read(Engine& engine, ReadConnection& connection, LastSqlError& error) {
    QV_TRY(admit_read(engine));
    QV_TRY(connection.acquire_pooled(read_source(engine), error));
    // Runs only after the snapshot is begun, so the level recorded is the one this read sees.
    note_levels(engine, connection);
    return ok();
}

Result<bool> begin_pooled_read(Engine& engine, ReadConnection& connection, SpareConnection& spare,
                               LastSqlError& error) {
    QV_TRY(admit_read(engine));
    QV_ASSIGN_OR_RETURN(bool begun, connection.acquire_pooled(read_source(engine), spare, error));
    // False means nothing was leased, so there is no snapshot to look through.
    if (begun) note_levels(engine, connection);
    return begun;
}

Result<SpareConnection> open_read_spare(Engine& engine, LastSqlError& error) {
    const ReadPool& pool = engine.sql.read_pool;
    // A spare opened while reads are held would not outlast the hold.
    if (pool.kept() != 0 || pool.holding()) return SpareConnection{};
    // Reached only when the pool keeps no idle connection and holds no reads; otherwise an empty
    // spare comes back as success, not as an error.
    return ReadConnection::open_spare(read_source(engine), error);
}

Result<ValueTable> execute_read_query(Engine& engine, MemorySource& memory, std::string_view sql,
                                      std::span<const TypedValue> parameters, const QueryLimits& limits) {
    QV_TRY(admit_read(engine));
    return execute_read_query(read_source(engine), memory, sql, parameters, limits);
}

Result<TextTable> query_text_table(Engine& engine, MemorySource& memory, std::string_view sql,
                                   std::span<const TypedValue> parameters, const QueryLimits& limits) {
    QV_TRY(admit_read(engine));
    return query_text_table(read_source(engine), memory, sql, parameters, limits);
}

Result<CStatementInfo> describe_statement(Engine& engine, const char* sql) {
    QV_TRY(admit_read(engine));
    return describe_statement(read_source(engine), sql);
}

Result<ParameterName> statement_parameter_name(Engine& engine, const char* sql, uint32_t index) {
    QV_TRY(admit_read(engine));
    return statement_parameter_name(read_source(engine), sql, index);
}

Result<ValueTable> run_search(Engine& engine, MemorySource& memory, const SearchRequest& request,
                              const QueryLimits& limits) {
    QV_TRY(admit_read(engine));
    return run_search(read_source(engine), memory, request, limits);
}

}  // namespace qv
