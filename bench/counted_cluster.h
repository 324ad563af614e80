// Three members on loopback over the development secret, each on a file
// layer of its own that counts its syncs, for the cluster write benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/counting_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::bench {

// `layers` receives the three counting layers and must outlive the cluster.
inline qv::test::ClusterOptions counted_three_members(const std::string& dir,
                                                      std::vector<std::unique_ptr<qv::test::CountingFs>>& layers) {
    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.data_parent = dir + "/cluster";
    for (int i = 0; i < 3; i++) {
        layers.push_back(std::make_unique<qv::test::CountingFs>());
        options.file_layers.push_back(layers.back().get());
    }
    return options;
}

}  // namespace qv::bench
