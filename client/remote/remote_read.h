// Remote reads and search: one "query" or "search" request on a slot of the
// level's mode; a failed read is reported at once, never repeated.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/remote/answer_reading.h"
#include "client/remote/remote_pool.h"
#include "engine/api/c_records.h"
#include "engine/api/typed_value.h"
#include "engine/api/value_table.h"
#include "util/result.h"

namespace qv {

enum class ReadLevel : uint8_t { any = 0, leader = 1, linearizable = 2 };

// The request texts, keys in the protocol's order.
Result<std::string> query_request_text(std::string_view sql, std::span<const TypedValue> params, ReadLevel level,
                                       uint64_t freshness_ms);
std::string search_request_text(const CSearchOptions& options, ReadLevel level, uint64_t freshness_ms);

// ServerRejected with the node's code and message in `kept`; InvalidResponse
// for an answer that does not read; NonFiniteReal for a parameter no request
// can carry; Closed and the slot's errors.
Result<ValueTable> remote_query(RemotePool& pool, std::string_view sql, std::span<const TypedValue> params,
                                ReadLevel level, uint64_t freshness_ms, ServerError& kept);
Result<ValueTable> remote_search(RemotePool& pool, const CSearchOptions& options, ReadLevel level,
                                 uint64_t freshness_ms, ServerError& kept);

// The raw answer of {"op":"status"} from a read slot or the primary.
Result<std::string> remote_status_text(RemotePool& pool);

}  // namespace qv
