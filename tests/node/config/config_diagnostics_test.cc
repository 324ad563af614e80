// Operator diagnostics: their exact bytes, the status rule when the writer
// fails, the later start-up steps, the open hints and the gateway checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "node/config/config_checks.h"
#include "node/config/config_diagnostics.h"
#include "tests/transport/test_support.h"

namespace qv {
namespace {

// Copies the captured bytes so whole-output comparisons can be made.
std::string text_of(const test::MemorySink& sink) { return std::string(sink.bytes.begin(), sink.bytes.end()); }

// The output layout is "-- TITLE --", a blank line, the detail, a blank line, then "Hint: " and
// the hint.
TEST(OperatorDiagnostic, WritesTitleUpperCasedDetailAndHint) {
    test::MemorySink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    // Only ASCII a..z change case; other bytes pass as they are.
    ASSERT_TRUE(write_operator_diagnostic(writer, {"tls identity-failed \xc3\xa9 x9", "Detail.", "Do this."}));
    // The writer buffers, so the sink stays empty until this flush.
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(text_of(sink), "-- TLS IDENTITY-FAILED \xc3\xa9 X9 --\n\nDetail.\n\nHint: Do this.\n");
}

// A sink that refuses every write, as a closed diagnostic stream would.
class BrokenSink final : public ByteSink {
public:
    // Fails every write with WriteFailed, which drives the status rule in the tests below.
    Status write_all(std::span<const uint8_t>) override { return fail(Error::WriteFailed); }
};

// The returned status is the row's own while the write succeeds, and no error name is stored in
// the outcome.
TEST(OperatorDiagnostic, ReportReturnsTheRowStatusAndStoresNoName) {
    NodeConfig config;
    // Counts the bytes it receives, so the expected total is the two formatted diagnostics added
    // together.
    DiagnosticSink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    // invalid_cluster_config rows carry InvalidConfiguration; listen_refusal rows carry Failed.
    EXPECT_EQ(report_start_refusal(writer, invalid_cluster_config("node IDs must be non-zero"), config.settings),
              NodeStartStatus::InvalidConfiguration);
    EXPECT_EQ(report_start_refusal(writer, listen_refusal(Error::AddressInUse), config.settings),
              NodeStartStatus::Failed);
    // Flushed, so the hosted sink counted every byte.
    EXPECT_EQ(sink.bytes_written(),
              std::string("-- INVALID CLUSTER CONFIGURATION --\n\nnode IDs must be non-zero\n\nHint: Give every "
                          "node the same role registry and a unique non-zero ID.\n")
                      .size() +
                  std::string("-- LISTEN FAILED --\n\nAddressInUse\n\nHint: Check address ownership, port "
                              "availability, and permissions.\n")
                      .size());
    EXPECT_EQ(node_failure_message(config.outcome), "");
}

// When the diagnostic cannot be written, even an InvalidConfiguration row returns Failed, and the
// write error's name is stored as the failure.
TEST(OperatorDiagnostic, AFailedWriteGivesStatus4WithTheWriteError) {
    NodeConfig config;
    BrokenSink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    EXPECT_EQ(report_start_refusal(writer, invalid_cluster_config("x"), config.settings), NodeStartStatus::Failed);
    EXPECT_EQ(node_failure_message(config.outcome), "WriteFailed");
}

// First error wins: the name copied earlier stays, and the write failure does not overwrite it.
TEST(OperatorDiagnostic, AFailedWriteKeepsAnEarlierName) {
    NodeConfig config;
    copy_error_name(config.settings, Error::TrimRegression);
    BrokenSink sink;
    BufferedWriter writer(sink, kDiagnosticBufferBytes);
    EXPECT_EQ(report_start_refusal(writer, node_failed_refusal(Error::TrimRegression), config.settings),
              NodeStartStatus::Failed);
    EXPECT_EQ(node_failure_message(config.outcome), "TrimRegression");
}

// A refusal built by one of the start-step constructors, with the exact fields it must hold.
struct StepCase {
    std::string name;
    StartRefusal refusal;
    std::string title;
    std::string detail;
    std::string hint;
    NodeStartStatus status;
};

// Rows are checked on the built refusal alone; nothing is written.
std::vector<StepCase> step_cases() {
    const std::string tls_hint =
        "Check that --tls-cert, --tls-key, and --tls-ca name readable PEM files and that the key matches the "
        "certificate.";
    const std::string listen_hint = "Check address ownership, port availability, and permissions.";
    const std::string failed_hint =
        "Read this node's log for the first failure; restart after the durable files are repaired.";
    // Every step is Failed except listen_address_refusal, which takes free text as its detail and
    // is InvalidConfiguration.
    constexpr auto failed = NodeStartStatus::Failed;
    // The detail is the error name. The hint can depend on the error: engine_open and node_failed
    // use a specific hint for JoinDescriptorRequired and TrimRegression and a general one
    // otherwise. Gateway listen reuses the listen hint.
    return {
        {"engine_open", engine_open_refusal(Error::CorruptRegistry), "node open failed", "CorruptRegistry",
         "Check the role-pinned identity and durable files before retrying.", failed},
        {"engine_open_join", engine_open_refusal(Error::JoinDescriptorRequired), "node open failed",
         "JoinDescriptorRequired",
         "This fresh voter belongs to a later configuration but has no JOIN descriptor. Re-enroll it from the "
         "decided replacement; do not copy or synthesize membership files (QEP 0008).",
         failed},
        {"transport_config", transport_config_refusal(Error::InvalidEndpoint), "member registry invalid",
         "InvalidEndpoint", "Check the decided registry endpoints before retrying.", failed},
        {"revocation", revocation_file_refusal(Error::StreamTooLong), "revocation file invalid", "StreamTooLong",
         "Use one configured non-zero node ID per line; comments start with #.", failed},
        {"tls_identity", tls_identity_refusal(Error::TlsCredentials), "tls identity failed", "TlsCredentials",
         tls_hint, failed},
        {"listen_address", listen_address_refusal("not an address"), "invalid listen address", "not an address",
         "Use a numeric loopback or network address and a valid port.", NodeStartStatus::InvalidConfiguration},
        {"listen", listen_refusal(Error::AddressInUse), "listen failed", "AddressInUse", listen_hint, failed},
        {"node_failed", node_failed_refusal(Error::StorageFailed), "node failed", "StorageFailed", failed_hint,
         failed},
        {"node_failed_trim", node_failed_refusal(Error::TrimRegression), "node failed", "TrimRegression",
         "Inspect the TRIM file and the journal trim anchors; a diverged history at one slot needs replacement "
         "(QEP 0008).",
         failed},
        {"gateway_listen", gateway_listen_refusal(Error::AccessDenied), "gateway listen failed", "AccessDenied",
         listen_hint, failed},
    };
}

class StepTest : public ::testing::TestWithParam<StepCase> {};

// Compares the four fields directly, so any change to a step's wording must be mirrored here.
TEST_P(StepTest, HasItsTitleDetailHintAndStatus) {
    const StepCase& c = GetParam();
    EXPECT_EQ(c.refusal.diagnostic.title, c.title);
    EXPECT_EQ(c.refusal.diagnostic.detail, c.detail);
    EXPECT_EQ(c.refusal.diagnostic.hint, c.hint);
    EXPECT_EQ(c.refusal.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(StartSteps, StepTest, ::testing::ValuesIn(step_cases()),
                         [](const auto& info) { return info.param.name; });

// The four unsupported-format errors share one hint, StateUnavailable and JoinRequiresDataVoter
// have their own, and StorageFailed gets the general open hint.
TEST(OpenFailureHint, ByErrorName) {
    const std::string version =
        "This data directory was written by qavelbase 0.6.x. 0.7.0 changed the journal, manifest, TRIM, and "
        "identity formats with no migration; stop every member, delete each member's data directory, and "
        "recreate the cluster together.";
    // The error name is attached so a failure shows which error got the wrong hint.
    for (Error e : {Error::UnsupportedSegmentVersion, Error::UnsupportedIdentityVersion,
                    Error::UnsupportedManifestVersion, Error::UnsupportedTrimVersion}) {
        EXPECT_EQ(open_failure_hint(e), version) << error_name(e);
    }
    EXPECT_EQ(open_failure_hint(Error::StateUnavailable),
              "The image or anchor no longer reaches retained history. v1 repairs a damaged voter by replacement: "
              "enroll a new node and replace this one (QEP 0008); the frozen conservative trim keeps every slot "
              "the successor needs.");
    EXPECT_EQ(open_failure_hint(Error::JoinRequiresDataVoter),
              "A JOIN descriptor is valid only for an enrolled replacement data-voter. Remove this data directory "
              "and enroll the decided replacement again with role data-voter (QEP 0008).");
    EXPECT_EQ(open_failure_hint(Error::StorageFailed),
              "Check the role-pinned identity and durable files before retrying.");
}

// Inputs to the gateway check; an empty detail means the case must pass.
struct GatewayCase {
    std::string name;
    size_t backends;
    uint64_t limit;
    std::string host;
    std::optional<std::string> detail;  // none: passes
};

class GatewayTest : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(GatewayTest, ChecksBackendsLimitAndAddress) {
    const GatewayCase& c = GetParam();
    // An empty optional means the gateway settings are accepted; the port is fixed at 7100 for
    // every case.
    std::optional<StartRefusal> refused = check_gateway_config(c.backends, c.limit, c.host, 7100);
    // Refused and expected-to-fail must agree before any field is read.
    ASSERT_EQ(refused.has_value(), c.detail.has_value());
    if (!refused) return;
    EXPECT_EQ(refused->diagnostic.title, "invalid gateway configuration");
    EXPECT_EQ(refused->diagnostic.detail, *c.detail);
    // All three gateway refusals share this hint, including the one about the listen address.
    EXPECT_EQ(refused->diagnostic.hint, "Configure at least one authenticated storage endpoint.");
    EXPECT_EQ(refused->status, NodeStartStatus::InvalidConfiguration);
}

// no_backend also has a zero limit and a bad host but reports backends, and zero_limit reports the
// limit before the bad host. The checks therefore run backends, then limit, then address, and a
// limit of 1 passes.
INSTANTIATE_TEST_SUITE_P(
    GatewayChecks, GatewayTest,
    ::testing::Values(GatewayCase{"passes", 2, 128, "127.0.0.1", std::nullopt},
                      GatewayCase{"passes_ipv6", 1, 1, "::1", std::nullopt},
                      GatewayCase{"no_backend", 0, 0, "bad", "at least one storage backend is required"},
                      GatewayCase{"zero_limit", 1, 0, "bad", "gateway connection limit must be non-zero"},
                      GatewayCase{"host_name", 1, 128, "localhost", "invalid gateway listen address"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv
