// Operator diagnostics of a node's start-up and end, and the status each
// refusal gives the host.
//
// A diagnostic is written as
//   "-- TITLE --\n\n<detail>\n\nHint: <hint>\n"
// with the title's ASCII letters upper-cased. A node hosted in-process writes
// to a sink that counts and discards, so its host learns only the status and,
// for some failures, an error name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "node/config/node_config.h"
#include "transport/buffered_io.h"
#include "transport/byte_stream.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kDiagnosticBufferBytes = 1024;

// The diagnostic writer's sink of a hosted node: keeps nothing, counts bytes.
class DiagnosticSink final : public ByteSink {
public:
    Status write_all(std::span<const uint8_t> data) override {
        bytes_written_ += data.size();
        return ok();
    }
    uint64_t bytes_written() const { return bytes_written_; }

private:
    uint64_t bytes_written_ = 0;
};

struct OperatorDiagnostic {
    std::string title;
    std::string detail;
    std::string hint;
};

// A start that cannot go on: what the operator reads and what the host gets.
struct StartRefusal {
    OperatorDiagnostic diagnostic;
    NodeStartStatus status = NodeStartStatus::Failed;
};

// The writer's error, if any; the caller flushes.
Status write_operator_diagnostic(BufferedWriter& writer, const OperatorDiagnostic& diagnostic);

// Writes and flushes the diagnostic. The refusal's status, unless writing or
// flushing fails: then Failed, with the write error's name handed to the host
// (when its buffer is still empty).
NodeStartStatus report_start_refusal(BufferedWriter& writer, const StartRefusal& refusal,
                                     const NodeSettings& settings);

// The cluster-configuration refusal shared by most checks (status 2).
StartRefusal invalid_cluster_config(std::string_view detail);

// The hint of a failed engine open.
std::string_view open_failure_hint(Error error);

// Later start-up steps and the end of a run. None of them stores an error
// name: the caller of node_failed_refusal stored it when the error was
// recorded, and the gateway stores its listen error before reporting.
StartRefusal engine_open_refusal(Error error);
StartRefusal transport_config_refusal(Error error);
StartRefusal revocation_file_refusal(Error error);
StartRefusal tls_identity_refusal(Error error);
StartRefusal listen_address_refusal(std::string_view listen_host);
StartRefusal listen_refusal(Error error);
StartRefusal node_failed_refusal(Error error);
StartRefusal gateway_listen_refusal(Error error);

}  // namespace qv
