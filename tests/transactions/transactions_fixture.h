// A standalone engine in a scratch directory that a test can reopen, and the
// counts that show whether a call wrote anything.
#pragma once

#include <filesystem>
#include <string>

#include "tests/engine/engine_test_support.h"

namespace qv::test {

// Error::None for a success, so that outcomes compare in one expectation.
template <class T>
Error error_of(const Result<T>& r) {
    return r ? Error::None : r.error();
}

class EngineFixture : public StandaloneEngineTest {
protected:
    void write(const char* sql) {
        auto out = write_sql(*e, sql);
        ASSERT_TRUE(out) << error_name(out.error());
    }
    size_t payload_files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path + "/payloads")) {
            if (entry.is_regular_file()) n++;
        }
        return n;
    }
    std::string one(const char* sql) {
        auto rows = query(*e, sql);
        return rows.size() == 1 ? rows[0] : "<" + std::to_string(rows.size()) + " rows>";
    }
};

}  // namespace qv::test
