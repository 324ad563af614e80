// Every function of a local connection, called with each null argument it
// can be given: Misuse, outputs reset, and the handle's last failure kept.
#include <cstring>
#include <functional>

#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

// What one null-argument call returned, and whether its outputs ended as the case expects.
struct Outcome {
    StatusCode status;
    bool outputs_reset;  // every output the call could reach was reset
};

// One call under test, with the name shown in the trace. It receives the open handle, which the
// null-handle cases ignore.
struct NullCase {
    const char* name;
    std::function<Outcome(NativeHandle* h)> call;
};

// The pointer value 1 is only compared, never dereferenced. A call that resets its output writes
// null, so an output still equal to kStale was left untouched.
CResultSet* const kStale = stale_result();
// Every field is nonzero, so zero() can see the reset of each one.
const CExecResult kStaleExec{7, 7, 1, 1};
const CStatementInfo kStaleInfo{7, 7, 1, 1};

bool zero(const CExecResult& r) {
    return r.changes == 0 && r.last_insert_rowid == 0 && r.has_rowid == 0 && r.replayed == 0;
}
bool zero(const CStatementInfo& i) {
    return i.parameter_count == 0 && i.column_count == 0 && i.read_only == 0 && i.has_tail == 0;
}

// Options that are valid for the docs table the test creates. text_length 5 is the length of
// "entry", so the only wrong argument in each search case is its null.
CSearchOptions search_options() {
    CSearchOptions o{};
    o.fts_table = "docs";
    o.text = "entry";
    o.text_length = 5;
    o.k = 5;
    o.text_weight = 1;
    o.vector_weight = 1;
    return o;
}

