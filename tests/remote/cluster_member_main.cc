// One data-voter of a loopback cluster in a process of its own, so that a
// test can SIGKILL it: a hosted member in the development shared-secret
// mode. Prints "ready" once the member serves, then stops it cleanly when
// standard input closes.
// Usage: remote_cluster_member <dir> <node id> <cluster id> <secret file> <address>...
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/hosted/qavelbase_cluster.h"

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s dir node-id cluster-id secret-file address...\n", argv[0]);
        return 2;
    }
    std::vector<qv::CClusterMember> members;
    for (int i = 5; i < argc; i++) members.push_back(qv::CClusterMember{uint32_t(i - 4), argv[i], 0});
    qv::CClusterOptions options{};
    options.size = sizeof options;
    options.directory = argv[1];
    options.node_id = uint32_t(std::strtoul(argv[2], nullptr, 10));
    options.members = members.data();
    options.member_count = members.size();
    options.cluster_id = argv[3];
    options.auth_file = argv[4];
    options.startup_timeout_ms = 60'000;
    options.allow_psk = 1;
    qv::ClusterHandle* member = nullptr;
    if (qavelbase_cluster_open(&options, &member) != qv::StatusCode::Ok) {
        std::printf("failed\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    qavelbase_cluster_close(member);
    return 0;
}
