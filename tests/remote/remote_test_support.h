// Pools over fake nodes in the development shared-secret mode on loopback.
#pragma once

#include <string>
#include <vector>

#include "client/remote/remote_pool.h"
#include "tests/remote/fake_node.h"

namespace qv::test {

// Serves "status" as a healthy node of `database_hex` and hands every other
// request to `rest`.
Script with_status(Script rest, std::string database_hex = "0000000000000000000000000000000a");

struct PskFixture {
    SecretFixture secret;
    FakeNodeOptions node_options() const { return FakeNodeOptions{.tls = nullptr, .secret = secret.secret}; }
    RemotePoolConfig config(std::vector<std::string> seeds) const {
        RemotePoolConfig c;
        c.seeds = std::move(seeds);
        c.auth_file = secret.path;
        c.allow_psk = true;
        c.connect_timeout_ms = 2000;
        c.operation_timeout_ms = 1000;
        return c;
    }
};

// The request's member `name` as its JSON text, read with the node's parser:
// session, sequence and the exec's SQL.
struct ExecRequest {
    uint64_t session = 0;
    uint64_t sequence = 0;
    std::string sql;
};
ExecRequest exec_request(const std::string& request);

}  // namespace qv::test
