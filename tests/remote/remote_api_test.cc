/*
 * Tests the remote C API against a scripted FakeNode over a pre-shared-key link. ApiTest::start
 * builds the node, wraps the test's script so session requests go to a shared FakeSessions, and
 * opens one handle that TearDown closes before the node goes. The tests check that argument checks
 * fail before anything is sent, and how node error answers map to a status code, a category and
 * the handle's message. They also cover writes, reads, and resolving a write whose fate was
 * unknown. Finally they check that status JSON is passed through unchanged and that the last error
 * is kept per calling thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "client/remote/qavelbase_remote.h"
#include "engine/api/qavelbase.h"
#include "tests/remote/remote_test_support.h"

namespace qv {
namespace {

using test::FakeNode;
using test::Reply;

// Builds a typed-v1 answer with one column "v" and one integer row. For example, int_rows(42)
// gives rows [[{"t":"i","i":42}]], which the read in WritesReadsResolveAndStatus decodes as
// cell.integer 42 under column name "v".
std::string int_rows(int64_t v) {
    return R"({"ok":true,"format":"typed-v1","columns":["v"],"rows":[[{"t":"i","i":)" + std::to_string(v) +
           R"(}]],"level":"linearizable"})";
}

// A node whose answers to query, search and exec come from `rest`; sessions
// are served as a node does.
class ApiTest : public ::testing::Test {
protected:
    // Must run before any call on `handle`. The operation timeout is 300 ms, and pool_size is
    // passed through as given.
    void start(test::Script rest, uint64_t pool_size = 0) {
        node = std::make_unique<FakeNode>(
            test::with_status([this, rest](const std::string& request) {
                // Session opens never reach `rest`, so exec requests carry sessions that
                // `sessions` issued and can check.
                if (test::op_of(request) == "session") return Reply::answer(sessions.open_session());
                return rest(request);
            }),
            psk.node_options());
        seed = node->seed();
        // seeds[0] points into `seed`, so `seed` must outlive the handle; the second slot stays
        // null.
        seeds[0] = seed.c_str();
        options = CRemoteOptions{};
        options.seeds = seeds;
        options.seed_count = 1;
        options.auth_file = psk.secret.path.c_str();
        options.allow_psk = 1;
        options.pool_size = pool_size;
        options.operation_timeout_ms = 300;
        // If the open fails, this ASSERT returns from start only, and `handle` stays null for the
        // rest of the test.
        ASSERT_EQ(qavelbase_remote_open(&options, &handle), StatusCode::Ok);
    }
    void TearDown() override {
        // The handle is closed while the node still runs. Close also accepts null, as OpenChecks
        // shows, so a test whose start failed still tears down.
        qavelbase_remote_close(handle);
        node.reset();
    }
    // The category and message are read back from the handle on the calling thread, right after
    // the failing call.
    void expect_failure(StatusCode status, StatusCode expected, ErrorCategory category, const std::string& message) {
        EXPECT_EQ(status, expected);
        EXPECT_EQ(qavelbase_errcategory(handle), category);
        EXPECT_STREQ(qavelbase_remote_errmsg(handle), message.c_str());
    }

    test::PskFixture psk;
    test::FakeSessions sessions;
    std::unique_ptr<FakeNode> node;
    std::string seed;
    const char* seeds[2] = {};
    CRemoteOptions options{};
    NativeHandle* handle = nullptr;
};

TEST_F(ApiTest, OpenChecks) {
    // A non-null sentinel, so the test can see that a refused open writes nullptr into `out`.
    NativeHandle* out = reinterpret_cast<NativeHandle*>(1);
    // Null options are refused before any node exists.
    EXPECT_EQ(qavelbase_remote_open(nullptr, &out), StatusCode::Misuse);
    start([](const std::string&) { return Reply::close(); });
    CRemoteOptions bad = options;
    EXPECT_EQ(qavelbase_remote_open(&bad, nullptr), StatusCode::Misuse);
    bad.seed_count = 0;
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Misuse);
    EXPECT_EQ(out, nullptr);
    bad.seed_count = 37;
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Misuse);
    const char* with_null[] = {seed.c_str(), nullptr};
    bad = options;
    bad.seeds = with_null;
    bad.seed_count = 2;
    // A null entry among the seeds is refused.
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Misuse);
    const char* twice[] = {seed.c_str(), seed.c_str()};
    bad.seeds = twice;
    // The same seed given twice is refused, and `out` is still reset to nullptr.
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Misuse);
    EXPECT_EQ(out, nullptr);
    bad = options;
    // A tls_ca combined with these PSK options is refused as Misuse.
    bad.tls_ca = "ca.pem";
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Misuse);
    bad = options;
    bad.has_expected_database_id = 1;
    std::memset(bad.expected_database_id, 0xee, 16);
    // An expected database id that differs from the node's fails with CheckFailed rather than
    // Misuse. The id made of all zero bytes except a last byte of 0x0a is accepted below, so that
    // is the node's id.
    EXPECT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::CheckFailed);
    std::memset(bad.expected_database_id, 0, 16);
    bad.expected_database_id[15] = 0x0a;
    ASSERT_EQ(qavelbase_remote_open(&bad, &out), StatusCode::Ok);
    // A freshly opened handle reports an empty message and category None.
    EXPECT_STREQ(qavelbase_remote_errmsg(out), "");
    EXPECT_EQ(qavelbase_errcategory(out), ErrorCategory::None);
    qavelbase_remote_close(out);
    EXPECT_STREQ(qavelbase_remote_errmsg(nullptr), "invalid remote handle");
    qavelbase_remote_close(nullptr);
}

TEST_F(ApiTest, ArgumentChecksSendNothing) {
    start([](const std::string&) { return Reply::answer(int_rows(1)); });
    // The fields are prefilled with nonzero values, so the check on the next lines shows that a
    // refused batch zeroes `changes`.
    CExecResult result{.changes = 9, .last_insert_rowid = 9, .has_rowid = 1, .replayed = 1};
    CValue value{};
    expect_failure(qavelbase_remote_exec_batch(handle, "insert", &value, 1, 0, &result), StatusCode::Misuse,
                   ErrorCategory::Misuse, "invalid batch row count");
    EXPECT_EQ(result.changes, 0u);
    // Row counts 0 and 1025 are refused, while 1024 rows succeed later, so the accepted range is 1
    // to 1024.
    expect_failure(qavelbase_remote_exec_batch(handle, "insert", &value, 1, 1025, &result), StatusCode::Misuse,
                   ErrorCategory::Misuse, "invalid batch row count");
    // The arguments are values, columns per row, then rows. Here (UINT64_MAX / 2) × 3
    // columns-times-rows exceeds 2^64, so the product check fails before the row count matters.
    expect_failure(qavelbase_remote_exec_batch(handle, "insert", &value, UINT64_MAX / 2, 3, &result),
                   StatusCode::Misuse, ErrorCategory::Misuse, "batch value count overflow");
    CResultSet* rows = reinterpret_cast<CResultSet*>(1);
    // Read levels 3 and -1 are refused; the other tests use 0 to 2. `rows` is reset from its
    // sentinel to nullptr.
    expect_failure(qavelbase_remote_query(handle, "select 1", nullptr, 0, 3, 0, &rows), StatusCode::Misuse,
                   ErrorCategory::Misuse, "invalid read level");
    EXPECT_EQ(rows, nullptr);
    expect_failure(qavelbase_remote_query(handle, "select 1", nullptr, 0, -1, 0, &rows), StatusCode::Misuse,
                   ErrorCategory::Misuse, "invalid read level");
    CValue bad_type{};
    bad_type.type = 9;
    // A value type of 9 is rejected by name before sending.
    expect_failure(qavelbase_remote_exec(handle, "insert", &bad_type, 1, nullptr), StatusCode::Misuse,
                   ErrorCategory::Misuse, "InvalidValueType");
    CValue infinite{};
    // Type 2 carries `real`; an infinite or otherwise non-finite real is refused.
    infinite.type = 2;
    infinite.real = INFINITY;
    expect_failure(qavelbase_remote_query(handle, "select ?", &infinite, 1, 0, 0, &rows), StatusCode::Misuse,
                   ErrorCategory::Misuse, "NonFiniteReal");

    // A valid baseline; each case below changes one field and must fail with its own message.
    CSearchOptions search{};
    search.fts_table = "docs";
    search.text = "x";
    search.text_length = 1;
    search.k = 5;
    search.text_weight = 1;
    search.vector_weight = 1;
    struct Case {
        std::function<void(CSearchOptions&)> change;
        std::string message;
    };
    const char* null_column[] = {nullptr};
    // The text limit is 64 MiB: (64 << 20) + 1 = 67108865 bytes fails. An embedding_length with no
    // embedding buffer fails the same way. The metadata column limit is 64, and a count of 1 needs
    // a non-null array whose entry is also non-null.
    const Case cases[] = {
        {[](CSearchOptions& o) { o.text = nullptr; }, "invalid search byte buffer"},
        {[](CSearchOptions& o) { o.text_length = (uint64_t(64) << 20) + 1; }, "invalid search byte buffer"},
        {[](CSearchOptions& o) { o.embedding_length = 4; }, "invalid search byte buffer"},
        {[](CSearchOptions& o) { o.metadata_column_count = 65; }, "too many metadata columns"},
        {[](CSearchOptions& o) { o.metadata_column_count = 1; }, "metadata columns are missing"},
        {[&](CSearchOptions& o) { o.metadata_columns = null_column; o.metadata_column_count = 1; },
         "metadata column is null"},
        {[](CSearchOptions& o) { o.fusion = 2; }, "invalid fusion"},
        {[](CSearchOptions& o) { o.text_weight = INFINITY; }, "search weights must be finite"},
        {[](CSearchOptions& o) { o.vector_weight = NAN; }, "search weights must be finite"},
    };
    for (const Case& c : cases) {
        CSearchOptions changed = search;
        c.change(changed);
        // Search argument failures report category InvalidSearch, although the status is Misuse.
        expect_failure(qavelbase_remote_search(handle, &changed, 2, 0, &rows), StatusCode::Misuse,
                       ErrorCategory::InvalidSearch, c.message);
    }
    // With no write pending, resolve is a Misuse.
    expect_failure(qavelbase_remote_resolve_pending(handle, &result), StatusCode::Misuse, ErrorCategory::Misuse,
                   "no pending write");
    // None of the refusals above reached the node.
    EXPECT_EQ(node->request_count("query") + node->request_count("search") + node->request_count("exec"), 0u);
    EXPECT_EQ(qavelbase_remote_exec(nullptr, "x", nullptr, 0, &result), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_remote_query(handle, nullptr, nullptr, 0, 0, 0, &rows), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_remote_status_json(handle, nullptr), StatusCode::Misuse);
}

TEST_F(ApiTest, NodeRefusalsBecomeStatusesAndCategories) {
    // The sql checks come before the generic query branch; otherwise every query would get the
    // "sql" answer.
    start([](const std::string& request) {
        std::string op = test::op_of(request);
        std::string sql = test::exec_request(request).sql;
        if (op == "search") return Reply::answer(test::error_answer("bad_request", "fts_table requires text"));
        if (sql == "select stale") return Reply::answer(test::error_answer("stale", "learner exceeds the bound"));
        if (sql == "select forbidden") return Reply::answer(test::error_answer("forbidden", "no reads here"));
        if (op == "query") return Reply::answer(test::error_answer("sql", "statement is not read-only; use exec"));
        return Reply::answer(test::error_answer("session", "SequenceGap"));
    });
    CResultSet* rows = nullptr;
    // A node "sql" error becomes StatementFailed/SqlError, and the node's text becomes the handle
    // message unchanged.
    expect_failure(qavelbase_remote_query(handle, "delete from t", nullptr, 0, 2, 0, &rows),
                   StatusCode::StatementFailed, ErrorCategory::SqlError, "statement is not read-only; use exec");
    // A "stale" answer becomes Failure/Internal, and a "forbidden" answer becomes Misuse/Misuse.
    expect_failure(qavelbase_remote_query(handle, "select stale", nullptr, 0, 0, 100, &rows), StatusCode::Failure,
                   ErrorCategory::Internal, "learner exceeds the bound");
    expect_failure(qavelbase_remote_query(handle, "select forbidden", nullptr, 0, 0, 0, &rows), StatusCode::Misuse,
                   ErrorCategory::Misuse, "no reads here");
    CSearchOptions search{};
    search.fts_table = "docs";
    search.k = 5;
    search.text_weight = 1;
    search.vector_weight = 1;
    // No text is given, so only the node rejects this search; its "bad_request" becomes
    // Misuse/InvalidSearch.
    expect_failure(qavelbase_remote_search(handle, &search, 1, 0, &rows), StatusCode::Misuse,
                   ErrorCategory::InvalidSearch, "fts_table requires text");
    CExecResult result{};
    // A "session" error on exec becomes StatementFailed with category Session.
    expect_failure(qavelbase_remote_exec(handle, "insert", nullptr, 0, &result), StatusCode::StatementFailed,
                   ErrorCategory::Session, "SequenceGap");
}

TEST_F(ApiTest, WritesReadsResolveAndStatus) {
    std::atomic<bool> failing{false};
    start([&](const std::string& request) {
        std::string op = test::op_of(request);
        if (op == "query") return Reply::answer(int_rows(42));
        test::ExecRequest e = test::exec_request(request);
        // The write is applied to `sessions` even when the answer below reports it as ambiguous,
        // so the node holds the row while the client is unsure.
        std::string answer = sessions.exec(e.session, e.sequence, e.sql);
        return failing ? Reply::answer(test::error_answer("ambiguous", "write fate unknown; retry idempotently"))
                       : Reply::answer(answer);
    }, 1);
    CExecResult result{};
    ASSERT_EQ(qavelbase_remote_exec(handle, "insert a", nullptr, 0, &result), StatusCode::Ok);
    EXPECT_EQ(result.changes, 1u);
    EXPECT_EQ(result.has_rowid, 1);
    EXPECT_EQ(result.last_insert_rowid, 1);
    EXPECT_EQ(result.replayed, 0);

    // 2048 values fill 2 columns × 1024 rows, the largest batch allowed.
    std::vector<CValue> values(1024 * 2);
    for (CValue& v : values) {
        v.type = 1;
        v.integer = 7;
    }
    ASSERT_EQ(qavelbase_remote_exec_batch(handle, "insert b", values.data(), 2, 1024, &result), StatusCode::Ok);

    CResultSet* rows = nullptr;
    ASSERT_EQ(qavelbase_remote_query(handle, "select 42", nullptr, 0, 1, 0, &rows), StatusCode::Ok);
    ASSERT_EQ(qavelbase_result_row_count(rows), 1u);
    CValue cell{};
    ASSERT_EQ(qavelbase_result_cell(rows, 0, 0, &cell), StatusCode::Ok);
    EXPECT_EQ(cell.integer, 42);
    EXPECT_STREQ(qavelbase_result_column_name(rows, 0), "v");
    qavelbase_result_free(rows);

    failing = true;
    // An ambiguous answer leaves the write pending. Every later exec is then refused with this
    // message and not sent, which is why "insert d" is never applied.
    expect_failure(qavelbase_remote_exec(handle, "insert c", nullptr, 0, &result), StatusCode::Failure,
                   ErrorCategory::Internal, "write pending: call qavelbase_remote_resolve_pending");
    expect_failure(qavelbase_remote_exec(handle, "insert d", nullptr, 0, &result), StatusCode::Failure,
                   ErrorCategory::Internal, "write pending: call qavelbase_remote_resolve_pending");
    failing = false;
    // Resolving replays the pending "insert c". The node answers from its session record, so
    // `replayed` is 1 and the row was applied once.
    ASSERT_EQ(qavelbase_remote_resolve_pending(handle, &result), StatusCode::Ok);
    EXPECT_EQ(result.replayed, 1);
    EXPECT_EQ(sessions.applied()["insert c"], 1);
    EXPECT_EQ(sessions.applied().count("insert d"), 0u);

    char* text = nullptr;
    ASSERT_EQ(qavelbase_remote_status_json(handle, &text), StatusCode::Ok);
    // with_status in start supplies the status answers, and status_json returns that text as is.
    EXPECT_EQ(std::string(text), test::status_answer());
    qavelbase_string_free(text);
}

TEST_F(ApiTest, StatusJsonReturnsAFailedNodesAnswerUnchanged) {
    const std::string failed = R"({"ok":false,"node_id":1,"health":"failed"})";
    std::atomic<int> statuses{0};
    node = std::make_unique<FakeNode>(
        [&](const std::string&) {
            // The first request of any kind gets a healthy status, and every later one gets
            // `failed`. The call below still returns Ok, with the failed text unchanged.
            return Reply::answer(statuses++ == 0 ? test::status_answer() : failed);
        },
        psk.node_options());
    seed = node->seed();
    seeds[0] = seed.c_str();
    options = CRemoteOptions{};
    options.seeds = seeds;
    options.seed_count = 1;
    options.auth_file = psk.secret.path.c_str();
    options.allow_psk = 1;
    options.pool_size = 1;
    ASSERT_EQ(qavelbase_remote_open(&options, &handle), StatusCode::Ok);
    char* text = nullptr;
    ASSERT_EQ(qavelbase_remote_status_json(handle, &text), StatusCode::Ok);
    EXPECT_EQ(std::string(text), failed);
    qavelbase_string_free(text);
}

// Each thread reads its own last failure on the handle, never another's.
TEST_F(ApiTest, ErrorsAreKeptPerThread) {
    start([](const std::string& request) {
        if (test::op_of(request) == "query")
            return Reply::answer(test::error_answer("sql", "message of " + test::exec_request(request).sql));
        return Reply::answer(test::error_answer("session", "ResultExpired"));
    });
    std::atomic<int> mismatches{0};
    auto reader = [&](int id) {
        for (int i = 0; i < 150; i++) {
            std::string sql = "q" + std::to_string(id) + "-" + std::to_string(i);
            CResultSet* rows = nullptr;
            if (qavelbase_remote_query(handle, sql.c_str(), nullptr, 0, 0, 0, &rows) != StatusCode::StatementFailed ||
                qavelbase_remote_errmsg(handle) != "message of " + sql ||
                qavelbase_errcategory(handle) != ErrorCategory::SqlError)
                mismatches++;
        }
    };
    auto writer = [&] {
        for (int i = 0; i < 150; i++) {
            // exec accepts a null result pointer.
            if (qavelbase_remote_exec(handle, "w", nullptr, 0, nullptr) != StatusCode::StatementFailed ||
                std::string(qavelbase_remote_errmsg(handle)) != "ResultExpired" ||
                qavelbase_errcategory(handle) != ErrorCategory::Session)
                mismatches++;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(reader, 1);
    threads.emplace_back(reader, 2);
    // Two readers and one writer each make 150 calls at once on the same handle.
    threads.emplace_back(writer);
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    // The main thread has had no failure on this handle.
    EXPECT_STREQ(qavelbase_remote_errmsg(handle), "");
}

}  // namespace
}  // namespace qv
