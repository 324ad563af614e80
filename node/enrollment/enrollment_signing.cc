/*
 * Checks one enrollment request against the Hello and the issuer, consumes its token, then signs
 * the certificate with a random serial.
 */
#include "node/enrollment/enrollment_signing.h"

#include "node/enrollment/certificate_signing.h"
#include "node/enrollment/enrollment_tokens.h"
#include "platform/random.h"

namespace qv {

Result<std::string> sign_enrollment_request(const EnrollmentIssuer& issuer, const EnrollRequest& request,
                                            uint32_t hello_node_id, const DatabaseId& hello_database_id,
                                            uint64_t now_unix_seconds) {
    if (request.node_id != hello_node_id) return fail(Error::NodeIdMismatch);
    if (request.database_id != hello_database_id || request.database_id != issuer.database_id)
        return fail(Error::DatabaseMismatch);
    // Run before consumption, so a certificate request for another name leaves the token unused.
    QV_TRY(check_certificate_request(request.csr_pem, request.node_id));
    QV_TRY(consume_enrollment_token(*issuer.fs, issuer.data_dir, request.token, request.node_id, issuer.node_id,
                                    issuer.database_id, now_unix_seconds));
    // Drawn after the token is consumed, so a failed draw still leaves the token used.
    QV_ASSIGN_OR_RETURN(uint64_t serial, platform::random_u64());
    return issue_node_certificate(request.csr_pem, request.node_id, issuer.ca_certificate_path,
                                  issuer.ca_key_path, serial);
}

}  // namespace qv