// Each case passes one null argument, or in one case an empty buffer, with every other argument
// valid. Cases whose only output is the null itself, or that have no output, report true for
// outputs_reset.
std::vector<NullCase> null_cases() {
    return {
        {"query: handle", [](NativeHandle*) {
             // For query, the expected state is the stale value left as it was, since the null
             // handle is checked before the output is reset.
             CResultSet* out = kStale;
             StatusCode st = qavelbase_query(nullptr, "select 1", nullptr, 0, &out);
             // Checked before the output is reset.
             return Outcome{st, out == kStale};
         }},
        {"query: sql", [](NativeHandle* h) {
             CResultSet* out = kStale;
             StatusCode st = qavelbase_query(h, nullptr, nullptr, 0, &out);
             return Outcome{st, out == kStale};
         }},
        {"query: out", [](NativeHandle* h) {
             return Outcome{qavelbase_query(h, "select 1", nullptr, 0, nullptr), true};
         }},
        {"exec: handle", [](NativeHandle*) {
             // For exec, the result fields must be zeroed and the returning set nulled even though
             // the handle is null.
             CExecResult out = kStaleExec;
             CResultSet* returning = kStale;
             StatusCode st = qavelbase_exec(nullptr, "create table x(a)", nullptr, 0, &out, &returning);
             return Outcome{st, zero(out) && returning == nullptr};
         }},
        {"exec: sql", [](NativeHandle* h) {
             CExecResult out = kStaleExec;
             CResultSet* returning = kStale;
             StatusCode st = qavelbase_exec(h, nullptr, nullptr, 0, &out, &returning);
             return Outcome{st, zero(out) && returning == nullptr};
         }},
        {"exec_script: handle", [](NativeHandle*) {
             int64_t changes = 7;
             StatusCode st = qavelbase_exec_script(nullptr, "create table x(a)", &changes);
             return Outcome{st, changes == 0};
         }},
        {"exec_script: sql", [](NativeHandle* h) {
             int64_t changes = 7;
             StatusCode st = qavelbase_exec_script(h, nullptr, &changes);
             return Outcome{st, changes == 0};
         }},
        {"describe: handle", [](NativeHandle*) {
             CStatementInfo out = kStaleInfo;
             StatusCode st = qavelbase_describe(nullptr, "select 1", &out);
             return Outcome{st, zero(out)};
         }},
        {"describe: sql", [](NativeHandle* h) {
             CStatementInfo out = kStaleInfo;
             StatusCode st = qavelbase_describe(h, nullptr, &out);
             return Outcome{st, zero(out)};
         }},
        {"describe: out", [](NativeHandle* h) {
             return Outcome{qavelbase_describe(h, "select 1", nullptr), true};
         }},
        {"parameter name: handle", [](NativeHandle*) {
             // A strcmp against "stale" afterwards shows that nothing was written into the buffer.
             char buf[8] = "stale";
             StatusCode st = qavelbase_statement_parameter_name(nullptr, "select :a", 1, buf, sizeof buf);
             return Outcome{st, std::strcmp(buf, "stale") == 0};
         }},
        {"parameter name: sql", [](NativeHandle* h) {
             char buf[8] = "stale";
             StatusCode st = qavelbase_statement_parameter_name(h, nullptr, 1, buf, sizeof buf);
             return Outcome{st, std::strcmp(buf, "stale") == 0};
         }},
        {"parameter name: buffer", [](NativeHandle* h) {
             return Outcome{qavelbase_statement_parameter_name(h, "select :a", 1, nullptr, 8), true};
         }},
        {"parameter name: empty buffer", [](NativeHandle* h) {
             char buf[8] = "stale";
             StatusCode st = qavelbase_statement_parameter_name(h, "select :a", 1, buf, 0);
             return Outcome{st, std::strcmp(buf, "stale") == 0};
         }},
        {"search: handle", [](NativeHandle*) {
             CSearchOptions o = search_options();
             CResultSet* out = kStale;
             StatusCode st = qavelbase_search(nullptr, &o, &out);
             return Outcome{st, out == kStale};
         }},
        {"search: options", [](NativeHandle* h) {
             CResultSet* out = kStale;
             StatusCode st = qavelbase_search(h, nullptr, &out);
             return Outcome{st, out == kStale};
         }},
        {"search: out", [](NativeHandle* h) {
             CSearchOptions o = search_options();
             return Outcome{qavelbase_search(h, &o, nullptr), true};
         }},
        {"session_open: handle", [](NativeHandle*) {
             uint64_t id = 7;
             StatusCode st = qavelbase_session_open(nullptr, &id);
             return Outcome{st, id == 0};
         }},
        {"session_open: id", [](NativeHandle* h) { return Outcome{qavelbase_session_open(h, nullptr), true}; }},
        {"exec_idempotent: handle", [](NativeHandle*) {
             int64_t changes = 7;
             bool replayed = true;
             StatusCode st = qavelbase_exec_idempotent(nullptr, 1, 1, "create table x(a)", &changes, &replayed);
             return Outcome{st, changes == 0 && !replayed};
         }},
        {"exec_idempotent: sql", [](NativeHandle* h) {
             int64_t changes = 7;
             bool replayed = true;
             StatusCode st = qavelbase_exec_idempotent(h, 1, 1, nullptr, &changes, &replayed);
             return Outcome{st, changes == 0 && !replayed};
         }},
        {"expire_sessions: handle", [](NativeHandle*) {
             int64_t expired = 7;
             StatusCode st = qavelbase_expire_sessions(nullptr, 0, &expired);
             return Outcome{st, expired == 0};
         }},
        {"begin: handle", [](NativeHandle*) {
             // The TxBatch output starts as the same value-1 pointer and must come back unchanged.
             TxBatch* out = reinterpret_cast<TxBatch*>(uintptr_t(1));
             StatusCode st = qavelbase_begin(nullptr, &out);
             return Outcome{st, out == reinterpret_cast<TxBatch*>(uintptr_t(1))};
         }},
        {"begin: out", [](NativeHandle* h) { return Outcome{qavelbase_begin(h, nullptr), true}; }},
        {"tx_exec: batch", [](NativeHandle*) {
             // No handle is involved here: the null is the batch itself.
             return Outcome{qavelbase_tx_exec(nullptr, "create table x(a)", nullptr, 0), true};
         }},
        {"tx_exec: sql", [](NativeHandle* h) {
             TxBatch* batch = nullptr;
             // If begin fails, the case returns Ok and false, so both of the test's checks fail
             // rather than letting it pass.
             if (qavelbase_begin(h, &batch) != StatusCode::Ok) return Outcome{StatusCode::Ok, false};
             StatusCode st = qavelbase_tx_exec(batch, nullptr, nullptr, 0);
             // The batch stays usable.
             bool usable = qavelbase_tx_exec(batch, "select 1", nullptr, 0) == StatusCode::Ok;
             // The batch is closed here so that no open batch is left for the later cases or for
             // TearDown.
             qavelbase_tx_close(batch);
             return Outcome{st, usable};
         }},
        {"tx_commit: batch", [](NativeHandle*) {
             // Even with a null batch, the changes output is zeroed.
             int64_t changes = 7;
             StatusCode st = qavelbase_tx_commit(nullptr, &changes);
             return Outcome{st, changes == 0};
         }},
        {"live_begin: handle", [](NativeHandle*) { return Outcome{qavelbase_live_begin(nullptr), true}; }},
        {"live_exec: handle", [](NativeHandle*) {
             CExecResult out = kStaleExec;
             CResultSet* returning = kStale;
             StatusCode st = qavelbase_live_exec(nullptr, "select 1", nullptr, 0, &out, &returning);
             return Outcome{st, zero(out) && returning == nullptr};
         }},
        {"live_exec: sql", [](NativeHandle* h) {
             CExecResult out = kStaleExec;
             CResultSet* returning = kStale;
             StatusCode st = qavelbase_live_exec(h, nullptr, nullptr, 0, &out, &returning);
             return Outcome{st, zero(out) && returning == nullptr};
         }},
        {"live_savepoint: handle", [](NativeHandle*) { return Outcome{qavelbase_live_savepoint(nullptr, 1), true}; }},
        {"live_release_savepoint: handle", [](NativeHandle*) {
             return Outcome{qavelbase_live_release_savepoint(nullptr, 1), true};
         }},
        {"live_rollback_to_savepoint: handle", [](NativeHandle*) {
             return Outcome{qavelbase_live_rollback_to_savepoint(nullptr, 1), true};
         }},
        {"live_commit: handle", [](NativeHandle*) {
             int64_t changes = 7;
             StatusCode st = qavelbase_live_commit(nullptr, &changes);
             return Outcome{st, changes == 0};
         }},
        {"live_rollback: handle", [](NativeHandle*) { return Outcome{qavelbase_live_rollback(nullptr), true}; }},
        {"snapshot: handle", [](NativeHandle*) { return Outcome{qavelbase_snapshot(nullptr), true}; }},
        {"backup: handle", [](NativeHandle*) { return Outcome{qavelbase_backup(nullptr, "/nowhere.db"), true}; }},
        {"backup: destination", [](NativeHandle* h) { return Outcome{qavelbase_backup(h, nullptr), true}; }},
        {"integrity_check: handle", [](NativeHandle*) { return Outcome{qavelbase_integrity_check(nullptr), true}; }},
    };
}

