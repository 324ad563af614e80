// An in-process cluster for tests and benchmarks: 1, 3 or 5 voters and
// optional learners on loopback, each node with its own data directory and
// threads (node_runtime_main on a thread of its own), in any transport mode
// that runs on loopback, optionally behind a TCP proxy per node. Writes go
// through the leader's engine under its node mutex; every wait has a
// deadline, and every node is stopped, bounded in time, when the cluster is
// destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "node/config/node_config.h"
#include "node/runtime/node_runtime.h"
#include "tests/node/support/runtime_test_support.h"
#include "tests/node/support/tcp_proxy.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv::test {

// A sanitizer's build runs several times slower: tests that need many
// entries, or count time in ticks, size themselves by it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

enum class ClusterTransport : uint8_t { insecure_tcp, dev_secret_ipv4, dev_secret_ipv6, mutual_tls, mutual_tls_secret };

const char* cluster_transport_name(ClusterTransport transport);
// Every mode that runs on loopback.
inline constexpr ClusterTransport kLoopbackTransports[] = {
    ClusterTransport::insecure_tcp, ClusterTransport::dev_secret_ipv4, ClusterTransport::dev_secret_ipv6,
    ClusterTransport::mutual_tls, ClusterTransport::mutual_tls_secret};

// The link fault knobs every node of the cluster runs with.
struct ClusterKnobs {
    uint32_t drop_every_n = 0;
    uint32_t duplicate_every_n = 0;
    uint32_t write_chunk_bytes = 0;
    bool reorder = false;
    uint64_t accepted_delay_ms = 0;
};

struct ClusterOptions {
    ClusterTransport transport = ClusterTransport::insecure_tcp;
    uint32_t voters = 3;
    // The role of voter i + 1 (missing: data-voter), a witness for instance.
    std::vector<NodeRole> voter_roles;
    // Members after the voters, numbered on from voters + 1.
    std::vector<NodeRole> learners;
    uint64_t tick_ms = 25;
    ClusterKnobs knobs;
    // Every node reaches every other through a proxy of that pair's own, so
    // that tests can cut, black-hole, delay or slow one direction.
    bool through_proxies = false;
    // The server every node hands its client connections to (null: none).
    ClientConnectionServer client_server = nullptr;
    // Where the nodes' data directories go (empty: fresh temporary ones,
    // removed with the cluster).
    std::string data_parent;
    // The file layer of node i + 1 (null or missing: the real one).
    std::vector<platform::Fs*> file_layers;
};

// What a test compares between members.
struct NodeView {
    bool running = false;
    bool leader = false;
    std::optional<uint32_t> known_leader;
    uint64_t applied_slot = 0;
    uint64_t decided_slot = 0;
    uint64_t trim_slot = 0;
    uint64_t first_retained_slot = 0;
    Digest chain_head{};
    Digest history_digest{};
};

// A write that was acknowledged: decided and applied on the leader with its
// own batch id.
struct AcknowledgedWrite {
    uint32_t leader = 0;
    uint64_t slot = 0;
};

struct PendingWrite;

class Cluster {
public:
    explicit Cluster(ClusterOptions options);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    uint32_t size() const { return uint32_t(settings_.size()); }
    const ClusterOptions& options() const { return options_; }
    // A copy of node `id`'s settings (ids start at 1), for a node run
    // elsewhere, in a child process for instance.
    NodeSettings settings(uint32_t id) const;
    // The proxy that carries what `from` sends to `to`.
    TcpProxy* proxy(uint32_t from, uint32_t to);
    // Cuts every pair between `id` and the others, both ways; heal() undoes
    // every proxy setting.
    void isolate(uint32_t id);
    void heal();

