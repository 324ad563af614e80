// Runs a cluster of three data-voters (and a read-replica when asked) on loopback with the client server
// wired in, for clients written elsewhere (the Python protocol tests). It
// prints one JSON line describing the cluster, then obeys one command per
// line on standard input, answering each with one line:
//   leader          the agreed leader's id, or 0
//   stop N / start N
//   isolate N / heal
//   quit            stops every node and exits
// Usage: client_cluster_runner <insecure|dev-secret|mutual-tls> [learner]
// ("learner": a read-replica as node 4)
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "client/server/request_loop.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/transport/test_support.h"

namespace {

using qv::test::Cluster;
using qv::test::ClusterOptions;
using qv::test::ClusterTransport;

std::string secret_file(const qv::NodeSettings& s) {
    if (s.transport_secret.empty()) return {};
    const std::string path = qv::test::make_temp_dir() + "/secret";
    const auto bytes = s.transport_secret.view();
    qv::test::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return path;
}

std::string quoted(const std::string& text) { return text.empty() ? "null" : "\"" + text + "\""; }

void describe(Cluster& cluster, const std::string& transport) {
    const qv::NodeSettings first = cluster.settings(1);
    std::string line = "{\"transport\":\"" + transport + "\",\"nodes\":[";
    for (uint32_t id = 1; id <= cluster.size(); id++) {
        const qv::NodeSettings s = cluster.settings(id);
        if (id != 1) line += ",";
        line += "{\"id\":" + std::to_string(id) + ",\"host\":\"" + s.listen_host +
                "\",\"port\":" + std::to_string(s.listen_port) + ",\"data_dir\":\"" + s.data_dir + "\"}";
    }
    line += "],\"secret_file\":" + quoted(secret_file(first));
    if (first.tls_enabled) {
        const qv::test::TlsFixtures& f = qv::test::tls_fixtures();
        line += ",\"tls\":{\"ca\":\"" + f.ca + "\",\"admin_cert\":\"" + f.crt("admin") + "\",\"admin_key\":\"" +
                f.key("admin") + "\",\"node_cert\":\"" + f.crt("node1") + "\",\"node_key\":\"" + f.key("node1") +
                "\"}";
    } else {
        line += ",\"tls\":null";
    }
    std::cout << line << "}" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string transport = argc > 1 ? argv[1] : "dev-secret";
    ClusterOptions options;
    options.client_server = qv::serve_client_connection;
    options.through_proxies = true;
    if (argc > 2 && std::string(argv[2]) == "learner") options.learners = {qv::NodeRole::ReadReplica};
    if (transport == "insecure")
        options.transport = ClusterTransport::insecure_tcp;
    else if (transport == "mutual-tls")
        options.transport = ClusterTransport::mutual_tls;
    else
        options.transport = ClusterTransport::dev_secret_ipv4;
    Cluster cluster(options);
    if (!cluster.start_all()) {
        std::cout << "{\"error\":\"start failed\"}" << std::endl;
        return 1;
    }
    describe(cluster, transport);
    std::string command;
    uint32_t id = 0;
    while (std::cin >> command) {
        if (command == "quit") break;
        if (command == "leader") {
            std::cout << cluster.wait_for_leader(10'000).value_or(0) << std::endl;
        } else if (command == "stop" && std::cin >> id) {
            std::cout << (cluster.stop(id) ? "ok" : "failed") << std::endl;
        } else if (command == "start" && std::cin >> id) {
            std::cout << (cluster.start(id) ? "ok" : "failed") << std::endl;
        } else if (command == "isolate" && std::cin >> id) {
            cluster.isolate(id);
            std::cout << "ok" << std::endl;
        } else if (command == "heal") {
            cluster.heal();
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "unknown" << std::endl;
        }
    }
    cluster.stop_all();
    return 0;
}
