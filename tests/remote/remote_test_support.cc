/*
 * Test helpers: a script wrapper that answers status itself as a healthy node, and a decoder that
 * reads an exec request's session, sequence and SQL with the client request parser.
 */
#include "tests/remote/remote_test_support.h"

#include "client/server/client_request.h"

namespace qv::test {

Script with_status(Script rest, std::string database_hex) {
    return [rest = std::move(rest), database_hex](const std::string& request) {
        if (op_of(request) == "status") return Reply::answer(status_answer(database_hex));
        return rest(request);
    };
}

ExecRequest exec_request(const std::string& request) {
    auto parsed = parse_client_request(request);
    ExecRequest exec;
    // An unparseable request, or one with missing members, yields zeros and empty SQL.
    if (!parsed) return exec;
    exec.session = parsed->session.value_or(0);
    exec.sequence = parsed->sequence.value_or(0);
    exec.sql = parsed->sql.value_or("");
    return exec;
}

}  // namespace qv::test
