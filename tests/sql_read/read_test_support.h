// A data directory with an engine's SQL side on it, for running reads on the
// write connection or, once it is closed, on short-lived connections.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/value_table.h"
#include "engine/sql/read_query.h"
#include "engine/sql/sql_state.h"
#include "platform/fs.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {

class ReadFixture {
public:
    ReadFixture() {
        sql_.database_path = dir_ / "current.db";
        auto opened = platform::posix_fs().open_dir_path(dir_.path(), false);
        EXPECT_TRUE(opened.has_value());
        if (opened) data_dir_ = *opened;
    }
    ~ReadFixture() {
        close_write_connection(sql_, WalOnClose::checkpoint);
        platform::posix_fs().close(data_dir_);
    }

    // Opens the write connection (creating current.db) and runs `script`
    // with the guard clear, as the engine's own bookkeeping would.
    void create(const char* script) {
        ASSERT_TRUE(ensure_write_connection(sql_, true));
        ASSERT_TRUE(exec_sql(db(), script)) << sqlite3_errmsg(db());
    }
    void close_write_connection_now() { close_write_connection(sql_, WalOnClose::checkpoint); }

    ReadSource source() { return ReadSource{sql_, platform::posix_fs(), data_dir_}; }
    Result<ValueTable> query(std::string_view text, std::vector<TypedValue> parameters = {},
                             QueryLimits limits = {}) {
        return execute_read_query(source(), heap_memory(), text, parameters, limits);
    }

    sqlite3* db() { return sql_.write_connection().value(); }
    SqlState& sql() { return sql_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    SqlState sql_;
    platform::Dir data_dir_;
};

inline std::string_view text_of(const TypedValue& v) {
    return std::string_view(reinterpret_cast<const char*>(v.payload.bytes.data), v.payload.bytes.length);
}

inline std::string_view name_of(const ValueTable& table, uint64_t column) {
    return std::string_view(table.column_names[column].data, table.column_names[column].length);
}

// An independent connection on the same file, without the system's
// authorizer, for looking at what a read left behind.
inline int64_t count_rows(const ReadFixture& fixture, const char* sql) {
    sqlite3* raw = nullptr;
    std::string path = fixture.dir() / "current.db";
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close_v2(raw);
    return n;
}

}  // namespace qv::test
