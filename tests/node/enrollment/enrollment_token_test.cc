/*
 * Tests the enrollment token store: the record format and file names, issuing and consuming tokens
 * in a data directory, refusals, races and power cuts. DataDirFixture opens a temporary directory
 * through either the POSIX file layer or a PowerCutFs. With the latter, cut() closes the
 * directory, keeps only what was made durable and reopens it. An issued token arrives as hex and
 * token_of turns it back into bytes. The store holds one file per token, named by
 * enrollment_token_id plus a pending suffix, which consumption renames to the used suffix. The
 * power-cut tests schedule a crash at each operation in turn and check the file is whole under
 * exactly one name afterwards.
 */
#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/enrollment/enrollment_token_format.h"
#include "node/enrollment/enrollment_tokens.h"
#include "platform/power_cut_fs.h"
#include "platform/thread.h"
#include "tests/platform/temp_dir.h"
#include "util/hex.h"

namespace qv {
namespace {

using platform::Dir;
using platform::Fs;
using platform::PowerCutFs;

constexpr uint32_t kIssuer = 1;
constexpr uint32_t kTarget = 7;
constexpr uint64_t kNow = 1'700'000'000;
constexpr DatabaseId kDatabase = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The default order used by most tests; ttl is a parameter so the bounds can be probed.
EnrollmentTokenOrder order(uint64_t ttl = kDefaultEnrollmentTtlSeconds) {
    return {kTarget, kIssuer, kDatabase, ttl};
}

EnrollmentToken token_of(const IssuedEnrollmentToken& issued) {
    EnrollmentToken token{};
    // The 64 hex characters decode into the binary token; with EXPECT rather than ASSERT a parse
    // failure is reported but the test goes on.
    std::string_view hex(reinterpret_cast<const char*>(issued.token_hex.view().data()), issued.token_hex.size());
    EXPECT_TRUE(parse_hex_bytes_in_order(hex, token));
    return token;
}

// A data directory opened through a file layer of the test's choice.
struct DataDirFixture {
    // With power_cut set, every file operation goes through a PowerCutFs rooted at the temp
    // directory; otherwise fs keeps its default, the POSIX layer.
    explicit DataDirFixture(bool power_cut = false) {
        if (power_cut) {
            cut_fs = std::make_unique<PowerCutFs>(tmp.path());
            fs = cut_fs.get();
        }
        dir = *fs->open_dir_path(tmp.path(), false);
    }
    ~DataDirFixture() { fs->close(dir); }

    Result<IssuedEnrollmentToken> issue(const EnrollmentTokenOrder& o = order(), uint64_t now = kNow) {
        return issue_enrollment_token(*fs, dir, o, now);
    }
    // The defaults match order(), so each refusal test changes one argument and leaves the rest
    // valid.
    Status consume(const EnrollmentToken& token, uint64_t now = kNow, uint32_t requester = kTarget,
                   uint32_t issuer = kIssuer, const DatabaseId& database = kDatabase) {
        return consume_enrollment_token(*fs, dir, token, requester, issuer, database, now);
    }
    // After a power cut only what was made durable is left.
    void cut() {
        // The handle from before the cut is closed first, and a fresh one is opened after, so
        // later reads see only the post-cut state.
        fs->close(dir);
        ASSERT_TRUE(cut_fs->power_cut());
        dir = *fs->open_dir_path(tmp.path(), false);
    }
    std::string tokens_path() const { return tmp / std::string(kEnrollmentTokensDir); }
    std::vector<std::string> token_files() const {
        std::vector<std::string> out;
        // The tokens directory is made only by the first issue, so before that the listing is
        // empty rather than an error.
        if (!std::filesystem::exists(tokens_path())) return out;
        for (auto& e : std::filesystem::directory_iterator(tokens_path())) out.push_back(e.path().filename());
        return out;
    }
    std::string file_of(const EnrollmentToken& token, std::string_view suffix) const {
        // The path is built from the token's digest, never from the token, matching how the store
        // names its files.
        return tokens_path() + "/" + token_file_name(enrollment_token_id(token), suffix);
    }

