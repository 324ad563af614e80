// Running one SQL statement on a test connection and reading its single
// value or its failure.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/sql/sqlite_connection.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {

struct SqlOutcome {
    int code = SQLITE_OK;         // extended code of a failure, else SQLITE_OK
    std::string error;            // message of a failure
    int type = SQLITE_NULL;       // storage class of the first column of the first row
    double real = 0;
    std::string text;
};

// Prepares `sql`, binds `blobs` to ?1, ?2, ..., steps to the end and keeps the
// first column of the first row.
inline SqlOutcome run_sql(sqlite3* db, const std::string& sql,
                          std::initializer_list<std::string> blobs = {}) {
    SqlOutcome out;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    int index = 1;
    for (const std::string& b : blobs) {
        if (rc == SQLITE_OK) rc = sqlite3_bind_blob(st, index++, b.data(), int(b.size()), SQLITE_TRANSIENT);
    }
    bool first = true;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW && first) {
            first = false;
            out.type = sqlite3_column_type(st, 0);
            out.real = sqlite3_column_double(st, 0);
            if (auto* t = sqlite3_column_text(st, 0)) out.text = reinterpret_cast<const char*>(t);
        }
    }
    if (rc != SQLITE_DONE) {
        out.code = sqlite3_extended_errcode(db);
        out.error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
}

inline SqliteConnection open_memory_connection() {
    auto opened = open_sqlite_connection(":memory:", 0);
    EXPECT_TRUE(opened.has_value()) << error_name(opened.error());
    return opened ? std::move(opened->connection) : nullptr;
}
}  // namespace qv::test
