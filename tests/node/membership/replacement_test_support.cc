#include "tests/node/membership/replacement_test_support.h"

#include "tests/transport/test_support.h"

namespace qv::test {

namespace {

std::string hex(const Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

}  // namespace

NodeSettings joiner_settings(const NodeSettings& like, uint32_t id, uint16_t port, const std::string& data_dir) {
    NodeSettings s = like;
    s.node_id = id;
    s.listen_port = port;
    s.data_dir = data_dir;
    s.members.push_back(NodeMember{"127.0.0.1", id, port, NodeRole::DataVoter});
    return s;
}

void write_join(const std::string& data_dir, const DatabaseId& database, uint64_t configuration_id,
                const Digest& digest) {
    write_file(data_dir + "/JOIN", "format=1\ndatabase_id=" + database_id_text(database) +
                                       "\nconfiguration_id=" + std::to_string(configuration_id) +
                                       "\nregistry_digest=" + hex(digest) + "\n");
}

}  // namespace qv::test