    test::TempDir tmp;
    std::unique_ptr<PowerCutFs> cut_fs;
    Fs* fs = &platform::posix_fs();
    Dir dir;
};

TEST(EnrollmentTokenFormat, RecordRoundTripsAndDamageIsInvalidToken) {
    EnrollmentTokenRecord record{kTarget, kIssuer, kDatabase, kNow + 600, {}};
    record.token_id.fill(0xab);
    auto bytes = encode_enrollment_token_record(record);
    // The first four bytes are the record's magic.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVER");
    auto decoded = decode_enrollment_token_record(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->target_node_id, kTarget);
    EXPECT_EQ(decoded->issuer_node_id, kIssuer);
    EXPECT_EQ(decoded->database_id, kDatabase);
    EXPECT_EQ(decoded->expires_unix_seconds, kNow + 600);
    EXPECT_EQ(decoded->token_id, record.token_id);

    struct Damage {
        const char* what;
        size_t offset;
        size_t length;  // bytes zeroed at offset
    };
    // Zeroing each field in turn makes the record invalid: bytes 0 to 3 are the magic, 4 and 5 the
    // version, 6 to 9 the target, 10 to 13 the issuer, 14 to 29 the database and 30 to 37 the
    // expiry; the token id that follows is not damaged here.
    const Damage damages[] = {{"magic", 0, 1}, {"version", 4, 2}, {"target", 6, 4},
                              {"issuer", 10, 4}, {"database", 14, 16}, {"expiry", 30, 8}};
    for (const Damage& d : damages) {
        auto copy = bytes;
        std::fill_n(copy.begin() + d.offset, d.length, 0);
        EXPECT_EQ(decode_enrollment_token_record(copy).error(), Error::InvalidToken) << d.what;
    }
    // One extra byte and a record cut to 69 bytes are both refused: the decoder takes only the
    // exact record length.
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_EQ(decode_enrollment_token_record(longer).error(), Error::InvalidToken);
    EXPECT_EQ(decode_enrollment_token_record(std::span(bytes).first(69)).error(), Error::InvalidToken);
}

TEST(EnrollmentTokenFormat, FileNameIsTheIdInHexWithItsSuffix) {
    // Only the first and last bytes are set, so the expected name shows the hex is lowercase,
    // keeps leading zeros and runs in byte order: "0f", 60 zeros, "a0".
    Digest id{};
    id[0] = 0x0f;
    id[31] = 0xa0;
    std::string name = token_file_name(id, kPendingTokenSuffix);
    EXPECT_EQ(name, "0f" + std::string(60, '0') + "a0.pending");
    // The id takes 64 hex characters, so everything from index 64 on is the suffix.
    EXPECT_EQ(token_file_name(id, kUsedTokenSuffix).substr(64), ".used");
}

TEST(EnrollmentTokens, IssuedTokenIsConsumedOnceAndOnlyItsDigestIsStored) {
    DataDirFixture f;
    auto issued = f.issue();
    ASSERT_TRUE(issued) << error_name(issued.error());
    EXPECT_EQ(issued->target_node_id, kTarget);
    EXPECT_EQ(issued->issuer_node_id, kIssuer);
    EXPECT_EQ(issued->database_id, kDatabase);
    EXPECT_EQ(issued->expires_unix_seconds, kNow + kDefaultEnrollmentTtlSeconds);
    ASSERT_EQ(issued->token_hex.size(), 64u);
    EnrollmentToken token = token_of(*issued);

    // Exactly one file, the pending one, holding the id and not the token.
    ASSERT_EQ(f.token_files(), std::vector<std::string>{token_file_name(enrollment_token_id(token), ".pending")});
    std::string stored = test::read_text(f.file_of(token, kPendingTokenSuffix));
    ASSERT_EQ(stored.size(), kEnrollmentTokenFileBytes);
    // The raw token bytes never appear in the stored file; only their digest names and fills it.
    EXPECT_EQ(stored.find(std::string(token.begin(), token.end())), std::string::npos);
    // The tokens directory grants read, write and execute to its owner and nothing to group or
    // others.
    EXPECT_EQ(std::filesystem::status(f.tokens_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    ASSERT_TRUE(f.consume(token));
    // The pending name is gone after consumption; read_text reports a missing file as "<absent>".
    EXPECT_EQ(test::read_text(f.file_of(token, kPendingTokenSuffix)), "<absent>");
    // The used file is byte for byte the pending one, so consumption renames the file without
    // rewriting it.
    EXPECT_EQ(test::read_text(f.file_of(token, kUsedTokenSuffix)), stored);
    EXPECT_EQ(f.consume(token).error(), Error::TokenUsed);
}

TEST(EnrollmentTokens, IssueRefusesOrdersItCannotHonour) {
    DataDirFixture f;
    struct Case {
        const char* what;
        EnrollmentTokenOrder order;
        uint64_t now;
    };
    const DatabaseId zero{};
    const Case cases[] = {
        {"target 0", {0, kIssuer, kDatabase, 600}, kNow},
        {"issuer 0", {kTarget, 0, kDatabase, 600}, kNow},
        {"database 0", {kTarget, kIssuer, zero, 600}, kNow},
        {"clock 0", order(), 0},
        {"ttl 0", order(0), kNow},
        {"ttl above a day", order(kMaxEnrollmentTtlSeconds + 1), kNow},
    };
    // Every refusal is InvalidToken and none of them leaves a file behind.
    for (const Case& c : cases) EXPECT_EQ(f.issue(c.order, c.now).error(), Error::InvalidToken) << c.what;
    EXPECT_TRUE(f.token_files().empty());
    // The maximum lifetime itself is allowed: the bound is inclusive, and the expiry is kNow plus
    // exactly that many seconds.
    auto day = f.issue(order(kMaxEnrollmentTtlSeconds));
    ASSERT_TRUE(day);
    EXPECT_EQ(day->expires_unix_seconds, kNow + kMaxEnrollmentTtlSeconds);
    // One second is the smallest lifetime allowed.
    EXPECT_TRUE(enrollment_ttl_allowed(1));
    EXPECT_FALSE(enrollment_ttl_allowed(0));
}

TEST(EnrollmentTokens, ConsumeRefusals) {
    DataDirFixture f;
    EnrollmentToken unknown{};
    unknown.fill(0x5a);
    // Before any token was issued the directory does not exist.
    EXPECT_EQ(f.consume(unknown).error(), Error::InvalidToken);

    // A 60-second lifetime puts the expiry at kNow + 60.
    auto issued = f.issue(order(60));
    ASSERT_TRUE(issued);
    EnrollmentToken token = token_of(*issued);
    DatabaseId other_database = kDatabase;
    other_database[0] ^= 1;
    struct Case {
        const char* what;
        uint64_t now;
        uint32_t requester;
        uint32_t issuer;
        DatabaseId database;
        Error expected;
    };
    // A token is expired from its expiry second on: kNow + 60 is refused while kNow + 59, used
    // below, is accepted.
    const Case cases[] = {
        {"another requester", kNow, kTarget + 1, kIssuer, kDatabase, Error::TokenIdentityMismatch},
        {"another issuer", kNow, kTarget, kIssuer + 1, kDatabase, Error::TokenIdentityMismatch},
        {"another database", kNow, kTarget, kIssuer, other_database, Error::TokenIdentityMismatch},
        {"at the expiry", kNow + 60, kTarget, kIssuer, kDatabase, Error::TokenExpired},
        {"after the expiry", kNow + 3600, kTarget, kIssuer, kDatabase, Error::TokenExpired},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.consume(token, c.now, c.requester, c.issuer, c.database).error(), c.expected) << c.what;
    // Now the directory exists, but an unknown token still has no file and stays InvalidToken.
    EXPECT_EQ(f.consume(unknown).error(), Error::InvalidToken);
    // None of the refusals used the token up.
    EXPECT_TRUE(f.consume(token, kNow + 59));
}

TEST(EnrollmentTokens, DamagedTokenFilesAreInvalidTokens) {
    DataDirFixture f;
    auto issued = f.issue();
    ASSERT_TRUE(issued);
    EnrollmentToken token = token_of(*issued);
    const std::string path = f.file_of(token, kPendingTokenSuffix);
    const std::string good = test::read_text(path);

    // A file moved under another token's name carries the wrong token id.
    EnrollmentToken other = token;
    // Flipping one bit gives another token whose digest names another file; the copied content
    // still holds the first token's id, so it does not match.
    other[0] ^= 1;
    test::write_text(f.file_of(other, kPendingTokenSuffix), good);
    EXPECT_EQ(f.consume(other).error(), Error::InvalidToken);

    // Cut short by one byte, one byte too long, far too long, and a wrong magic.
    const std::string damaged[] = {good.substr(0, 69), good + "x", good + std::string(4096, 'x'),
                                   "QVEX" + good.substr(4)};
    for (const std::string& content : damaged) {
        test::write_text(path, content);
        EXPECT_EQ(f.consume(token).error(), Error::InvalidToken) << content.size();
    }
    // The damaged contents were refused without being moved or marked used, so restoring the good
    // bytes makes the token usable again.
    test::write_text(path, good);
    EXPECT_TRUE(f.consume(token));
}

// Two connections presenting the same token at once: the non-replacing
// rename lets exactly one of them have it.
TEST(EnrollmentTokens, ConcurrentUsesConsumeATokenOnce) {
    DataDirFixture f;
    // Each of 24 fresh tokens is raced by two threads, to give an overlap in the rename many
    // chances to happen.
    constexpr int kTokens = 24;
    for (int i = 0; i < kTokens; i++) {
        auto issued = f.issue();
        ASSERT_TRUE(issued);
        EnrollmentToken token = token_of(*issued);
        // The latch and counters are made anew for each token, so each round is judged on its own.
        std::latch start(2);
        std::atomic<int> consumed{0};
        std::atomic<int> refused_used{0};
        auto use = [&] {
            start.arrive_and_wait();
            Status st = f.consume(token);
            if (st) consumed++;
            else if (st.error() == Error::TokenUsed) refused_used++;
        };
        auto a = platform::Thread::spawn(use);
        auto b = platform::Thread::spawn(use);
        ASSERT_TRUE(a && b);
        a->join();
        b->join();
        EXPECT_EQ(consumed.load(), 1) << "token " << i;
        EXPECT_EQ(refused_used.load(), 1) << "token " << i;
    }
}

// The consumption is reported only once the rename is durable, so no power
// cut can hand a token that was reported used back to another enrollment.
TEST(EnrollmentTokensPowerCut, ReportedConsumptionSurvivesAPowerCut) {
    DataDirFixture f(true);
    auto issued = f.issue();
    ASSERT_TRUE(issued);
    EnrollmentToken token = token_of(*issued);
    // The consumption is reported before the cut, so everything it relies on must already be
    // durable.
    ASSERT_TRUE(f.consume(token));
    f.cut();
    EXPECT_EQ(test::read_text(f.file_of(token, kPendingTokenSuffix)), "<absent>");
    // After the cut only the used name is left, holding the whole record.
    EXPECT_EQ(test::read_text(f.file_of(token, kUsedTokenSuffix)).size(), kEnrollmentTokenFileBytes);
    EXPECT_EQ(f.consume(token).error(), Error::TokenUsed);
}

// A crash at each step of a consumption, the one between the rename and the
// directory sync among them: afterwards the token is whole under exactly
// one name, and usable again only if the consumption was never reported.
TEST(EnrollmentTokensPowerCut, CrashAtEachStepOfAConsumption) {
    // Each round starts from a fresh directory and pushes the crash one operation later; the loop
    // ends once a consumption completes.
    for (uint64_t step = 0;; step++) {
        SCOPED_TRACE("crash at step " + std::to_string(step));
        DataDirFixture f(true);
        auto issued = f.issue();
        ASSERT_TRUE(issued);
        EnrollmentToken token = token_of(*issued);
        // op_count() has already counted the issue's operations, so the crash lands on operation
        // number step of the consumption, with step 0 its first.
        f.cut_fs->crash_at(f.cut_fs->op_count() + step);
        Status first = f.consume(token);
        f.cut();
        std::string pending = test::read_text(f.file_of(token, kPendingTokenSuffix));
        std::string used = test::read_text(f.file_of(token, kUsedTokenSuffix));
        // Exactly one of the two names exists after the cut, never both and never neither.
        EXPECT_NE(pending == "<absent>", used == "<absent>");
        EXPECT_EQ((pending == "<absent>" ? used : pending).size(), kEnrollmentTokenFileBytes);
        Status again = f.consume(token);
        // A reported consumption means the crash point fell past all of its operations, which step
        // 0 cannot do; the token must stay used, and no later step needs testing.
        if (first) {
            EXPECT_EQ(again.error(), Error::TokenUsed);
            ASSERT_GT(step, 0u);
            return;
        }
        // An unreported consumption may have lost its rename, leaving the token usable, or kept
        // it, leaving it used; both are allowed.
        EXPECT_TRUE(again || again.error() == Error::TokenUsed) << error_name(again.error());
        // A bound on the steps, so a consumption that never reports success fails the test instead
        // of looping forever.
        ASSERT_LT(step, 16u) << "the consumption never completed";
    }
}

// A crash at each step of an issue leaves the token file complete under its
// final name or absent; an issue that was reported survives the cut.
TEST(EnrollmentTokensPowerCut, CrashAtEachStepOfAnIssue) {
    for (uint64_t step = 0;; step++) {
        SCOPED_TRACE("crash at step " + std::to_string(step));
        DataDirFixture f(true);
        f.cut_fs->crash_at(f.cut_fs->op_count() + step);
        auto issued = f.issue();
        f.cut();
        // Only files under the pending name are checked, and each must decode as a whole record;
        // names with other suffixes are skipped.
        for (const std::string& name : f.token_files()) {
            if (!name.ends_with(kPendingTokenSuffix)) continue;
            std::string content = test::read_text(f.tokens_path() + "/" + name);
            EXPECT_TRUE(decode_enrollment_token_record(
                std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size())))
                << name;
        }
        // A reported issue must survive the cut in full, so its token can still be consumed.
        if (issued) {
            ASSERT_GT(step, 0u);
            EXPECT_TRUE(f.consume(token_of(*issued)));
            return;
        }
        // A bound on the steps, so an issue that never reports success fails the test instead of
        // looping forever.
        ASSERT_LT(step, 32u) << "the issue never completed";
    }
}

}  // namespace
}  // namespace qv
