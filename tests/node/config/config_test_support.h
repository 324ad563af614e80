// Shared pieces of the node configuration tests: settings that pass every
// check, and a fingerprint of a directory tree to show a refused start left
// it as it was.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "node/config/node_config.h"
#include "util/hash.h"
#include "util/hex.h"

namespace qv::test {

// Development shared-secret mode on loopback, three data-voters, this node 1.
inline void fill_dev_psk_settings(NodeSettings& s) {
    s.node_id = 1;
    s.listen_host = "127.0.0.1";
    s.listen_port = 7001;
    s.dev_psk = true;
    s.transport_secret = NodeSecret(std::vector<uint8_t>(32, 0x5a));
    s.members = {{"127.0.0.1", 1, 7001, NodeRole::DataVoter},
                 {"127.0.0.1", 2, 7002, NodeRole::DataVoter},
                 {"::1", 3, 7003, NodeRole::DataVoter}};
}

// Every entry below `root` (path relative to it) with its kind, mode, size,
// modification time and content digest. Equal maps: nothing was created,
// removed, written, re-timed or re-permissioned.
inline std::map<std::string, std::string> tree_fingerprint(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) {
            out[entry.path().string()] = "<unreadable>";
            continue;
        }
        std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
            line += " " + hex_bytes_in_order(sha256({bytes}));
        }
        out[fs::relative(entry.path(), root).string()] = line;
    }
    return out;
}

}  // namespace qv::test
