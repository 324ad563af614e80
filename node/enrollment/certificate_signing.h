// Node certificates signed by the cluster CA for enrolling nodes.
//
// The issued certificate takes only the public key from the request. Its
// subject is built afresh as the single common name of the node, and none
// of the request's other subject entries or requested extensions reach it,
// so an enrolling node cannot ask for a CA certificate, another identity or
// extra names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

inline constexpr uint64_t kNodeCertificateLifetimeSeconds = 31536000;
inline constexpr size_t kMaxNodeCertificateBytes = 65536;

// InvalidCertificateRequest unless the text is a PEM certificate request with
// a public key that verifies its self-signature, whose subject has exactly
// one common name, no entry holding a NUL byte, and that common name is the
// node certificate name of `node_id`.
Status check_certificate_request(std::string_view csr_pem, uint32_t node_id);

// Signs a node certificate for the request with the CA key: version 3,
// serial `serial` (1 when 0), valid from a minute ago for 365 days, CA:FALSE,
// digital signature, server and client authentication; SHA-256, or no
// digest for an Ed25519 or Ed448 CA key. Returns the PEM text.
// The request's error as above; NameTooLong for a path that cannot be
// passed on; CertificateIssueFailed when the CA files cannot be read or do
// not belong together, or signing fails; OutOfMemory for a certificate
// larger than 65,536 bytes.
Result<std::string> issue_node_certificate(std::string_view csr_pem, uint32_t node_id,
                                           std::string_view ca_certificate_path,
                                           std::string_view ca_key_path, uint64_t serial);

}  // namespace qv
