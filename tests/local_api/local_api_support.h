// Shared fixtures of the local native interface tests: a connection opened
// on a scratch directory, and readers of what a call left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/native_handle.h"
#include "engine/api/qavelbase.h"
#include "engine/api/result_set.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {

struct ResultFree {
    void operator()(CResultSet* r) const { qavelbase_result_free(r); }
};
using ResultPtr = std::unique_ptr<CResultSet, ResultFree>;

// Parameter values, every field not of the type left zero.
inline CValue null_value() { return CValue{}; }
inline CValue integer(int64_t v) {
    CValue c{};
    c.type = 1;
    c.integer = v;
    return c;
}
inline CValue real(double v) {
    CValue c{};
    c.type = 2;
    c.real = v;
    return c;
}
inline CValue bytes(uint32_t type, const void* data, uint64_t length) {
    CValue c{};
    c.type = type;
    c.data = static_cast<const uint8_t*>(data);
    c.length = length;
    return c;
}

// A result-set output that a call has not reset yet.
inline CResultSet* stale_result() { return reinterpret_cast<CResultSet*>(uintptr_t(1)); }

// What a handle says about its last failure.
struct HandleError {
    StatusCode status;
    ErrorCategory category;
    std::string message;
    bool operator==(const HandleError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const HandleError& e) {
    return os << "{status " << uint32_t(e.status) << ", category " << uint32_t(e.category) << ", \""
              << e.message << "\"}";
}

inline HandleError handle_error(const NativeHandle* h, StatusCode status) {
    return {status, qavelbase_errcategory(h), qavelbase_errmsg(h)};
}

// One cell as text: "NULL", "i:<n>", "r:<g>", "t:<bytes>" or "b:<hex>".
inline std::string cell_text(const CResultSet* r, uint64_t row, uint64_t column) {
    CValue v;
    if (qavelbase_result_cell(r, row, column, &v) != StatusCode::Ok) return "<no cell>";
    std::string bytes(reinterpret_cast<const char*>(v.data), v.data != nullptr ? v.length : 0);
    switch (v.type) {
        case 0: return "NULL";
        case 1: return "i:" + std::to_string(v.integer);
        case 2: {
            char buf[40];
            std::snprintf(buf, sizeof buf, "r:%.17g", v.real);
            return buf;
        }
        case 3: return "t:" + bytes;
        case 4: {
            std::string hex = "b:";
            static const char digits[] = "0123456789abcdef";
            for (unsigned char c : bytes) {
                hex += digits[c >> 4];
                hex += digits[c & 15];
            }
            return hex;
        }
        default: return "<bad type>";
    }
}

// Every row, cells joined by '|'.
inline std::vector<std::string> rows_of(const CResultSet* r) {
    std::vector<std::string> rows;
    for (uint64_t i = 0; i < qavelbase_result_row_count(r); i++) {
        std::string row;
        for (uint64_t c = 0; c < qavelbase_result_column_count(r); c++) {
            if (c != 0) row += "|";
            row += cell_text(r, i, c);
        }
        rows.push_back(row);
    }
    return rows;
}

class LocalConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qavelbase_open((dir_ / "db").c_str(), &h_), StatusCode::Ok);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override { qavelbase_close(h_); }

    void script(const char* sql) {
        ASSERT_EQ(qavelbase_exec_script(h_, sql, nullptr), StatusCode::Ok) << qavelbase_errmsg(h_);
    }

    // Rows of a query without parameters; a failure fails the test.
    std::vector<std::string> select(const char* sql) {
        CResultSet* r = nullptr;
        StatusCode st = qavelbase_query(h_, sql, nullptr, 0, &r);
        EXPECT_EQ(st, StatusCode::Ok) << qavelbase_errmsg(h_);
        ResultPtr owned(r);
        return rows_of(r);
    }

    // Leaves a known SQL failure in the handle.
    HandleError fail_known() {
        CResultSet* r = nullptr;
        StatusCode st = qavelbase_query(h_, "select * from no_such_table", nullptr, 0, &r);
        EXPECT_EQ(r, nullptr);
        return handle_error(h_, st);
    }

    TempDir dir_;
    NativeHandle* h_ = nullptr;
};

inline const HandleError kKnownFailure{StatusCode::StatementFailed, ErrorCategory::SqlError,
                                       "no such table: no_such_table"};

}  // namespace qv::test