    // Starts the node and waits until it serves; false when it ended.
    bool start(uint32_t id);
    bool start_all();
    // Raises the host's stop request and waits, bounded, for the node's end.
    bool stop(uint32_t id, uint64_t timeout_ms = 10'000);
    void stop_all();
    bool running(uint32_t id);
    std::string diagnostics(uint32_t id);

    // The voters `ids` start, and restart, without campaigning: they vote
    // and follow, so that a node run elsewhere (in a child process) wins the
    // election. release_campaigns() lets the running ones campaign again.
    void hold_campaigns(const std::vector<uint32_t>& ids);
    void release_campaigns();
    // Waits until `chosen_leads` (the node meant to lead does), restarting
    // any held voter that led meanwhile: one that won an election before
    // its campaigning was held. False at the deadline.
    bool wait_for_chosen_leader(const std::function<bool()>& chosen_leads, uint64_t timeout_ms = 30'000);

    // A leader that a majority of the voters (itself included, `except` left
    // out) knows as leader; none at the deadline.
    std::optional<uint32_t> wait_for_leader(uint64_t timeout_ms = 10'000, uint32_t except = 0);
    // A leader that every running voter follows under its ballot: each has
    // heard from it and names it as leader, and none has promised a higher
    // ballot (one that missed the election promised less, and takes the
    // leader's accepts); none at the deadline. A voter whose links came up
    // late campaigns once its election timeout runs out, and its higher
    // promise makes the leader run its election again under whatever request
    // is in flight: a test sends its first request only once the cluster is
    // settled.
    std::optional<uint32_t> wait_settled(uint64_t timeout_ms = 60'000);

    // One write through the leader's engine; retried while no leader is
    // ready, until the deadline. A leader deposed while the write waits, or
    // one that leaves it undecided for seconds (cut off from the majority),
    // leaves its slot open: the next leader settles it with a no-op, and the
    // write is retried when the slot did not take it. Errors: the write's,
    // Timeout, or Ambiguous when the slot was decided for another value.
    Result<AcknowledgedWrite> write(const std::string& sql, uint64_t timeout_ms = 30'000);

    // One write through node `id`'s engine, without looking for the leader
    // first (NotLeader when it does not lead).
    Result<uint64_t> write_on(uint32_t id, const std::string& sql, uint64_t timeout_ms = 30'000);

    // Every running node has applied at least `slot`.
    bool wait_applied(uint64_t slot, uint64_t timeout_ms = 10'000);
    // Decides `count` more slots with no-ops on whoever leads, a batch at a
    // time; a batch that a change of leader cuts short is made up by the
    // next. False when they are not all applied in time.
    bool decide_noops(uint64_t count, uint64_t timeout_ms = 120'000);
    // Every running node holds the same applied slot, chain head and
    // history digest.
    bool wait_converged(uint64_t timeout_ms = 10'000);

    NodeView view(uint32_t id);
    // The first column of every row, as text; empty when the node is not
    // running or the query fails.
    std::vector<std::string> query(uint32_t id, const std::string& sql);

    // Runs `f` on the node's runtime under its node mutex; false when the
    // node is not running.
    bool with_node(uint32_t id, const std::function<void(NodeRuntime&)>& f);

private:
    struct Member;
    void observe(uint32_t id, NodeRuntime* runtime);
    // Whether a running node that applied the write's slot finds the write
    // there; none while no node knows.
    std::optional<bool> slot_holds(const PendingWrite& write);
    Result<bool> settle(const PendingWrite& write, uint64_t deadline);

    ClusterOptions options_;
    std::vector<NodeSettings> settings_;
    std::vector<std::string> temporary_dirs_;
    // The nodes' own ports, held so that nobody else takes them (see
    // reserve_port).
    std::vector<platform::Socket> port_holds_;
    // proxies_[from - 1][to - 1]; none on the diagonal.
    std::vector<std::vector<std::unique_ptr<TcpProxy>>> proxies_;
    std::vector<std::unique_ptr<Member>> members_;
    // Guards each member's runtime pointer; taken before a node mutex.
    std::mutex runtimes_mutex_;
};

// Runs `f` on member `id`'s runtime under its node mutex; false when the
// member is not running.
using MemberAccess = std::function<bool(uint32_t id, const std::function<void(NodeRuntime&)>& f)>;
// Cluster::wait_settled() over members 1 to `count` that a test runs itself.
std::optional<uint32_t> wait_settled_members(uint32_t count, const MemberAccess& with, uint64_t timeout_ms = 60'000);

// Holds (or releases) the write gate of voters 1 to 3 for the test: a
// transfer pin or a checkpoint then queues behind it.
void hold_write_gates(Cluster& cluster, bool held);

// One write through an engine under its node mutex (retried while the
// leader is not ready), waiting for it to be applied on that node: the slot,
// or NotLeader, Timeout, Ambiguous or the write's error. Used in the harness
// and in child processes.
Result<uint64_t> write_through_runtime(NodeRuntime& node, const std::string& sql, uint64_t timeout_ms);

// Copies `settings` into a configuration record, keeping the record's own
// outcome pointers (stop request, failure text) that its owner reads.
void adopt_settings(NodeConfig& config, const NodeSettings& settings);

// One node run on a thread of its own, outside any Cluster, with settings the
// test chose; it keeps the runtime that the node's observer hands over.
class ObservedNode {
public:
    explicit ObservedNode(const NodeSettings& settings);
    ~ObservedNode() { node_.stop(); }
    ObservedNode(const ObservedNode&) = delete;
    ObservedNode& operator=(const ObservedNode&) = delete;
    // Starts the node and waits for its runtime; false when it ended instead.
    bool start();
    NodeRuntime* runtime();
    // Runs `f` under the node mutex; false while there is no runtime.
    bool with(const std::function<void(NodeRuntime&)>& f);
    // What the node wrote, once it ended (empty before: its sink is the
    // node's to write while it runs).
    std::string diagnostics() const;
    const NodeSettings& settings() const { return node_.config.settings; }

private:
    RunningNode node_;
    std::mutex mutex_;
    NodeRuntime* runtime_ = nullptr;
};

// A node run in a forked child process, which the parent can SIGKILL. The
// child runs `body` with the running node's runtime (the node mutex not
// held) and stops the node when `body` returns; it reports through the
// pipe whose write end `body` is given.
class ChildNode {
public:
    using Body = std::function<void(NodeRuntime& node, int report_fd)>;
    ChildNode(const NodeSettings& settings, Body body);
    ~ChildNode();
    pid_t pid() const { return pid_; }
    // The next line the child wrote; none at the deadline or its end.
    std::optional<std::string> read_line(uint64_t timeout_ms);
    void kill_now();
    // The exit code, or -1 when the child was killed by a signal.
    int wait_exit(uint64_t timeout_ms = 10'000);

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int exit_code_ = -1;
};

}  // namespace qv::test
