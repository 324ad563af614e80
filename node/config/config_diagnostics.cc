/*
 * Builds the operator diagnostics for each way a node's start or run can end, pairs each with the
 * status the host receives, and writes one to a buffered writer. The refusal builders only
 * assemble a title, a detail and a hint, and none of them writes anything. report_start_refusal is
 * the one step that writes and flushes. If writing fails, it turns the refusal into Failed and
 * stores the write error's name where the host reads it.
 */
#include "node/config/config_diagnostics.h"

#include <string>

namespace qv {

namespace {

// Shared by listen_refusal and gateway_listen_refusal, so both listen failures give the operator
// the same advice.
constexpr std::string_view kListenHint = "Check address ownership, port availability, and permissions.";

// Passes the characters to the writer as raw bytes, with no terminator and no encoding change, and
// returns the writer's own error.
Status write_text(BufferedWriter& writer, std::string_view text) {
    return writer.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Only the bytes 'a' to 'z' change, so digits, punctuation and the bytes of any non-ASCII
// character pass through untouched: "tls identity failed" becomes "TLS IDENTITY FAILED".
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The detail the operator reads is the error's name, not a sentence, and the status is always
// Failed rather than InvalidConfiguration.
StartRefusal failure(std::string_view title, Error error, std::string_view hint) {
    return {{std::string(title), std::string(error_name(error)), std::string(hint)},
            NodeStartStatus::Failed};
}

}  // namespace

// Each QV_TRY returns at the first failing write, so the pieces after it are never written.
// Nothing here flushes, which leaves the output in the writer's buffer until the caller does.
Status write_operator_diagnostic(BufferedWriter& writer, const OperatorDiagnostic& diagnostic) {
    QV_TRY(write_text(writer, "-- "));
    QV_TRY(write_text(writer, upper_ascii(diagnostic.title)));
    QV_TRY(write_text(writer, " --\n\n"));
    QV_TRY(write_text(writer, diagnostic.detail));
    QV_TRY(write_text(writer, "\n\nHint: "));
    QV_TRY(write_text(writer, diagnostic.hint));
    return write_text(writer, "\n");
}

NodeStartStatus report_start_refusal(BufferedWriter& writer, const StartRefusal& refusal,
                                     const NodeSettings& settings) {
    Status written = write_operator_diagnostic(writer, refusal.diagnostic);
    // The flush runs only after every piece was written. A failing flush's error takes the place
    // of the write's success.
    if (written) written = writer.flush();
    if (!written) {
        // The write error's name reaches the host only if no earlier fatal error filled the
        // buffer. The refusal's own status is dropped in favour of Failed.
        copy_error_name(settings, written.error());
        return NodeStartStatus::Failed;
    }
    return refusal.status;
}

// Unlike the failure-based refusals, the detail is the caller's own text and the status is
// InvalidConfiguration, which is 2.
StartRefusal invalid_cluster_config(std::string_view detail) {
    return {{"invalid cluster configuration", std::string(detail),
             "Give every node the same role registry and a unique non-zero ID."},
            NodeStartStatus::InvalidConfiguration};
}

// Any error not listed, including every error that is not an open error, falls to the default
// hint.
std::string_view open_failure_hint(Error error) {
    switch (error) {
        case Error::StateUnavailable:
            return "The image or anchor no longer reaches retained history. v1 repairs a damaged voter by "
                   "replacement: enroll a new node and replace this one (QEP 0008); the frozen conservative "
                   "trim keeps every slot the successor needs.";
        // The four format-version errors fall through to one shared hint, so they read the same to
        // the operator whichever file tripped the check.
        case Error::UnsupportedSegmentVersion:
        case Error::UnsupportedIdentityVersion:
        case Error::UnsupportedManifestVersion:
        case Error::UnsupportedTrimVersion:
            return "This data directory was written by qavelbase 0.6.x. 0.7.0 changed the journal, manifest, "
                   "TRIM, and identity formats with no migration; stop every member, delete each member's data "
                   "directory, and recreate the cluster together.";
        case Error::JoinRequiresDataVoter:
            return "A JOIN descriptor is valid only for an enrolled replacement data-voter. Remove this data "
                   "directory and enroll the decided replacement again with role data-voter (QEP 0008).";
        case Error::JoinDescriptorRequired:
            return "This fresh voter belongs to a later configuration but has no JOIN descriptor. Re-enroll it "
                   "from the decided replacement; do not copy or synthesize membership files (QEP 0008).";
        default:
            return "Check the role-pinned identity and durable files before retrying.";
    }
}

StartRefusal engine_open_refusal(Error error) {
    return failure("node open failed", error, open_failure_hint(error));
}

StartRefusal transport_config_refusal(Error error) {
    return failure("member registry invalid", error, "Check the decided registry endpoints before retrying.");
}

StartRefusal revocation_file_refusal(Error error) {
    return failure("revocation file invalid", error,
                   "Use one configured non-zero node ID per line; comments start with #.");
}

StartRefusal tls_identity_refusal(Error error) {
    return failure("tls identity failed", error,
                   "Check that --tls-cert, --tls-key, and --tls-ca name readable PEM files and that the key "
                   "matches the certificate.");
}

// The detail is the host text as given rather than an error name, and the status is
// InvalidConfiguration, whereas listen_refusal reports Failed.
StartRefusal listen_address_refusal(std::string_view listen_host) {
    return {{"invalid listen address", std::string(listen_host),
             "Use a numeric loopback or network address and a valid port."},
            NodeStartStatus::InvalidConfiguration};
}

StartRefusal listen_refusal(Error error) { return failure("listen failed", error, kListenHint); }

StartRefusal node_failed_refusal(Error error) {
    // Only TrimRegression gets a hint of its own; every other error that ends a run shares the
    // generic one.
    if (error == Error::TrimRegression) {
        return failure("node failed", error,
                       "Inspect the TRIM file and the journal trim anchors; a diverged history at one slot "
                       "needs replacement (QEP 0008).");
    }
    return failure("node failed", error,
                   "Read this node's log for the first failure; restart after the durable files are repaired.");
}

StartRefusal gateway_listen_refusal(Error error) { return failure("gateway listen failed", error, kListenHint); }

}  // namespace qv
