#include "client/server/admin_access.h"

#include <algorithm>

#include "client/server/answers.h"
#include "node/node_runtime.h"

namespace qv {

Result<bool> check_admin_access(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer) {
    if (!node.server_tls) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::PrivilegedUnavailable,
                                  "membership operations require mutual TLS"));
        return false;
    }
    if (identity.kind != ClientIdentityKind::administrator) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::Unauthorized,
                                  "membership operations require a qavel-admin certificate"));
        return false;
    }
    const std::vector<std::string>& allowed = node.settings.admin_allow_list;
    if (std::find(allowed.begin(), allowed.end(), identity.administrator_name()) == allowed.end()) {
        QV_TRY(write_error_answer(writer, ClientErrorCode::Unauthorized,
                                  "administrator is not in this server's allow-list"));
        return false;
    }
    return true;
}

}  // namespace qv
