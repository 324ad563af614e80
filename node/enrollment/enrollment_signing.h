// The issuer's side of one enrollment request, once the node has checked
// under its mutex that the requester is a configured, non-revoked peer:
// the request must name the Hello's node and database and this engine's
// database, its certificate request must be for that node, then the token
// is consumed, and only then is the certificate signed. A signing failure
// therefore leaves the token used; every earlier refusal leaves it usable.
#pragma once

#include <cstdint>
#include <string>

#include "engine/consensus/ids.h"
#include "node/enrollment/enrollment_frame_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

struct EnrollmentIssuer {
    platform::Fs* fs = nullptr;
    platform::Dir data_dir;     // the data directory the engine holds open
    uint32_t node_id = 0;       // this node
    DatabaseId database_id{};   // the engine's
    std::string ca_certificate_path;
    std::string ca_key_path;
};

// The signed certificate as PEM text. NodeIdMismatch or DatabaseMismatch
// when the request does not match the Hello or the engine; otherwise the
// error of check_certificate_request, consume_enrollment_token or
// issue_node_certificate. Every error is answered with the same refusal.
Result<std::string> sign_enrollment_request(const EnrollmentIssuer& issuer, const EnrollRequest& request,
                                            uint32_t hello_node_id, const DatabaseId& hello_database_id,
                                            uint64_t now_unix_seconds);

}  // namespace qv
