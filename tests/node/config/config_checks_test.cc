// The start-up checks of a node: every refusal with its title, detail, hint
// and status, the settings that pass, and the data directory left untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "node/config/config_checks.h"
#include "platform/fs.h"
#include "tests/node/config/config_test_support.h"
#include "tests/platform/temp_dir.h"
#include "tests/transport/test_support.h"

namespace qv {
namespace {

// Every row built through cluster() shares this title and hint, so any change to the wording in
// the checks must be mirrored here, because each row compares the text exactly.
constexpr std::string_view kClusterTitle = "invalid cluster configuration";
constexpr std::string_view kClusterHint = "Give every node the same role registry and a unique non-zero ID.";

// Key files for the TLS and enrollment rows: the shared fixtures plus a key
// others can read and a symbolic link to a good key.
struct Keys {
    // Holds the readable copy and the symlink. It lives as long as the static Keys, so those files
    // stay in place for every case that runs in the process.
    test::TempDir dir;
    std::string node_crt, node_key, ca, ca_key, foreign_ca_key;
    std::string readable_key, linked_key, missing_key;

    // Takes the node1, CA and foreign-CA paths from the shared TLS fixtures. It then makes the
    // three bad keys: a copy of the node1 key, a symlink to it, and a path that is never created.
    Keys() {
        const test::TlsFixtures& f = test::tls_fixtures();
        node_crt = f.crt("node1");
        node_key = f.key("node1");
        ca = f.ca;
        ca_key = f.key("ca");
        foreign_ca_key = f.key("foreign-ca");
        readable_key = dir / "readable.key";
        // The copy has the same bytes as the good key but mode 0644, so only its permissions can
        // trigger the UnsafePrivateFile refusal.
        test::write_file(readable_key, test::read_text(node_key), 0644);
        linked_key = dir / "linked.key";
        // The link points at the good node1 key, so the only thing the check can object to is that
        // the path is a symbolic link; symlink returns 0 on success.
        EXPECT_EQ(::symlink(node_key.c_str(), linked_key.c_str()), 0);
        // Only a path is named; no file is written there, which gives the FileNotFound row.
        missing_key = dir / "missing.key";
    }
};

// Built on the first call from inside a case's setup, then shared by every later case. The fixture
// files are therefore created once, and only when a row needs keys.
const Keys& keys() {
    static const Keys k;
    return k;
}

// Switches the dev-PSK base settings to mutual TLS. It turns the PSK flag off, empties the secret,
// and points cert, key and CA at the node1 fixtures; callers then change one path to reach a
// single refusal.
void use_tls(NodeSettings& s) {
    s.dev_psk = false;
    s.transport_secret = NodeSecret();
    s.tls_enabled = true;
    s.tls_cert_path = keys().node_crt;
    s.tls_key_path = keys().node_key;
    s.tls_ca_path = keys().ca;
    s.members[0].host = s.members[1].host = "10.0.0.1";
}

// Turns failpoints on because insecure test TCP is refused without them. The base transport secret
// is left set unless a case clears it.
void use_insecure_test_tcp(NodeSettings& s) {
    s.dev_psk = false;
    s.insecure_test_tcp = true;
    s.failpoints_enabled = true;
}

// The listen host becomes the socket path with port 0 and the member list is emptied. That is why
// the passing rows expect the single endpoint "/tmp/qv-node.sock:0".
void use_unix_socket(NodeSettings& s) {
    s.dev_psk = false;
    s.unix_socket_path = "/tmp/qv-node.sock";
    s.listen_host = s.unix_socket_path;
    s.listen_port = 0;
    s.members.clear();
}

std::vector<NodeMember> data_voters(uint32_t count) {
    std::vector<NodeMember> members;
    for (uint32_t id = 1; id <= count; ++id) {
        members.push_back({"127.0.0.1", id, static_cast<uint16_t>(7000 + id), NodeRole::DataVoter});
    }
    return members;
}

NodeSettings base_settings() {
    NodeSettings s;
    test::fill_dev_psk_settings(s);
    return s;
}

// One refusal row: the test-name suffix, the change applied to the base settings, and the exact
// diagnostic strings and status expected.
struct RefusalCase {
    std::string name;
    std::function<void(NodeSettings&)> setup;
    std::string title;
    std::string detail;
    std::string hint;
    NodeStartStatus status;
};

// Only the detail varies; the title, the hint and InvalidConfiguration come from the shared
// constants.
RefusalCase cluster(std::string name, std::function<void(NodeSettings&)> setup, std::string detail) {
    return {std::move(name), std::move(setup), std::string(kClusterTitle), std::move(detail),
            std::string(kClusterHint), NodeStartStatus::InvalidConfiguration};
}

// Rows with status Failed and their own title and hint; for the key rows the detail is an error
// name such as UnsafePrivateFile.
RefusalCase failure(std::string name, std::function<void(NodeSettings&)> setup, std::string title,
                    std::string detail, std::string hint) {
    return {std::move(name), std::move(setup), std::move(title), std::move(detail), std::move(hint),
            NodeStartStatus::Failed};
}

// Each row goes through check_node_config, which reports one refusal, so a row's setup must not
// trip an earlier check than the one it targets.
std::vector<RefusalCase> refusal_cases() {
    // Shared hints: the key-file rows differ only in which key they name.
    const std::string tls_key_hint = "Use a regular, non-symlink key file with mode 0600.";
    const std::string ca_key_hint = "Use a regular, non-symlink CA key file with mode 0600.";
    // The mmap row asks for one byte over the 1073741824-byte limit; mmap_at_limit in the pass
    // rows shows the limit itself is accepted. The fault-knob rows below each set one knob without
    // --enable-failpoints and all get the same detail.
    std::vector<RefusalCase> cases = {
        {"mmap_above_limit", [](NodeSettings& s) { s.mmap_size = 1073741825; }, "invalid mmap size",
         "The requested mmap limit is 1073741825 bytes; the maximum is 1073741824 bytes.",
         "Use --mmap-size 0 to disable mapped I/O, or choose at most 1073741824.",
         NodeStartStatus::InvalidConfiguration},
        cluster("reorder_without_failpoints", [](NodeSettings& s) { s.reorder = true; },
                "test fault schedules require --enable-failpoints"),
        cluster("drop_without_failpoints", [](NodeSettings& s) { s.drop_every_n = 3; },
                "test fault schedules require --enable-failpoints"),
        cluster("duplicate_without_failpoints", [](NodeSettings& s) { s.duplicate_every_n = 2; },
                "test fault schedules require --enable-failpoints"),
        cluster("chunk_without_failpoints", [](NodeSettings& s) { s.write_chunk_bytes = 7; },
                "test fault schedules require --enable-failpoints"),
        cluster("accepted_delay_without_failpoints", [](NodeSettings& s) { s.accepted_delay_ms = 100; },
                "test fault schedules require --enable-failpoints"),
        cluster("flush_delay_without_failpoints", [](NodeSettings& s) { s.log_flush_delay_ms = 5; },
                "test fault schedules require --enable-failpoints"),
        cluster("insecure_without_failpoints",
                [](NodeSettings& s) {
                    // The helper turns failpoints on, so they must be switched off after it
                    // returns; in the reverse order the helper would undo the change.
                    use_insecure_test_tcp(s);
                    s.failpoints_enabled = false;
                },
                "insecure test TCP requires --enable-failpoints"),
        cluster("psk_and_insecure",
                [](NodeSettings& s) {
                    // Setting dev_psk after the helper puts both transport modes on at once.
                    use_insecure_test_tcp(s);
                    s.dev_psk = true;
                },
                "choose either development PSK or insecure test TCP, not both"),
        cluster("insecure_on_named_host",
                [](NodeSettings& s) {
                    use_insecure_test_tcp(s);
                    s.listen_host = "localhost";
                },
                "insecure test TCP is loopback-only; use 127.0.0.1 or ::1"),
        cluster("insecure_on_network_address",
                [](NodeSettings& s) {
                    use_insecure_test_tcp(s);
                    // A wildcard address is not loopback, so it gets the same loopback-only
                    // detail.
                    s.listen_host = "0.0.0.0";
                },
                "insecure test TCP is loopback-only; use 127.0.0.1 or ::1"),
        cluster("insecure_on_unix_socket",
                [](NodeSettings& s) {
                    use_insecure_test_tcp(s);
                    // A socket path in insecure mode is reported under the loopback-only detail,
                    // not a separate socket message.
                    s.unix_socket_path = "/tmp/qv-node.sock";
                },
                "insecure test TCP is loopback-only; use 127.0.0.1 or ::1"),
        cluster("insecure_with_remote_peer",
                [](NodeSettings& s) {
                    use_insecure_test_tcp(s);
                    // Member 2 is the base's ::1 peer; one remote peer is enough to refuse
                    // insecure mode. The short-secret row below uses 31 bytes, one short of the 32
                    // minimum.
                    s.members[2].host = "192.168.1.5";
                },
                "insecure test TCP accepts only loopback peer addresses"),
        cluster("short_secret", [](NodeSettings& s) { s.transport_secret = NodeSecret(std::vector<uint8_t>(31, 1)); },
                "transport secret must contain at least 32 bytes"),
        cluster("psk_without_secret", [](NodeSettings& s) { s.transport_secret = NodeSecret(); },
                "--dev-psk requires --auth-file"),
        cluster("psk_with_tls",
                [](NodeSettings& s) {
                    // TLS alongside dev PSK; the PSK rows that follow cover a host name, another
                    // 127.x spelling, a socket path and a remote peer.
                    s.tls_enabled = true;
                    s.tls_key_path = keys().readable_key;  // never read: the PSK row refuses first
                },
                "--dev-psk is PSK-only; omit it when mTLS is configured"),
        cluster("psk_on_named_host", [](NodeSettings& s) { s.listen_host = "localhost"; },
                "--dev-psk is loopback-only; use 127.0.0.1 or ::1"),
        cluster("psk_on_other_loopback_spelling", [](NodeSettings& s) { s.listen_host = "127.0.0.2"; },
                "--dev-psk is loopback-only; use 127.0.0.1 or ::1"),
        cluster("psk_on_unix_socket", [](NodeSettings& s) { s.unix_socket_path = "/tmp/qv-node.sock"; },
                "--dev-psk is loopback-only; use 127.0.0.1 or ::1"),
        cluster("psk_with_remote_peer", [](NodeSettings& s) { s.members[1].host = "10.1.2.3"; },
                "--dev-psk accepts only loopback peer addresses"),
        failure("tls_key_readable_by_others",
                [](NodeSettings& s) {
                    // A key with the right contents but group and world read bits is refused as
                    // UnsafePrivateFile with status Failed.
                    use_tls(s);
                    s.tls_key_path = keys().readable_key;
                },
                "unsafe TLS private key", "UnsafePrivateFile", tls_key_hint),
        failure("tls_key_symlink",
                [](NodeSettings& s) {
                    // A symlink to a good key is still refused, because the rule asks for a
                    // non-symlink regular file.
                    use_tls(s);
                    s.tls_key_path = keys().linked_key;
                },
                "unsafe TLS private key", "UnsafePrivateFile", tls_key_hint),
        failure("tls_key_missing",
                [](NodeSettings& s) {
                    // A missing key keeps the unsafe-key title and hint; only the detail changes
                    // to FileNotFound.
                    use_tls(s);
                    s.tls_key_path = keys().missing_key;
                },
                "unsafe TLS private key", "FileNotFound", tls_key_hint),
        cluster("enrollment_without_tls",
                [](NodeSettings& s) { s.enrollment_ca_key_path = keys().ca_key; },
                "enrollment requires a TLS TCP listener"),
        cluster("enrollment_on_unix_socket",
                [](NodeSettings& s) {
                    // TLS is on here, yet a Unix socket still fails the enrollment rule, which
                    // needs a TCP listener. The row above fails it from plain dev-PSK settings.
                    use_tls(s);
                    s.unix_socket_path = "/tmp/qv-node.sock";
                    s.enrollment_ca_key_path = keys().ca_key;
                },
                "enrollment requires a TLS TCP listener"),
        failure("enrollment_key_readable_by_others",
                [](NodeSettings& s) {
                    // The enrollment CA key gets the same file-safety check as the TLS key, with
                    // its own title and hint.
                    use_tls(s);
                    s.enrollment_ca_key_path = keys().readable_key;
                },
                "unsafe enrollment CA private key", "UnsafePrivateFile", ca_key_hint),
        failure("enrollment_key_of_another_ca",
                [](NodeSettings& s) {
                    // This key is a fixture key like the good CA key, but it does not match
                    // --tls-ca. The refusal comes from building the issuer (TlsCredentials), with
                    // status Failed.
                    use_tls(s);
                    s.enrollment_ca_key_path = keys().foreign_ca_key;
                },
                "enrollment issuer failed", "TlsCredentials",
                "Use the private key matching --tls-ca, or omit --enrollment-ca-key on nodes that do not issue "
                "tokens."),
        cluster("unix_socket_with_peers",
                [](NodeSettings& s) {
                    // The base members are still present, so a socket listener with peers is
                    // refused. use_unix_socket avoids this by clearing them. The next row, with
                    // PSK off and no TLS, fails as "mutual TLS required" even with a secret.
                    s.dev_psk = false;
                    s.unix_socket_path = "/tmp/qv-node.sock";
                },
                "a unix socket serves one local node; peers require TCP"),
        failure("plain_tcp_with_secret_only", [](NodeSettings& s) { s.dev_psk = false; }, "mutual TLS required",
                "Every production TCP listener requires a node certificate from the cluster CA. A PSK alone does "
                "not provide confidentiality or a unique node identity.",
                "Provide --tls-cert/--tls-key/--tls-ca. For a local tutorial, pair an owner-only --auth-file with "
                "--dev-psk, or serve one local node through --listen unix:<path>."),
        cluster("member_id_zero", [](NodeSettings& s) { s.members[1].node_id = 0; }, "node IDs must be non-zero"),
        cluster("this_node_twice", [](NodeSettings& s) { s.members[2].node_id = 1; },
                "node ID appears more than once"),
        cluster("ten_data_voters", [](NodeSettings& s) { s.members = data_voters(10); },
                "too many Paxos voters (maximum is 9)"),
        cluster("this_node_absent", [](NodeSettings& s) { s.node_id = 4; },
                "this node is absent from --node registry"),
        cluster("no_voter",
                [](NodeSettings& s) {
                    // With every member on Standby there is no voter at all; the rows above cover
                    // a zero ID and a duplicate of this node's ID.
                    for (NodeMember& m : s.members) m.role = NodeRole::Standby;
                },
                "at least one Paxos voter is required"),
        cluster("witnesses_only",
                [](NodeSettings& s) {
                    // Witnesses satisfy the voter count, so this reaches the later rule that some
                    // data voter must be able to campaign.
                    s.members[0].role = NodeRole::Standby;
                    s.members[1].role = s.members[2].role = NodeRole::Witness;
                },
                "at least one data voter must be able to campaign"),
        cluster("this_node_gateway", [](NodeSettings& s) { s.members[0].role = NodeRole::Gateway; },
                "gateway nodes use the gateway command"),
        cluster("thirty_seven_members",
                [](NodeSettings& s) {
                    // 9 voters plus 28 standbys make 37 members and fail the registry bound.
                    // nine_voters_and_a_standby (10 members) passes, so the bound lies between 10
                    // and 36 members.
                    s.members = data_voters(9);
                    for (uint32_t id = 10; id <= 37; ++id) {
                        s.members.push_back({"127.0.0.1", id, static_cast<uint16_t>(7000 + id), NodeRole::Standby});
                    }
                },
                "node registry exceeds the registry bound"),
        cluster("peer_endpoint_too_long",
                [](NodeSettings& s) {
                    // TLS is on so the remote-host rules of PSK mode do not refuse first; the
                    // 60-character host makes the peer endpoint 60 h's plus ":7002".
                    use_tls(s);
                    s.members[1].host = std::string(60, 'h');
                },
                "peer endpoint is too long"),
        cluster("peer_endpoint_with_space",
                [](NodeSettings& s) {
                    // The space makes the endpoint invalid rather than too long.
                    use_tls(s);
                    s.members[1].host = "bad host";
                },
                "peer endpoint is invalid"),
        cluster("listen_endpoint_too_long",
                [](NodeSettings& s) {
                    // With no members the listen endpoint is checked on its own. TLS lets a
                    // non-loopback name through to the length rule.
                    use_tls(s);
                    s.members.clear();
                    s.listen_host = std::string(63, 'h');
                },
                "listen endpoint is too long"),
        cluster("listen_endpoint_empty_node_id",
                [](NodeSettings& s) {
                    // Without members the node becomes a single voter at its listen endpoint. A
                    // zero ID therefore shows up as an invalid listen endpoint, not as the
                    // member-ID rule.
                    s.members.clear();
                    s.node_id = 0;
                },
                "listen endpoint is invalid"),
        cluster("unix_path_with_space",
                [](NodeSettings& s) {
                    // A space in the socket path is refused the same way as a bad TCP listen
                    // endpoint.
                    use_unix_socket(s);
                    s.unix_socket_path = s.listen_host = "/tmp/my node.sock";
                },
                "listen endpoint is invalid"),
    };
    return cases;
}

// Parameterized over the rows above; two tests below run every row.
class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Starts from the base settings, applies the row and compares all four fields, so wording changes
// in the checks fail here.
TEST_P(RefusalTest, GivesItsDiagnosticAndStatus) {
    const RefusalCase& c = GetParam();
    NodeSettings s = base_settings();
    c.setup(s);
    // On refusal the error carries both the operator diagnostic and the start status.
    auto checked = check_node_config(s);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().diagnostic.title, c.title);
    EXPECT_EQ(checked.error().diagnostic.detail, c.detail);
    EXPECT_EQ(checked.error().diagnostic.hint, c.hint);
    EXPECT_EQ(checked.error().status, c.status);
}

// The node thread's path: the diagnostic goes to the writer, the status to the
// outcome, no error name to the host, and the data directory stays as it was.
TEST_P(RefusalTest, LeavesTheDataDirectoryUntouched) {
    // Creates a real data directory with the engine, fingerprints it, then runs the row through
    // validate_node_config.
    const RefusalCase& c = GetParam();
    test::TempDir root;
    const std::string dir = root / "data";
    {
        // Scoped so the engine is closed before the fingerprint is taken.
        EngineOptions o;
        o.directory = dir;
        o.node_id = 1;
        o.storage_ceiling = kStandaloneStorageCeiling;
        auto engine = engine_open(platform::posix_fs(), o);
        ASSERT_TRUE(engine.has_value()) << error_name(engine.error());
        engine_close(std::move(*engine));
    }
    const auto before = test::tree_fingerprint(dir);
    // A non-empty fingerprint shows the engine wrote files, so an unchanged fingerprint later
    // means something.
    ASSERT_FALSE(before.empty());

    // NodeConfig ties its settings to its outcome, so any error name copied through the settings
    // would show in the outcome checked below.
    NodeConfig config;
    test::fill_dev_psk_settings(config.settings);
    config.settings.data_dir = dir;
    c.setup(config.settings);
    test::MemorySink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    // This path returns only the status; the diagnostic goes to the writer.
    auto checked = validate_node_config(config.settings, writer);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.status);
    // Non-empty sink bytes show the diagnostic left the writer's buffer instead of staying
    // unflushed.
    EXPECT_FALSE(sink.bytes.empty());
    EXPECT_EQ(node_failure_message(config.outcome), "");
    EXPECT_EQ(test::tree_fingerprint(dir), before);
}

