// Starting hosted members for real: the member list's rules, failures that
// leave no thread behind, and the probe that only counts the member itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/hosted/cluster_handle.h"
#include "client/hosted/startup_probe.h"
#include "engine/store/database_id.h"
#include "tests/hosted/hosted_test_support.h"
#include "tests/remote/fake_node.h"
#include "tests/transport/test_support.h"

namespace qv::test {
namespace {

// One start the member-list rules refuse. The members are given as address and role and are
// numbered 1, 2, ... by the loop. with_secret adds the secret file, allow_psk asks for the
// development shared-secret mode, and expected is the error the start must return.
struct StartCase {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> members;
    uint32_t node_id;
    bool allow_psk;
    bool with_secret;
    Error expected;
};

// start_hosted_member is called directly here, not through the native open. The thread count after
// all cases shows that none of these checks started a thread.
TEST(HostedStart, TheMemberListsRulesRefuseBeforeAnyThreadStarts) {
    SecretFixture secret;
    std::string dir = make_temp_dir();
    const std::string a = "127.0.0.1:7001";
    const std::string b = "127.0.0.1:7002";
    std::vector<std::pair<std::string, int32_t>> ten_voters;
    // Ten role-0 members on ports 7100 to 7109. That is one more than the nine voters that start
    // in NineVotersAndTwentySevenStandbysStartAndClose.
    for (int i = 0; i < 10; i++) ten_voters.push_back({"127.0.0.1:" + std::to_string(7100 + i), 0});
    const std::vector<StartCase> cases = {
        {"not a member", {{a, 0}, {b, 0}}, 3, false, false, Error::NotMember},
        {"ten voters", ten_voters, 1, false, false, Error::InvalidVoterCount},
        {"only witnesses", {{a, 1}, {b, 1}}, 1, false, false, Error::CampaignerRequired},
        {"no port", {{"127.0.0.1", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"empty host", {{":7001", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"port too big", {{"127.0.0.1:65536", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"port not a number", {{"127.0.0.1:7x", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"same address twice", {{a, 0}, {a, 0}}, 1, false, false, Error::DuplicateEndpoint},
        {"unix alone", {{"unix:", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"unix relative", {{"unix:sock", 0}}, 1, false, false, Error::InvalidEndpoint},
        {"unix beside another", {{"unix:/tmp/qv.sock", 0}, {b, 0}}, 1, false, false,
         Error::UnixSocketNeedsSingleMember},
        {"unix with psk", {{"unix:/tmp/qv.sock", 0}}, 1, true, true, Error::DevPskWithUnixSocket},
        {"psk without secret", {{a, 0}}, 1, true, false, Error::DevPskNeedsSecret},
        {"psk with a host name", {{"localhost:7001", 0}}, 1, true, true, Error::DevPskNeedsLoopback},
        {"psk with bracketed ::1", {{a, 0}, {"[::1]:7002", 0}}, 1, true, true, Error::DevPskNeedsLoopback},
    };
    const size_t threads = thread_baseline();
    for (const StartCase& c : cases) {
        HostedStartOptions o;
        o.directory = dir + "/d";
        o.node_id = c.node_id;
        // Ids follow list position, so in "not a member" node_id 3 names neither of the two listed
        // members.
        for (size_t i = 0; i < c.members.size(); i++)
            o.members.push_back({uint32_t(i + 1), c.members[i].first, c.members[i].second});
        o.allow_psk = c.allow_psk;
        // Only cases marked with_secret get the secret file, which is how "psk without secret"
        // leaves it out.
        if (c.with_secret) o.auth_file = secret.path;
        auto started = start_hosted_member(o, {});
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(started.error(), c.expected) << c.name << ": " << error_name(started.error());
    }
    EXPECT_EQ(thread_count(), threads);
    run_command("rm -rf '" + dir + "'");
}

// The directory path names nothing, yet each case still gets its member-list error.
TEST(HostedStart, MemberIdsAreCheckedOneMemberAtATime) {
    HostedStartOptions o;
    o.directory = "/nonexistent";
    o.node_id = 1;
    // Member 0 repeats member 1's address but the start reports InvalidNodeId. In the next list,
    // the repeated id 2 also repeats an address and gives DuplicateNodeId. In both, the id error
    // is reported rather than a duplicate address.
    o.members = {{1, "127.0.0.1:7001", 0}, {0, "127.0.0.1:7001", 0}};
    EXPECT_EQ(start_hosted_member(o, {}).error(), Error::InvalidNodeId);
    o.members = {{1, "127.0.0.1:7001", 0}, {2, "127.0.0.1:7002", 0}, {2, "127.0.0.1:7001", 0}};
    EXPECT_EQ(start_hosted_member(o, {}).error(), Error::DuplicateNodeId);
    o.members = {};
    EXPECT_EQ(start_hosted_member(o, {}).error(), Error::InvalidMemberCount);
    o.members = {{1, "127.0.0.1:7001", 0}};
    // With one valid member, a secret file path that does not exist gives InvalidSecretProvider.
    o.auth_file = "/nonexistent/secret";
    EXPECT_EQ(start_hosted_member(o, {}).error(), Error::InvalidSecretProvider);
}

// Both failures come after the open's checks pass, so each gives Failure rather than Misuse and a
// null handle. The thread count must return to the baseline.
TEST(HostedStart, ALockedDirectoryOrAShortSecretFailsTheOpenWithNoThreadLeft) {
    SecretFixture secret;
    std::string dir = make_temp_dir();
    const size_t threads = thread_baseline();
    MemberOptions first(dir + "/locked", 1, {{loopback(free_port()), 0}});
    first.options.auth_file = secret.path.c_str();
    first.options.allow_psk = 1;
    ClusterHandle* holder = nullptr;
    ASSERT_EQ(qavelbase_cluster_open(&first.options, &holder), StatusCode::Ok);

    // Same directory as the running holder, on a different port.
    MemberOptions second(dir + "/locked", 1, {{loopback(free_port()), 0}});
    second.options.auth_file = secret.path.c_str();
    second.options.allow_psk = 1;
    ClusterHandle* handle = nullptr;
    EXPECT_EQ(qavelbase_cluster_open(&second.options, &handle), StatusCode::Failure);
    EXPECT_EQ(handle, nullptr);
    qavelbase_cluster_close(holder);
    // Checked only after the holder closes, since the holder's own threads count until then.
    EXPECT_EQ(settled_thread_count(threads), threads);

    // 16 bytes, the first 1 and the rest 0. That passes the open's checks but not the start, so
    // the open fails.
    static const uint8_t short_secret[16] = {1};
    MemberOptions shorter(dir + "/short", 1, {{loopback(free_port()), 0}});
    shorter.options.secret = short_secret;
    shorter.options.secret_len = sizeof(short_secret);
    shorter.options.allow_psk = 1;
    // The handle is still null from the first failure and must stay null.
    EXPECT_EQ(qavelbase_cluster_open(&shorter.options, &handle), StatusCode::Failure);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(settled_thread_count(threads), threads);
    run_command("rm -rf '" + dir + "'");
}

// 36 members, one fewer than the 37 the open refuses: nine voters of role 0 and 27 members of role
// 2. The member is started as node 1, the only entry given a free port. The others get ports 2 to
// 36.
TEST(HostedStart, NineVotersAndTwentySevenStandbysStartAndClose) {
    SecretFixture secret;
    std::string dir = make_temp_dir();
    std::vector<std::pair<std::string, int32_t>> list;
    for (int i = 0; i < 36; i++) list.push_back({loopback(i == 0 ? free_port() : uint16_t(1 + i)), i < 9 ? 0 : 2});
    MemberOptions m(dir + "/d", 1, list);
    m.options.auth_file = secret.path.c_str();
    m.options.allow_psk = 1;
    const size_t threads = thread_baseline();
    ClusterHandle* handle = nullptr;
    ASSERT_EQ(qavelbase_cluster_open(&m.options, &handle), StatusCode::Ok);
    // Prefilled with "x", so an empty string afterwards shows that the state call wrote the NUL.
    char text[8] = "x";
    EXPECT_EQ(qavelbase_cluster_state(handle, text, sizeof(text)), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(qavelbase_cluster_errmsg(handle), "");
    qavelbase_cluster_close(handle);
    EXPECT_EQ(settled_thread_count(threads), threads);
    run_command("rm -rf '" + dir + "'");
}

// An answer passes only if both its node_id and its database_id match the settings, whatever its
// "ok" says. A missing database_id, an error answer or text that is not JSON is rejected.
TEST(HostedStart, OnlyAStatusAnswerOfThisMemberCountsAsStarted) {
    NodeSettings s;
    s.node_id = 2;
    s.database_id = DatabaseId{0x0a};
    const std::string own = database_id_text(*s.database_id);
    const std::string other = database_id_text(DatabaseId{0x0b});
    EXPECT_TRUE(status_answer_names_member(R"({"ok":true,"node_id":2,"database_id":")" + own + "\"}", s));
    EXPECT_TRUE(status_answer_names_member(R"({"ok":false,"node_id":2,"database_id":")" + own + "\"}", s));
    EXPECT_FALSE(status_answer_names_member(R"({"ok":true,"node_id":3,"database_id":")" + own + "\"}", s));
    EXPECT_FALSE(status_answer_names_member(R"({"ok":true,"node_id":2,"database_id":")" + other + "\"}", s));
    EXPECT_FALSE(status_answer_names_member(R"({"ok":true,"node_id":2})", s));
    EXPECT_FALSE(status_answer_names_member(R"({"ok":false,"error":"bad_request"})", s));
    EXPECT_FALSE(status_answer_names_member("not json", s));
}

// Another process answering on the member's address must not pass for the
// member: the node cannot listen there and ends, and the open fails.
TEST(HostedStart, AnotherNodeOnTheAddressDoesNotPassForTheMember) {
    SecretFixture secret;
    const size_t threads = thread_baseline();
    // Answers every request with a status answer, using the same secret as the member.
    FakeNode impostor([](const std::string&) { return Reply::answer(status_answer()); },
                      FakeNodeOptions{.tls = nullptr, .secret = secret.secret});
    std::string dir = make_temp_dir();
    MemberOptions m(dir + "/d", 1, {{impostor.seed(), 0}});
    m.options.auth_file = secret.path.c_str();
    m.options.allow_psk = 1;
    // A 2-second start limit bounds how long the failing open can wait.
    m.options.startup_timeout_ms = 2'000;
    ClusterHandle* handle = nullptr;
    EXPECT_EQ(qavelbase_cluster_open(&m.options, &handle), StatusCode::Failure);
    EXPECT_EQ(handle, nullptr);
    // The impostor's threads are stopped before the count is compared with the baseline.
    impostor.stop();
    EXPECT_EQ(settled_thread_count(threads), threads);
    run_command("rm -rf '" + dir + "'");
}

}  // namespace
}  // namespace qv::test
