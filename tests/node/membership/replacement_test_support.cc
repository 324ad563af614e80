/*
 * Helpers shared by the voter-replacement tests: they build a joining node's settings and its JOIN
 * file, classify submission refusals worth retrying, and drive both sides of a test that runs node
 * 3 as a child process. The child calls lead_and_write_first and writes its progress as lines on a
 * file descriptor through report. The test process reads those lines in
 * start_beside_leading_child, so the strings "serving", "leading" and "not-leader" must match on
 * both sides. The child must report "serving" before nodes 1 and 2 are started.
 */
#include "tests/node/membership/replacement_test_support.h"

#include <unistd.h>

#include "engine/consensus/paxos_core.h"
#include "engine/engine.h"
#include "platform/clock.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/transport/test_support.h"

namespace qv::test {

namespace {

// Lowercase hex, high nibble first, two characters per byte; a byte 0x3a becomes "3a".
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
    // The joiner adds itself on loopback as a data voter; an entry already present with the same
    // id is not removed.
    s.members.push_back(NodeMember{"127.0.0.1", id, port, NodeRole::DataVoter});
    return s;
}

void write_join(const std::string& data_dir, const DatabaseId& database, uint64_t configuration_id,
                const Digest& digest) {
    // One key=value per line, each ending in a newline, with the digest written through hex above.
    write_file(data_dir + "/JOIN", "format=1\ndatabase_id=" + database_id_text(database) +
                                       "\nconfiguration_id=" + std::to_string(configuration_id) +
                                       "\nregistry_digest=" + hex(digest) + "\n");
}

void report(int fd, const std::string& line) {
    // The newline is appended so that the reader on the other end can split the stream into lines.
    const std::string text = line + "\n";
    (void)::write(fd, text.data(), text.size());
}

bool transient_refusal(const Status& submitted) {
    return !submitted && (submitted.error() == Error::NotLeader || submitted.error() == Error::LeaderNotReady ||
                          submitted.error() == Error::LeaderCatchingUp || submitted.error() == Error::WriteInFlight ||
                          submitted.error() == Error::VoterCatchingUp);
}

bool lead_and_write_first(NodeRuntime& node, int fd) {
    // Two separate budgets: up to 30 s to become leader, then up to 20 s for the first write, each
    // attempt bounded at 5 s.
    const uint64_t lead_by = platform::monotonic_ms() + 30'000;
    auto leads = [&] {
        // The core is read only under the node mutex.
        std::lock_guard lock(node.mutex);
        return paxos_is_leader(*node.engine->core);
    };
    while (!leads() && platform::monotonic_ms() < lead_by) platform::sleep_ms(5);
    // Checked again because the loop also ends when the deadline passes.
    if (!leads()) {
        report(fd, "not-leader");
        return false;
    }
    report(fd, "leading");
    // Seeded with a failure so that the write loop runs at least once.
    Result<uint64_t> table = fail(Error::NotLeader);
    const uint64_t deadline = platform::monotonic_ms() + 20'000;
    while (!table && platform::monotonic_ms() < deadline) {
        table = write_through_runtime(node, "create table t(x)", 5'000);
        if (!table) platform::sleep_ms(5);
    }
    // On timeout the child reports "failed " followed by the last error's name.
    if (!table) report(fd, std::string("failed ") + std::string(error_name(table.error())));
    return bool(table);
}

std::string start_beside_leading_child(Cluster& cluster, ChildNode& child) {
    // Only the exact line "serving" within 10 s passes; another line or a timeout fails.
    if (child.read_line(10'000) != std::optional<std::string>("serving")) return "node 3 never served";
    if (!cluster.start(1) || !cluster.start(2)) return "nodes 1 and 2 did not start";
    std::optional<std::string> leading;
    // The predicate polls the child in 50 ms reads and keeps the last line in `leading`; the
    // cluster's wait decides when a leader has been chosen.
    if (!cluster.wait_for_chosen_leader([&] { return (leading = child.read_line(50)).has_value(); }))
        return "node 3 never led";
    // A line other than "leading", such as "not-leader", is passed on in the message.
    if (leading != std::optional<std::string>("leading")) return "node 3: " + leading.value_or("no answer");
    // An empty string means every step succeeded.
    return {};
}

}  // namespace qv::test
