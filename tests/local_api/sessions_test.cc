// Numbered sessions through a local connection: exactly-once writes,
// replays, refused sequences and expiry.
#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

class Sessions : public LocalConnection {
protected:
    void SetUp() override {
        LocalConnection::SetUp();
        script("create table t(a)");
    }

    uint64_t open_session() {
        uint64_t id = 0;
        // EXPECT rather than ASSERT: when opening fails, the test goes on with id 0.
        EXPECT_EQ(qavelbase_session_open(h_, &id), StatusCode::Ok) << qavelbase_errmsg(h_);
        return id;
    }

    struct Write {
        StatusCode status;
        int64_t changes;
        bool replayed;
    };
    Write write(uint64_t session, uint64_t sequence, const char* sql) {
        // changes starts at -1 and replayed at true, so tests can tell whether the call wrote
        // these outputs: a refusal that left them alone would fail the checks for 0 and false.
        Write w{StatusCode::Ok, -1, true};
        w.status = qavelbase_exec_idempotent(h_, session, sequence, sql, &w.changes, &w.replayed);
        return w;
    }
};

TEST_F(Sessions, ARepeatIsAnsweredWithoutWriting) {
    uint64_t first = open_session();
    uint64_t second = open_session();
    // Ids on this connection start at 1 and rise by one per session.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    Write w = write(first, 1, "insert into t values (1), (2)");
    ASSERT_EQ(w.status, StatusCode::Ok) << qavelbase_errmsg(h_);
    // Two rows inserted by a single statement give changes 2.
    EXPECT_EQ(w.changes, 2);
    EXPECT_FALSE(w.replayed);
    // A retry, even of a different text, repeats the stored answer.
    w = write(first, 1, "insert into t values (3)");
    ASSERT_EQ(w.status, StatusCode::Ok);
    EXPECT_EQ(w.changes, 2);
    EXPECT_TRUE(w.replayed);
    // Sequence 2 is new, so its text runs and inserts 3.
    w = write(first, 2, "insert into t values (3)");
    ASSERT_EQ(w.status, StatusCode::Ok);
    EXPECT_FALSE(w.replayed);
    // The table holds 1,2 from sequence 1 and 3 from sequence 2; the retry's own 3 was never
    // written.
    EXPECT_EQ(select("select group_concat(a) from t"), std::vector<std::string>{"t:1,2,3"});
}

TEST_F(Sessions, RefusedSequences) {
    uint64_t id = open_session();
    ASSERT_EQ(write(id, 1, "insert into t values (1)").status, StatusCode::Ok);
    ASSERT_EQ(write(id, 2, "insert into t values (2)").status, StatusCode::Ok);
    struct Case {
        uint64_t session;
        uint64_t sequence;
        const char* message;
    };
    // After sequences 1 and 2: 4 skips 3 and is a gap, and 1 is older than the last answer, so
    // only the latest result is replayable. The session id + 1 was never opened, and 1 << 63 lies
    // far above any id issued.
    const std::vector<Case> cases = {
        {id, 4, "SequenceGap"},
        {id, 1, "ResultExpired"},
        {id + 1, 1, "UnknownSession"},
        {uint64_t(1) << 63, 1, "UnknownSession"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Write w = write(c.session, c.sequence, "insert into t values (9)");
        EXPECT_EQ(w.changes, 0);
        EXPECT_FALSE(w.replayed);
        EXPECT_EQ(handle_error(h_, w.status), (HandleError{StatusCode::StatementFailed, ErrorCategory::Session,
                                                           c.message}));
    }
    // None of the refused calls inserted 9.
    EXPECT_EQ(select("select group_concat(a) from t"), std::vector<std::string>{"t:1,2"});
}

TEST_F(Sessions, ExpiryCountsSessionWritesSinceLastActivity) {
    uint64_t idle = open_session();
    uint64_t busy = open_session();
    ASSERT_EQ(write(busy, 1, "insert into t values (1)").status, StatusCode::Ok);
    // Since the idle session's creation: the busy one's creation and write.
    int64_t expired = -1;
    // The idle session has seen two session writes since its creation, the busy one's creation and
    // write, while busy has seen none since its own write. A limit of 2 expires nobody and a limit
    // of 1 expires idle, so a session expires only when its count exceeds the limit.
    ASSERT_EQ(qavelbase_expire_sessions(h_, 2, &expired), StatusCode::Ok) << qavelbase_errmsg(h_);
    EXPECT_EQ(expired, 0);
    ASSERT_EQ(qavelbase_expire_sessions(h_, 1, &expired), StatusCode::Ok);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(handle_error(h_, write(idle, 1, "insert into t values (2)").status),
              (HandleError{StatusCode::StatementFailed, ErrorCategory::Session, "UnknownSession"}));
    // The busy session survives and takes its next sequence.
    EXPECT_EQ(write(busy, 2, "insert into t values (3)").status, StatusCode::Ok);
    // Ids are not reused.
    EXPECT_EQ(open_session(), 3u);
}

}  // namespace
}  // namespace qv::test
