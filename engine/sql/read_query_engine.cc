#include "engine/sql/read_query_engine.h"

#include "engine/sql/search.h"

namespace qv {
namespace {

ReadSource read_source(Engine& engine) { return ReadSource{engine.sql, *engine.fs, engine.data_dir.root()}; }

}  // namespace

Status admit_read(Engine& engine) {
    if (!engine.capabilities.serves_reads) return fail(Error::RoleCannotRead);
    if (engine.failed) return fail(Error::StorageFailed);
    if (engine.needs_rebuild) QV_TRY(rebuild_image(engine));
    return ok();
}

Status begin_pooled_read(Engine& engine, ReadConnection& connection, LastSqlError& error) {
    QV_TRY(admit_read(engine));
    return connection.acquire_pooled(read_source(engine), error);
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
