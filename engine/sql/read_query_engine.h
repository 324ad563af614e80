// The read entry points of an engine. Each first makes the checks every read
// shares (the role serves reads, the engine has not failed, a pending image
// rebuild is run), then reads on the write connection while it is open or
// on a short-lived connection on current.db. The native functions of query,
// describe, parameter name and search wrap these. A node's reads begin on a
// connection of the engine's read pool instead and run without the engine.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/api/arena.h"
#include "engine/api/c_records.h"
#include "engine/api/value_table.h"
#include "engine/engine.h"
#include "engine/sql/read_query.h"
#include "engine/sql/search_request.h"
#include "engine/sql/statement_description.h"
#include "engine/sql/text_table.h"
#include "util/result.h"

namespace qv {

// RoleCannotRead, StorageFailed, or the error of the pending rebuild.
Status admit_read(Engine& engine);

// admit_read, then leases a pooled connection and fixes its snapshot. The
// caller holds what serializes the engine (the node mutex) and may let go of
// it once this returns: the read then needs `connection` alone, saving its
// SQL failures into `error` (run_read_query). Opens a connection when none
// is idle, under that lock: a node, whose lock must not wait on SQLite's
// process-wide ones, passes a spare instead (below).
Status begin_pooled_read(Engine& engine, ReadConnection& connection, LastSqlError& error);

// As begin_pooled_read, but opens no connection under the caller's lock: an
// idle one or `spare` (ReadConnection::open_spare, without that lock). False,
// with nothing begun, when neither is there. Either way the snapshot shows
// the search feature level to status when it does not know it yet.
Result<bool> begin_pooled_read(Engine& engine, ReadConnection& connection, SpareConnection& spare,
                               LastSqlError& error);

// Without the caller's lock: a spare for begin_pooled_read when the pool has
// no idle connection and holds no reads back, otherwise an empty one. Reads
// only what stays put while the engine serves.
Result<SpareConnection> open_read_spare(Engine& engine, LastSqlError& error);

Result<ValueTable> execute_read_query(Engine& engine, MemorySource& memory, std::string_view sql,
                                      std::span<const TypedValue> parameters, const QueryLimits& limits);

Result<TextTable> query_text_table(Engine& engine, MemorySource& memory, std::string_view sql,
                                   std::span<const TypedValue> parameters, const QueryLimits& limits);

// `sql` is NUL-terminated and not null.
Result<CStatementInfo> describe_statement(Engine& engine, const char* sql);
Result<ParameterName> statement_parameter_name(Engine& engine, const char* sql, uint32_t index);

// The local native interface searches without limits; a server passes its own.
Result<ValueTable> run_search(Engine& engine, MemorySource& memory, const SearchRequest& request,
                              const QueryLimits& limits = {});

}  // namespace qv
