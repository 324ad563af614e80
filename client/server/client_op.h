// ClientOp: the operation a request names in "op", compared byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

enum class ClientOp : uint8_t {
    Unknown,  // any other name, the empty string included
    Status,
    Members,
    Leader,
    Exec,
    Query,
    Search,
    Session,
    Wait,
    Anchor,
    EnableSearchFeature,
    Integrity,
    Hash,
    ExpireSessions,
    IssueEnrollmentToken,
    Membership,
    ReplaceVoter,
    Failpoint,
    TestVoteDelay,
    Stop,
    Backup,
};

ClientOp client_op_from_name(std::string_view name);
// The op's name on the wire; "" for Unknown.
std::string_view client_op_name(ClientOp op);

}  // namespace qv
