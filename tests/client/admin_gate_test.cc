// Over mutual TLS, "stop" and "expire-sessions" are for administrators on
// the node's allow-list: any other certificate of the cluster's CA (an
// application's, a node's, an administrator left off the list) is refused and
// changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/server/request_loop.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/dial.h"

namespace qv::test {
namespace {

// Runs one node over mutual TLS whose admin allow-list holds the single name "ops". Each request
// is sent on its own connection with the certificate the test names.
class AdminGate : public ::testing::Test {
protected:
    // Starts the node, waits for its port, then waits until a status request made with the "admin"
    // certificate reports the leader role. Each failed assertion prints the node's diagnostics.
    void SetUp() override {
        const TlsFixtures& tls = tls_fixtures();
        NodeSettings& s = node_.config.settings;
        // Node id 1 on a free loopback port. The lines that follow replace plain test TCP with
        // TLS, using node1's certificate and the cluster's CA.
        set_test_node_settings(s, 1, unused_loopback_port());
        s.insecure_test_tcp = false;
        s.tls_enabled = true;
        s.tls_cert_path = tls.crt("node1");
        s.tls_key_path = tls.key("node1");
        s.tls_ca_path = tls.ca;
        s.admin_allow_list = {"ops"};
        // Wires in the client request server, so the node answers client JSON on its listening
        // port.
        s.client_server = serve_client_connection;
        node_.start();
        ASSERT_TRUE(node_.wait_listening()) << node_.diagnostics();
        // A failed exchange gives empty text, where the search finds nothing, so the wait simply
        // tries again.
        ASSERT_TRUE(wait_until([&] { return ask("admin", R"({"op":"status"})").find(R"("role":"leader")") !=
                                            std::string::npos; }))
            << node_.diagnostics();
    }

    // One request over a fresh connection with certificate `cert`; the
    // answer, or an empty text when the exchange failed.
    std::string ask(const std::string& cert, const std::string& request) {
        const TlsFixtures& tls = tls_fixtures();
        // A client context is built on each call from the named certificate and the shared CA. If
        // that fails, the answer is empty text.
        auto context = tls_client_context(TlsFiles{tls.crt(cert), tls.key(cert), tls.ca});
        if (!context) return {};
        DialTarget target;
        target.host = "127.0.0.1";
        target.port = node_.config.settings.listen_port;
        ConnectOptions options;
        options.connect_timeout_ms = 5'000;
        options.tls = &*context;
        // The connection holds a pointer into `context`, which stays alive until this function
        // returns. The connect timeout is 5 seconds.
        auto connection = connect_endpoint(target, options, nullptr, std::nullopt);
        if (!connection) return {};
        // The deadline is 30 seconds from now: 30'000'000'000 nanoseconds on the monotonic clock.
        auto answer = exchange_request(**connection, request, platform::monotonic_ns() + 30'000'000'000ull);
        return answer ? *answer : std::string();
    }

    RunningNode node_;
};

TEST_F(AdminGate, OthersAreRefusedAndAnAllowedAdministratorIsServed) {
    // Opens two sessions with the application certificate. Later, s1 proves that sessions survived
    // the refused requests, and s2 leaves one more session to expire.
    const std::string s1 = ask("app", R"({"op":"session"})");
    const std::string s2 = ask("app", R"({"op":"session"})");
    ASSERT_TRUE(answer_ok(s1)) << s1;
    ASSERT_TRUE(answer_ok(s2)) << s2;
    const std::optional<uint64_t> session = answer_number(s1, "session_id");
    ASSERT_TRUE(session) << s1;
    ASSERT_TRUE(answer_number(s2, "session_id")) << s2;

    // Two refusals are told apart: a certificate that is not an administrator's, and an
    // administrator whose name is not on the allow-list.
    const std::string not_admin =
        R"({"ok":false,"error":"unauthorized","message":"this operation requires a qavel-admin certificate"})";
    const std::string not_listed =
        R"({"ok":false,"error":"unauthorized","message":"administrator is not in this server's allow-list"})";
    struct Case {
        const char* cert;
        const char* what;
        // A reference to one of the two texts above, which outlive the array.
        const std::string& answer;
    };
    const Case cases[] = {
        {"app", "an application's certificate", not_admin},
        {"node2", "a node certificate", not_admin},
        {"cn63", "an administrator's name too long", not_admin},
        {"auditor", "an administrator off the allow-list", not_listed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Had `retain` 0 been served, the sessions would have expired. Had `stop` been served, the
        // node would have stopped. The checks after the loop show that neither happened.
        EXPECT_EQ(ask(c.cert, R"({"op":"expire-sessions","retain":0})"), c.answer);
        EXPECT_EQ(ask(c.cert, R"({"op":"stop"})"), c.answer);
    }
    // Nothing changed: the node serves, and the first session still takes
    // its first write.
    EXPECT_NE(ask("app", R"({"op":"status"})").find(R"("health":"healthy")"), std::string::npos);
    // Sequence 1 is the session's first write. It succeeds only if the session is still known.
    const std::string write = ask("app", R"sql({"op":"exec","sql":"create table t(x)","session":)sql" +
                                             std::to_string(*session) + R"(,"sequence":1})");
    EXPECT_TRUE(answer_ok(write)) << write;

    // The listed administrator is served, and at least one of the two opened sessions expires.
    const std::string expired = ask("admin", R"({"op":"expire-sessions","retain":0})");
    ASSERT_TRUE(answer_ok(expired)) << expired;
    EXPECT_GE(answer_number(expired, "expired").value_or(0), 1u) << expired;
    // The answer to stop is exactly `{"ok":true}`, and the node then finishes and reports Stopped.
    EXPECT_EQ(ask("admin", R"({"op":"stop"})"), R"({"ok":true})");
    ASSERT_TRUE(node_.wait_done());
    EXPECT_EQ(node_.status(), NodeStartStatus::Stopped);
}

}  // namespace
}  // namespace qv::test