// Row names become gtest test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(NodeChecks, RefusalTest, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return info.param.name; });

// Expected result of a passing row: this node's role, voter IDs in ascending order, and registry
// endpoints in member order.
struct PassCase {
    std::string name;
    std::function<void(NodeSettings&)> setup;
    NodeRole role;
    std::vector<uint32_t> voters;
    std::vector<std::string> endpoints;
};

// Each row must pass check_node_config from the base settings; the test prints the first refusal's
// title and detail when one does not.
std::vector<PassCase> pass_cases() {
    // The base members' endpoints; an IPv6 host is written without brackets before the port.
    const std::vector<std::string> three = {"127.0.0.1:7001", "127.0.0.1:7002", "::1:7003"};
    return {
        {"dev_psk_three_voters", [](NodeSettings&) {}, NodeRole::DataVoter, {1, 2, 3}, three},
        {"mmap_at_limit", [](NodeSettings& s) { s.mmap_size = 1073741824; }, NodeRole::DataVoter, {1, 2, 3}, three},
        {"knobs_with_failpoints",
         [](NodeSettings& s) {
             // Every fault knob set at once, each of which was refused alone above, passes once
             // failpoints are enabled.
             s.failpoints_enabled = true;
             s.reorder = true;
             s.drop_every_n = 3;
             s.duplicate_every_n = 4;
             s.write_chunk_bytes = 5;
             s.accepted_delay_ms = 100;
             s.log_flush_delay_ms = 1;
         },
         NodeRole::DataVoter, {1, 2, 3}, three},
        // Insecure test TCP needs neither TLS nor a secret.
        {"insecure_test_tcp_on_loopback",
         [](NodeSettings& s) {
             // Clears the secret and listens on ::1, showing that insecure mode needs no secret
             // and accepts both loopback texts.
             use_insecure_test_tcp(s);
             s.transport_secret = NodeSecret();
             s.listen_host = "::1";
         },
         NodeRole::DataVoter, {1, 2, 3}, three},
        {"tls_with_remote_peers", use_tls, NodeRole::DataVoter, {1, 2, 3},
         {"10.0.0.1:7001", "10.0.0.1:7002", "::1:7003"}},
        {"tls_enrollment_issuer",
         [](NodeSettings& s) {
             // The CA key that matches --tls-ca passes, unlike the foreign CA key in the refusal
             // rows.
             use_tls(s);
             s.enrollment_ca_key_path = keys().ca_key;
         },
         NodeRole::DataVoter, {1, 2, 3}, {"10.0.0.1:7001", "10.0.0.1:7002", "::1:7003"}},
        // Voters come out sorted; this node takes the role of its own entry.
        {"unsorted_mixed_roles",
         [](NodeSettings& s) {
             // Node 5's own entry is ReadReplica, so that becomes the role. Voters are {2, 9}: the
             // DataVoter and the Witness, sorted. The ReadReplica and Gateway entries are left
             // out, and a Gateway peer is allowed.
             s.node_id = 5;
             s.members = {{"127.0.0.1", 9, 9009, NodeRole::Witness},
                          {"127.0.0.1", 5, 9005, NodeRole::ReadReplica},
                          {"127.0.0.1", 2, 9002, NodeRole::DataVoter},
                          {"127.0.0.1", 7, 9007, NodeRole::Gateway}};
         },
         NodeRole::ReadReplica, {2, 9},
         {"127.0.0.1:9009", "127.0.0.1:9005", "127.0.0.1:9002", "127.0.0.1:9007"}},
        {"nine_voters_and_a_standby",
         [](NodeSettings& s) {
             // Exactly nine voters is the maximum; adding a tenth member as Standby keeps the
             // count at nine.
             s.members = data_voters(9);
             s.members.push_back({"127.0.0.1", 10, 7010, NodeRole::Standby});
         },
         NodeRole::DataVoter, {1, 2, 3, 4, 5, 6, 7, 8, 9},
         {"127.0.0.1:7001", "127.0.0.1:7002", "127.0.0.1:7003", "127.0.0.1:7004", "127.0.0.1:7005",
          "127.0.0.1:7006", "127.0.0.1:7007", "127.0.0.1:7008", "127.0.0.1:7009", "127.0.0.1:7010"}},
        // No member list: a single voter at its own listen endpoint.
        {"single_node_without_members",
         [](NodeSettings& s) {
             s.members.clear();
             s.node_id = 4;
         },
         NodeRole::DataVoter, {4}, {"127.0.0.1:7001"}},
        // One local node on an owner-only Unix socket, with or without its
        // own member entry and with or without a secret.
        {"unix_socket_single_node",
         [](NodeSettings& s) {
             // A socket node passes with no secret at all.
             use_unix_socket(s);
             s.transport_secret = NodeSecret();
         },
         NodeRole::DataVoter, {1}, {"/tmp/qv-node.sock:0"}},
        {"unix_socket_own_member_entry",
         [](NodeSettings& s) {
             // The node's own entry names the socket path with port 0, which matches the listen
             // endpoint and is accepted.
             use_unix_socket(s);
             s.members = {{s.unix_socket_path, 1, 0, NodeRole::DataVoter}};
         },
         NodeRole::DataVoter, {1}, {"/tmp/qv-node.sock:0"}},
    };
}

