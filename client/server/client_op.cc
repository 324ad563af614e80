/*
 * Maps op names to ClientOp values and back by a linear scan of one table, so adding an op takes
 * one new entry. Names compare by exact bytes.
 */
#include "client/server/client_op.h"

namespace qv {
namespace {

struct OpName {
    ClientOp op;
    std::string_view name;
};

// Each op but Unknown appears once. A name missing from the table reads as Unknown, and Unknown
// has no entry, so its name is "".
constexpr OpName kOpNames[] = {
    {ClientOp::Status, "status"},
    {ClientOp::Members, "members"},
    {ClientOp::Leader, "leader"},
    {ClientOp::Exec, "exec"},
    {ClientOp::Query, "query"},
    {ClientOp::Search, "search"},
    {ClientOp::Session, "session"},
    {ClientOp::Wait, "wait"},
    {ClientOp::Anchor, "anchor"},
    {ClientOp::EnableSearchFeature, "enable-search-feature"},
    {ClientOp::Integrity, "integrity"},
    {ClientOp::Hash, "hash"},
    {ClientOp::ExpireSessions, "expire-sessions"},
    {ClientOp::IssueEnrollmentToken, "issue-enrollment-token"},
    {ClientOp::Membership, "membership"},
    {ClientOp::ReplaceVoter, "replace-voter"},
    {ClientOp::Failpoint, "failpoint"},
    {ClientOp::TestVoteDelay, "test-vote-delay"},
    {ClientOp::Stop, "stop"},
    {ClientOp::Backup, "backup"},
};

}  // namespace

// Scans in table order and returns the first match; any other string, "" included, gives Unknown.
ClientOp client_op_from_name(std::string_view name) {
    for (const OpName& entry : kOpNames) {
        if (entry.name == name) return entry.op;
    }
    return ClientOp::Unknown;
}

std::string_view client_op_name(ClientOp op) {
    for (const OpName& entry : kOpNames) {
        if (entry.op == op) return entry.name;
    }
    return "";
}

}  // namespace qv
