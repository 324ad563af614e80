// The rows the crash test writes: one table, each key written once, with a
// value that follows from the key so a reader can tell a wrong value from a
// right one. Some values are long enough to spill into overflow pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/c_value.h"

namespace qv::test {

inline constexpr const char* kCreateRowsTable = "create table t(k integer not null, v text not null)";
inline constexpr const char* kInsertRow = "insert into t(k, v) values (?1, ?2)";

inline std::string row_value(int64_t key) {
    uint64_t mix = uint64_t(key) * 0x9E3779B97F4A7C15ull;
    std::string value = "v" + std::to_string(key) + "-" + std::to_string(mix >> 40);
    if (key % 7 == 0) value.append(size_t(mix % 3000), char('a' + key % 26));
    return value;
}

// The parameters of kInsertRow; `value` must outlive them.
inline std::vector<CValue> row_params(int64_t key, const std::string& value) {
    CValue k{};
    k.type = 1;
    k.integer = key;
    CValue v{};
    v.type = 3;
    v.data = reinterpret_cast<const uint8_t*>(value.data());
    v.length = value.size();
    return {k, v};
}

// The script of an idempotent write: values inlined, since a session write
// takes no parameters. A resend must send exactly this text again.
inline std::string idempotent_script(const std::vector<int64_t>& keys) {
    std::string sql;
    for (int64_t k : keys) sql += "insert into t(k, v) values (" + std::to_string(k) + ", '" + row_value(k) + "');\n";
    return sql;
}

}  // namespace qv::test