class PassTest : public ::testing::TestWithParam<PassCase> {};

// Checks role, voters and endpoints, then IDs and roles by index against the settings' members.
TEST_P(PassTest, YieldsRoleVotersAndFirstRegistry) {
    const PassCase& c = GetParam();
    NodeSettings s = base_settings();
    c.setup(s);
    auto checked = check_node_config(s);
    ASSERT_TRUE(checked.has_value()) << checked.error().diagnostic.title << ": "
                                     << checked.error().diagnostic.detail;
    EXPECT_EQ(checked->role, c.role);
    EXPECT_EQ(checked->voter_ids, c.voters);
    std::vector<std::string> endpoints;
    // The endpoint is a view, so it is copied into a string for comparison.
    for (const RegistryMember& m : checked->registry_members) endpoints.emplace_back(m.endpoint.view());
    EXPECT_EQ(endpoints, c.endpoints);
    // Loops over the setup's members. For rows that cleared them it runs zero times, and only the
    // endpoint list above checks the registry that was built.
    for (size_t i = 0; i < s.members.size(); ++i) {
        EXPECT_EQ(checked->registry_members[i].node_id, s.members[i].node_id);
        EXPECT_EQ(checked->registry_members[i].role, s.members[i].role);
    }
}

INSTANTIATE_TEST_SUITE_P(NodeChecks, PassTest, ::testing::ValuesIn(pass_cases()),
                         [](const auto& info) { return info.param.name; });

// Only the exact texts are loopback. Other spellings of the same address, a leading space, the
// empty string and host names are all refused.
TEST(LoopbackHost, OnlyTheTwoLiteralTexts) {
    EXPECT_TRUE(is_loopback_host("127.0.0.1"));
    EXPECT_TRUE(is_loopback_host("::1"));
    for (const char* host : {"localhost", "127.0.0.2", "127.1", "0:0:0:0:0:0:0:1", "::0001", " 127.0.0.1", ""}) {
        EXPECT_FALSE(is_loopback_host(host)) << host;
    }
}

}  // namespace
}  // namespace qv
