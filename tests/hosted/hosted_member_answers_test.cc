// A hosted member answering for real: the ops it refuses, and the remote
// pool's handling of every refusal a write can meet there.
#include <gtest/gtest.h>

#include <string>

#include "client/hosted/qavelbase_cluster.h"
#include "client/remote/qavelbase_remote.h"
#include "engine/api/qavelbase.h"
#include "tests/hosted/hosted_test_support.h"
#include "tests/remote/fake_node.h"

namespace qv::test {
namespace {

// One data-voter in the development shared-secret mode, and a remote pool
// over it.
class HostedMemberAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        MemberOptions m(dir_ + "/d", 1, {{loopback(free_port()), 0}});
        m.options.auth_file = secret_.path.c_str();
        m.options.allow_psk = 1;
        m.options.startup_timeout_ms = 30'000;
        address_ = m.addresses[0];
        ASSERT_EQ(qavelbase_cluster_open(&m.options, &member_), StatusCode::Ok);
    }
    void TearDown() override {
        if (pool_ != nullptr) qavelbase_remote_close(pool_);
        qavelbase_cluster_close(member_);
        run_command("rm -rf '" + dir_ + "'");
    }

    std::string call(const char* request) {
        char* answer = nullptr;
        if (qavelbase_cluster_call(member_, request, true, &answer) != StatusCode::Ok) return "call failed";
        std::string text(answer);
        qavelbase_string_free(answer);
        return text;
    }

    NativeHandle* open_pool() {
        const char* seeds[] = {address_.c_str()};
        CRemoteOptions options{};
        options.seeds = seeds;
        options.seed_count = 1;
        options.auth_file = secret_.path.c_str();
        options.allow_psk = 1;
        options.connect_timeout_ms = 30'000;
        options.operation_timeout_ms = 10'000;
        EXPECT_EQ(qavelbase_remote_open(&options, &pool_), StatusCode::Ok);
        return pool_;
    }

    SecretFixture secret_;
    std::string dir_;
    std::string address_;
    ClusterHandle* member_ = nullptr;
    NativeHandle* pool_ = nullptr;
};

// A member started without a CA key is no enrollment issuer, whoever asks.
TEST_F(HostedMemberAnswers, EnrollmentTokenIsRefusedAsDisabled) {
    EXPECT_EQ(call(R"({"op":"issue-enrollment-token","node_id":2})"),
              R"({"ok":false,"error":"enrollment_disabled","message":"this node is not an enrollment issuer"})");
}

CValue integer(int64_t v) { return CValue{.type = 1, .integer = v, .real = 0, .data = nullptr, .length = 0}; }

// Each refusal fails the exec at once with the node's code mapped and its
// message, leaves nothing pending, and the next exec on the pool succeeds.
TEST_F(HostedMemberAnswers, RefusedWritesFailAtOnceAndThePoolGoesOn) {
    NativeHandle* pool = open_pool();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(qavelbase_remote_exec(pool, "create table t(v integer check (v >= 0))", nullptr, 0, nullptr),
              StatusCode::Ok)
        << qavelbase_remote_errmsg(pool);
    struct Case {
        const char* name;
        const char* sql;
        int params;  // how many of the value 1 are bound
        StatusCode status;
        ErrorCategory category;
        const char* message;  // empty: any
    };
    const Case cases[] = {
        {"parameter missing", "insert into t(v) values (?)", 0, StatusCode::Failure, ErrorCategory::Internal,
         "ParameterCountMismatch"},
        {"parameter too many", "insert into t(v) values (1)", 1, StatusCode::Failure, ErrorCategory::Internal,
         "ParameterCountMismatch"},
        {"constraint", "insert into t(v) values (-1)", 0, StatusCode::StatementFailed, ErrorCategory::SqlError, ""},
        {"syntax", "insert into nowhere values (", 0, StatusCode::StatementFailed, ErrorCategory::SqlError, ""},
        {"no such table", "insert into missing(v) values (?)", 1, StatusCode::StatementFailed,
         ErrorCategory::SqlError, ""},
    };
    int64_t acknowledged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CValue one = integer(1);
        EXPECT_EQ(qavelbase_remote_exec(pool, c.sql, &one, uint64_t(c.params), nullptr), c.status);
        EXPECT_EQ(qavelbase_errcategory(pool), c.category);
        if (*c.message != '\0') {
            EXPECT_STREQ(qavelbase_remote_errmsg(pool), c.message);
        }
        // Nothing is pending: a resolve finds no write.
        CExecResult resolved{};
        EXPECT_EQ(qavelbase_remote_resolve_pending(pool, &resolved), StatusCode::Misuse);
        EXPECT_STREQ(qavelbase_remote_errmsg(pool), "no pending write");
        CExecResult result{};
        ASSERT_EQ(qavelbase_remote_exec(pool, "insert into t(v) values (?)", &one, 1, &result), StatusCode::Ok)
            << qavelbase_remote_errmsg(pool);
        EXPECT_EQ(result.changes, 1u);
        EXPECT_EQ(result.replayed, 0);
        acknowledged++;
    }
    CResultSet* rows = nullptr;
    ASSERT_EQ(qavelbase_remote_query(pool, "select count(*) from t", nullptr, 0, 2, 0, &rows), StatusCode::Ok);
    CValue count{};
    qavelbase_result_cell(rows, 0, 0, &count);
    EXPECT_EQ(count.integer, acknowledged);
    qavelbase_result_free(rows);
}

}  // namespace
}  // namespace qv::test
