// Shared fixtures of the engine tests: a standalone engine in a scratch
// directory, writes through the real write path, and reads of its image.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {

inline EngineOptions standalone_options(const std::string& dir) {
    EngineOptions o;
    o.directory = dir;
    o.node_id = 1;
    o.role = NodeRole::DataVoter;
    o.storage_ceiling = kStandaloneStorageCeiling;
    return o;
}

struct EngineCloser {
    void operator()(Engine* e) const { engine_close(std::unique_ptr<Engine>(e)); }
};
using EnginePtr = std::unique_ptr<Engine, EngineCloser>;

inline EnginePtr open_engine(platform::Fs& fs, const EngineOptions& o) {
    auto opened = engine_open(fs, o);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : error_name(opened.error()));
    return EnginePtr(opened ? opened->release() : nullptr);
}

inline Result<WriteOutcome> write_sql(Engine& e, const char* sql) {
    return execute_write(e, true, WriteRequest::of_script(sql), SessionKey{}, nullptr);
}

// Every row of `sql` on the engine's write connection, cells joined by '|'.
inline std::vector<std::string> query(Engine& e, const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(e.sql.write_connection().value(), sql, -1, &s, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(e.sql.write_connection().value());
        return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(s); c++) {
            if (c) row += "|";
            const unsigned char* t = sqlite3_column_text(s, c);
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
}

// What a reopened engine must reproduce.
struct EngineHeads {
    Digest chain_head{};
    Digest history_digest{};
    uint64_t applied_slot = 0;
    uint64_t last_write_slot = 0;
    bool operator==(const EngineHeads&) const = default;
};

inline EngineHeads heads(const Engine& e) {
    return {e.applied.chain_head, e.applied.history_digest, e.applied.applied_slot, e.applied.last_write_slot};
}

// Every table's schema and rows as quoted SQL values, sorted per table.
inline std::vector<std::string> logical_dump(Engine& e) {
    std::vector<std::string> dump = query(e, "select type, name, tbl_name, sql from sqlite_master order by name");
    for (const std::string& name : query(
             e, "select name from sqlite_master where type = 'table' and sql not like 'CREATE VIRTUAL%' order by name")) {
        std::string columns;
        for (const std::string& c : query(e, ("select name from pragma_table_info('" + name + "')").c_str())) {
            columns += (columns.empty() ? "quote(\"" : " || '|' || quote(\"") + c + "\")";
        }
        std::vector<std::string> rows = query(e, ("select " + columns + " from \"" + name + "\"").c_str());
        std::sort(rows.begin(), rows.end());
        dump.push_back("table " + name + ": " + std::to_string(rows.size()) + " rows");
        dump.insert(dump.end(), rows.begin(), rows.end());
    }
    return dump;
}

// The value that moves a group of one (node 1) on to configuration 2.
inline PaxosValue stop_sign_to_configuration_2() {
    StopSign stop;
    stop.next_configuration_id = 2;
    stop.member_count = 1;
    stop.voter_ids[0] = 1;
    return make_stop_value(stop);
}

// A standalone engine opened in a scratch directory, which a test can close
// and open again.
class StandaloneEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
    }
    void reopen() {
        e.reset();
        e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
    }

    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e;
};

}  // namespace qv::test
