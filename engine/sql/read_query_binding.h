// Binding a statement's parameters from TypedValues.
#pragma once

#include <sqlite3.h>

#include <span>

#include "engine/api/typed_value.h"
#include "util/result.h"

namespace qv {

// ParameterCountMismatch unless the statement has exactly one parameter per
// value. Value k binds to parameter k+1; text and blob bytes are not copied,
// so they must outlive the statement. A bind error is mapped.
Status bind_values(sqlite3_stmt* statement, std::span<const TypedValue> values);

}  // namespace qv