class NullArguments : public LocalConnection {};

TEST_F(NullArguments, EveryFunctionIsMisuseAndKeepsTheLastFailure) {
    // The fts5 table docs, holding the row 'entry', gives the search cases a real table to name.
    script("create virtual table docs using fts5(body); insert into docs values ('entry')");
    // Each case's check below compares against this failure's category and message.
    ASSERT_EQ(fail_known(), kKnownFailure);
    for (const NullCase& c : null_cases()) {
        SCOPED_TRACE(c.name);
        Outcome o = c.call(h_);
        EXPECT_EQ(o.status, StatusCode::Misuse);
        EXPECT_TRUE(o.outputs_reset);
        // The status is the call's own Misuse, while the category and message must still be the
        // known failure's: no null-argument call overwrote them.
        EXPECT_EQ(handle_error(h_, o.status), (HandleError{StatusCode::Misuse, kKnownFailure.category,
                                                           kKnownFailure.message}));
    }
    // Nothing ran: the table of a null-handle exec was never created.
    EXPECT_EQ(select("select count(*) from sqlite_schema where name = 'x'"), std::vector<std::string>{"i:0"});
}

// Functions that return no status must still accept a null handle: errmsg and errcategory give
// fixed answers, live_active gives 0, and tx_close and close return without effect.
TEST(NullHandle, CallsWithoutAStatusAnswerFixedValues) {
    EXPECT_STREQ(qavelbase_errmsg(nullptr), "invalid handle");
    EXPECT_EQ(qavelbase_errcategory(nullptr), ErrorCategory::None);
    EXPECT_EQ(qavelbase_live_active(nullptr), 0);
    qavelbase_tx_close(nullptr);
    qavelbase_close(nullptr);
}

}  // namespace
}  // namespace qv::test
