/*
 * Decides whether a client may run administrator operations, writing an Unauthorized or
 * PrivilegedUnavailable error answer and returning false when it may not. check_admin_access needs
 * mutual TLS, while check_admin_over_tls lets every client through when the server has no TLS.
 */
#include "client/server/admin_access.h"

#include <algorithm>

#include "client/server/answers.h"
#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

Result<bool> check_allowed_admin(const NodeRuntime& node, const ClientIdentity& identity,
                                 std::string_view not_admin_message, AnswerWriter& writer) {
    // The kind is checked first, so administrator_name is read only for administrator identities.
    if (identity.kind != ClientIdentityKind::administrator) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::Unauthorized, not_admin_message));
        return false;
    }
    const std::vector<std::string>& allowed = node.settings.admin_allow_list;
    // Exact string match against the node's allow-list; an empty list refuses every administrator.
    if (std::find(allowed.begin(), allowed.end(), identity.administrator_name()) == allowed.end()) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::Unauthorized,
                                  "administrator is not in this server's allow-list"));
        return false;
    }
    return true;
}

}  // namespace

Result<bool> check_admin_access(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer) {
    if (!node.server_tls) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::PrivilegedUnavailable,
                                  "membership operations require mutual TLS"));
        return false;
    }
    return check_allowed_admin(node, identity, "membership operations require a qavel-admin certificate", writer);
}

Result<bool> check_admin_over_tls(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer) {
    // Without server TLS there is no certificate to check, so the operation is allowed.
    if (!node.server_tls) return true;
    return check_allowed_admin(node, identity, "this operation requires a qavel-admin certificate", writer);
}

}  // namespace qv
