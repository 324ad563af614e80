/*
 * Builds and drives a cluster of in-process test nodes. The constructor reserves a loopback port
 * per member, can put a TCP proxy on every directed pair of members, and gives each member
 * settings for the chosen transport plus the full member list. Each node runs as a RunningNode and
 * reports its runtime through a runtime observer. runtimes_mutex_ guards the recorded runtimes and
 * the held-campaign flags, and every look into a runtime takes that lock first and the node's own
 * mutex second. Writes go to the leader a majority of voters agree on; a write left unapplied by a
 * leader that lost leadership is settled by the next leader's no-op before it is acknowledged or
 * retried. ObservedNode watches one node in the same way, and ChildNode runs a node in a forked
 * process that reports through a pipe.
 */
#include "tests/node/support/cluster_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "engine/api/arena.h"
#include "engine/engine_pump.h"
#include "engine/image_checks.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/write_path.h"
#include "node/pump/node_pump.h"
#include "node/runtime/client_waits.h"
#include "node/startup/node_runtime_main.h"
#include "node/runtime/node_stop.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "tests/node/support/port_hold.h"
#include "tests/transport/test_support.h"
#include "util/hex.h"

namespace qv::test {

namespace {

// Node certificates "qavel-node-<id>" signed by the test CA, made once.
std::string node_certificate(uint32_t id) {
    // The lock covers both the file check and the openssl runs, so two callers asking for the same
    // id cannot both start writing the same key and certificate files.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const TlsFixtures& f = tls_fixtures();
    const std::string name = "cluster-node" + std::to_string(id);
    struct stat st {};
    // A certificate file that already exists is reused, so each id's key and certificate are
    // created only once per fixtures directory.
    if (::stat(f.crt(name).c_str(), &st) == 0) return name;
    const std::string quiet = " >/dev/null 2>&1";
    const std::string csr = f.dir + "/" + name + ".csr";
    // Two openssl runs: the first makes a P-256 key and a request, the second has the test CA sign
    // it with serial 1000 + id (node 3 gets serial 1003). If either run fails, an empty name is
    // returned.
    if (run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    f.key(name) + " -out " + csr + " -subj '/CN=qavel-node-" + std::to_string(id) + "'" + quiet) !=
            0 ||
        run_command("openssl x509 -req -in " + csr + " -CA " + f.crt("ca") + " -CAkey " + f.key("ca") +
                    " -set_serial " + std::to_string(1000 + id) + " -days 3 -out " + f.crt(name) + quiet) != 0)
        return {};
    ::chmod(f.key(name).c_str(), 0600);
    return name;
}

// Only dev_secret_ipv6 uses the IPv6 loopback; every other transport listens on and dials
// 127.0.0.1.
const char* host_of(ClusterTransport t) { return t == ClusterTransport::dev_secret_ipv6 ? "::1" : "127.0.0.1"; }

}  // namespace

const char* cluster_transport_name(ClusterTransport t) {
    switch (t) {
        case ClusterTransport::insecure_tcp: return "InsecureTcp";
        case ClusterTransport::dev_secret_ipv4: return "DevSecretIpv4";
        case ClusterTransport::dev_secret_ipv6: return "DevSecretIpv6";
        case ClusterTransport::mutual_tls: return "MutualTls";
        case ClusterTransport::mutual_tls_secret: return "MutualTlsWithSecret";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

struct Cluster::Member {
    // The node object is reset only after a stop that succeeded.
    std::unique_ptr<RunningNode> node;
    NodeRuntime* runtime = nullptr;  // guarded by runtimes_mutex_
    bool campaigns_held = false;     // guarded by runtimes_mutex_
};

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {
    // Voters come first, so ids 1..voters are voters and learners follow. With 3 voters and 2
    // learners, members 4 and 5 are the learners.
    const uint32_t count = options_.voters + uint32_t(options_.learners.size());
    const char* host = host_of(options_.transport);
    // One database id is drawn and shared by every member.
    DatabaseId database_id{};
    (void)platform::random_bytes(database_id);
    // Printable, so that a test can hand the same secret to a client's
    // secret file.
    std::vector<uint8_t> random(24);
    (void)platform::random_bytes(random);
    // 24 random bytes become 48 hex characters, and the secret is the bytes of that text, not the
    // raw random bytes.
    const std::string secret_text = hex_bytes_in_order(random);
    const std::vector<uint8_t> secret(secret_text.begin(), secret_text.end());
    std::vector<uint16_t> ports(count);
    // Each reserved socket is kept in port_holds_ until the destructor closes it. A failed
    // reservation leaves that member's port at the vector's initial 0.
    for (uint16_t& p : ports) {
        auto held = reserve_port(host);
        if (!held) continue;
        port_holds_.push_back(*held);
        p = platform::local_port(*held).value_or(0);
    }
    // proxies_[i][j] carries traffic from member i+1 to member j+1's real port, and the diagonal
    // stays empty. A proxy that fails to start stays null, and that pair then dials directly.
    if (options_.through_proxies) proxies_.resize(count);
    for (uint32_t i = 0; i < count && options_.through_proxies; i++) {
        proxies_[i].resize(count);
        for (uint32_t j = 0; j < count; j++) {
            if (j == i) continue;
            auto proxy = TcpProxy::start(host, ports[j]);
            if (proxy) proxies_[i][j] = std::move(*proxy);
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t id = i + 1;
        NodeSettings s;
        set_test_node_settings(s, id, ports[i]);
        // With no data_parent, the directory made by set_test_node_settings is recorded for
        // removal in the destructor. Otherwise that directory is removed and replaced by
        // <data_parent>/node-<id>.
        if (options_.data_parent.empty()) {
            temporary_dirs_.push_back(s.data_dir);
        } else {
            std::filesystem::remove(s.data_dir);
            s.data_dir = options_.data_parent + "/node-" + std::to_string(id);
            std::filesystem::create_directories(s.data_dir);
        }
        // File layers are matched by position; members beyond the list keep the default from
        // set_test_node_settings.
        if (i < options_.file_layers.size()) s.fs = options_.file_layers[i];
        s.listen_host = host;
        s.database_id = database_id;
        s.tick_ms = options_.tick_ms;
        s.insecure_test_tcp = options_.transport == ClusterTransport::insecure_tcp;
        s.dev_psk = options_.transport == ClusterTransport::dev_secret_ipv4 ||
                    options_.transport == ClusterTransport::dev_secret_ipv6;
        // The secret goes to both dev-secret transports and to mutual_tls_secret; insecure_tcp and
        // plain mutual_tls get none.
        if (options_.transport != ClusterTransport::insecure_tcp && options_.transport != ClusterTransport::mutual_tls)
            s.transport_secret = NodeSecret(secret);
        // Both TLS variants use a per-id certificate signed by the shared test CA.
        if (options_.transport == ClusterTransport::mutual_tls ||
            options_.transport == ClusterTransport::mutual_tls_secret) {
            const TlsFixtures& f = tls_fixtures();
            const std::string name = node_certificate(id);
            s.tls_enabled = true;
            s.tls_cert_path = f.crt(name);
            s.tls_key_path = f.key(name);
            s.tls_ca_path = f.ca;
        }
        // The fault knobs are copied to every member alike.
        s.drop_every_n = options_.knobs.drop_every_n;
        s.duplicate_every_n = options_.knobs.duplicate_every_n;
        s.write_chunk_bytes = options_.knobs.write_chunk_bytes;
        s.reorder = options_.knobs.reorder;
        s.accepted_delay_ms = options_.knobs.accepted_delay_ms;
        s.client_server = options_.client_server;
        for (uint32_t j = 0; j < count; j++) {
            // Learners take their roles by position after the voters. Voters take voter_roles
            // where given and DataVoter otherwise. With voters = 3, voter_roles = {DataVoter,
            // DataVoter, Witness} and learners = {ReadReplica}, member 4 is the ReadReplica.
            NodeRole role = j >= options_.voters            ? options_.learners[j - options_.voters]
                            : j < options_.voter_roles.size() ? options_.voter_roles[j]
                                                              : NodeRole::DataVoter;
            uint16_t port = ports[j];
            // Each member sees the others at its own outgoing proxy ports, while its own entry
            // keeps its real port.
            if (options_.through_proxies && j != i && proxies_[i][j]) port = proxies_[i][j]->port();
            s.members.push_back(NodeMember{host, j + 1, port, role});
        }
        // Only settings are stored here; nodes start later through start(), and each Member slot
        // starts empty.
        settings_.push_back(std::move(s));
        members_.push_back(std::make_unique<Member>());
    }
}

// Nodes are stopped before the proxies, directories and port holds they may still be using are
// torn down.
Cluster::~Cluster() {
    stop_all();
    for (auto& row : proxies_)
        for (auto& proxy : row)
            if (proxy) proxy->stop();
    for (const std::string& dir : temporary_dirs_) remove_test_dir(dir);
    for (platform::Socket held : port_holds_) platform::close_socket(held);
}

// Ids are 1-based. The result is null for a member's link to itself, for ids beyond the proxy
// table, and when the cluster was built without proxies.
TcpProxy* Cluster::proxy(uint32_t from, uint32_t to) {
    if (from == to || from > proxies_.size() || to > proxies_.size()) return nullptr;
    return proxies_[from - 1][to - 1].get();
}

// Both directions of every pair that includes `id` are cut, but only where a proxy exists.
void Cluster::isolate(uint32_t id) {
    for (uint32_t other = 1; other <= size(); other++) {
        if (other == id) continue;
        if (TcpProxy* p = proxy(id, other)) p->set_both(ProxyBehaviour::partition());
        if (TcpProxy* p = proxy(other, id)) p->set_both(ProxyBehaviour::partition());
    }
}

// Every proxy is set back to pass, including ones cut by other calls than isolate.
void Cluster::heal() {
    for (auto& row : proxies_)
        for (auto& p : row)
            if (p) p->set_both(ProxyBehaviour::pass());
}

// Returns a copy of the stored settings, which start() reuses on each restart.
NodeSettings Cluster::settings(uint32_t id) const { return settings_[id - 1]; }

// Runs as the node's runtime observer. A null runtime clears the record, and a non-null one
// becomes visible to with_node.
void Cluster::observe(uint32_t id, NodeRuntime* runtime) {
    std::lock_guard lock(runtimes_mutex_);
    Member& m = *members_[id - 1];
    m.runtime = runtime;
    // The ticker has just started: an election timeout is ten ticks away.
    if (runtime != nullptr && m.campaigns_held) {
        std::lock_guard node_lock(runtime->mutex);
        paxos_set_campaign(*runtime->engine->core, false);
    }
}

// The flag is set even for members that are not running; a running member stops campaigning at
// once, and a later start picks the flag up in observe.
void Cluster::hold_campaigns(const std::vector<uint32_t>& ids) {
    std::lock_guard lock(runtimes_mutex_);
    for (uint32_t id : ids) {
        Member& m = *members_[id - 1];
        m.campaigns_held = true;
        if (m.runtime == nullptr) continue;
        std::lock_guard node_lock(m.runtime->mutex);
        paxos_set_campaign(*m.runtime->engine->core, false);
    }
}

// Release restores the engine's own campaigns capability rather than switching campaigning on, so
// a member that never campaigns stays that way.
void Cluster::release_campaigns() {
    std::lock_guard lock(runtimes_mutex_);
    for (auto& m : members_) {
        if (!m->campaigns_held) continue;
        m->campaigns_held = false;
        if (m->runtime == nullptr) continue;
        std::lock_guard node_lock(m->runtime->mutex);
        paxos_set_campaign(*m->runtime->engine->core, m->runtime->engine->capabilities.campaigns);
    }
}

// A held voter that still leads, for example one that led before the hold, is restarted. It comes
// back unable to campaign, and leadership can pass to the chosen member.
bool Cluster::wait_for_chosen_leader(const std::function<bool()>& chosen_leads, uint64_t timeout_ms) {
    return wait_until(
        [&] {
            if (chosen_leads()) return true;
            for (uint32_t id = 1; id <= options_.voters; id++) {
                bool held = false;
                {
                    std::lock_guard lock(runtimes_mutex_);
                    held = members_[id - 1]->campaigns_held;
                }
                // The flag is read and the lock dropped before view and start, because both take
                // runtimes_mutex_ again.
                if (!held || !view(id).leader) continue;
                stop(id);
                start(id);
            }
            return false;
        },
        timeout_ms);
}

// A node that is still running counts as started. One that has ended is stopped and replaced with
// a fresh RunningNode built from the stored settings.
bool Cluster::start(uint32_t id) {
    Member& m = *members_[id - 1];
    if (m.node && !node_done(m.node->config.outcome)) return true;
    if (m.node) stop(id);
    m.node = std::make_unique<RunningNode>();
    adopt_settings(m.node->config, settings_[id - 1]);
    NodeSettings& s = m.node->config.settings;
    s.runtime_observer = [this, id](NodeRuntime* runtime) { observe(id, runtime); };
    m.node->start();
    // Waits until the observer reports a runtime or the node ends, then requires a recorded
    // runtime.
    const bool started = wait_until([&] {
        std::lock_guard lock(runtimes_mutex_);
        return m.runtime != nullptr || node_done(m.node->config.outcome);
    }) && running(id);
    // A node that ended at its start says why in its diagnostics.
    if (!started && node_done(m.node->config.outcome))
        std::fprintf(stderr, "node %u ended at its start:\n%s\n", id, m.node->diagnostics().c_str());
    return started;
}

bool Cluster::start_all() {
    bool all = true;
    // start comes before &&, so every member is tried even after an earlier one failed.
    for (uint32_t id = 1; id <= size(); id++) all = start(id) && all;
    return all;
}

bool Cluster::stop(uint32_t id, uint64_t timeout_ms) {
    Member& m = *members_[id - 1];
    if (!m.node) return true;
    // A node that does not stop in time is kept, so a later stop can try again and start will not
    // build a second one.
    const bool stopped = m.node->stop(timeout_ms);
    if (stopped) m.node.reset();
    return stopped;
}

void Cluster::stop_all() {
    for (uint32_t id = 1; id <= size(); id++) stop(id);
}

bool Cluster::running(uint32_t id) {
    std::lock_guard lock(runtimes_mutex_);
    return members_[id - 1]->runtime != nullptr;
}

// Empty while the node runs or before it is started; diagnostics are read only once it has ended.
std::string Cluster::diagnostics(uint32_t id) {
    Member& m = *members_[id - 1];
    return m.node && node_done(m.node->config.outcome) ? m.node->diagnostics() : std::string();
}

// Locks in the order runtimes_mutex_, then the node mutex, and `f` runs with both held. A member
// that is not running returns false and `f` is not called.
bool Cluster::with_node(uint32_t id, const std::function<void(NodeRuntime&)>& f) {
    std::lock_guard lock(runtimes_mutex_);
    NodeRuntime* runtime = members_[id - 1]->runtime;
    if (runtime == nullptr) return false;
    std::lock_guard node_lock(runtime->mutex);
    f(*runtime);
    return true;
}

// A member that is not running yields a default view with running false. known_leader is filled in
// only when the core knows a leader.
NodeView Cluster::view(uint32_t id) {
    NodeView v;
    with_node(id, [&](NodeRuntime& node) {
        const Engine& e = *node.engine;
        v.running = true;
        v.leader = paxos_is_leader(*e.core);
        if (e.core->leader_known) v.known_leader = e.core->leader;
        v.applied_slot = e.applied.applied_slot;
        v.decided_slot = e.core->decided_slot;
        v.trim_slot = e.trim.trim_slot;
        v.first_retained_slot = e.journal->first_retained_slot();
        v.chain_head = e.applied.chain_head;
        v.history_digest = e.applied.history_digest;
    });
    return v;
}

// A candidate is agreed only if it reports leading and more than voters / 2 running voters name
// it, itself included. With 5 voters, 3 must name it. Views are indexed by id, so slot 0 stays
// unused. `except` keeps its default view and counts for nobody. If several candidates qualify,
// the highest id is kept.
std::optional<uint32_t> Cluster::wait_for_leader(uint64_t timeout_ms, uint32_t except) {
    std::optional<uint32_t> agreed;
    wait_until(
        [&] {
            agreed.reset();
            std::vector<NodeView> views(options_.voters + 1);
            for (uint32_t id = 1; id <= options_.voters; id++)
                if (id != except) views[id] = view(id);
            for (uint32_t candidate = 1; candidate <= options_.voters; candidate++) {
                if (!views[candidate].leader) continue;
                uint32_t followers = 0;
                for (uint32_t id = 1; id <= options_.voters; id++)
                    followers += views[id].running && views[id].known_leader == candidate;
                if (followers > options_.voters / 2) agreed = candidate;
            }
            return agreed.has_value();
        },
        timeout_ms);
    return agreed;
}

std::optional<uint32_t> Cluster::wait_settled(uint64_t timeout_ms) {
    // The cluster's own with_node is passed as the member access, so stopped members are skipped.
    return wait_settled_members(
        size(), [this](uint32_t id, const std::function<void(NodeRuntime&)>& f) { return with_node(id, f); },
        timeout_ms);
}

// A write proposed at `slot` whose outcome a node waits for. `deposed`: the
// node lost leadership before applying the slot, so the slot's fate is not
// known yet; `meta`: it is the reserved tables' write, not the caller's.
struct PendingWrite {
    uint64_t slot = 0;
    // Compared with the applied-write ring to tell whether the slot holds this write or another
    // one.
    BatchId batch{};
    bool meta = false;
    bool deposed = false;
};

namespace {

// How long a write attempt waits for a leader to get ready, and then for
// the write to be decided, before it looks for the leader again: a leader
// cut off from the majority goes on leading, and never hears of the leader
// the others elect meanwhile.
constexpr uint64_t kLeaderPatienceMs = 3'000;

// The end of one wait of an attempt: the deadline, or sooner with
// `patience_ms` (0: none).
uint64_t attempt_end(uint64_t deadline, uint64_t patience_ms) {
    // For example, a deadline 10 s away with a 3 s patience ends the wait 3 s from now; a patience
    // of 0 waits until the deadline.
    return patience_ms == 0 ? deadline : std::min(deadline, platform::monotonic_ms() + patience_ms);
}

// Waits, node mutex held through `lock`, until the write's slot is applied,
// the node stops leading, `patience_ms` passes or the deadline; then
// whether the slot holds that write. A write left undecided by a leader
// that ran out of patience counts as deposed: its slot's fate is open.
Result<PendingWrite> wait_for_write(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, PendingWrite write,
                                    uint64_t deadline, uint64_t patience_ms) {
    Engine& engine = *node.engine;
    ClientWaits& waits = node.client_waits;
    const uint64_t give_up = attempt_end(deadline, patience_ms);
    // The wait is counted in applied_waiters for its whole length. Each 20 ms wait_for bounds the
    // sleep, so leadership, failure and time are checked again even without a notify.
    waits.applied_waiters++;
    while (engine.applied.applied_slot < write.slot && paxos_is_leader(*engine.core) && !node.failed &&
           platform::monotonic_ms() < give_up)
        waits.applied_cond.wait_for(lock, std::chrono::milliseconds(20));
    waits.applied_waiters--;
    if (engine.applied.applied_slot < write.slot) {
        // A failed node, or a leader still unapplied at the overall deadline, times out. Lost
        // leadership, or a leader that only ran out of patience, marks the write deposed. With 3 s
        // of patience and 30 s left, a leader still unapplied after 3 s gives a deposed write.
        if (node.failed || (paxos_is_leader(*engine.core) && platform::monotonic_ms() >= deadline))
            return fail(Error::Timeout);
        write.deposed = true;
        return write;
    }
    const AppliedWrite& ring = engine.applied_writes[write.slot % kAppliedWriteRingSize];
    // The ring entry at slot % kAppliedWriteRingSize must still describe this slot and this batch;
    // anything else is Ambiguous.
    if (ring.slot != write.slot || ring.batch_id != write.batch) return fail(Error::Ambiguous);
    return write;
}

// The batch id of the write just proposed at `slot`: still in flight, or
// already applied (a lone voter decides at once).
BatchId proposed_batch(const Engine& engine, uint64_t slot) {
    // If the write is no longer in flight, the ring entry answers only while it still belongs to
    // `slot`; otherwise the batch id is empty.
    if (engine.in_flight.active) return engine.in_flight.batch_id;
    const AppliedWrite& ring = engine.applied_writes[slot % kAppliedWriteRingSize];
    return ring.slot == slot ? ring.batch_id : BatchId{};
}

// The engine's reserved tables come with the first write of a new
// database, as a write of their own. Returns the meta write when it is
// still pending on a deposed leader.
Result<std::optional<PendingWrite>> ensure_meta_schema(NodeRuntime& node, std::unique_lock<NodeMutex>& lock,
                                                       uint64_t deadline, uint64_t patience_ms) {
    Engine& engine = *node.engine;
    // An image job may be folding the WAL through the write connection.
    node.client_waits.applied_waiters++;
    // Waits up to the overall deadline, not the patience, polling every 5 ms with the node mutex
    // released while waiting.
    while (engine.image_busy && platform::monotonic_ms() < deadline)
        node.client_waits.applied_cond.wait_for(lock, std::chrono::milliseconds(5));
    node.client_waits.applied_waiters--;
    if (engine.image_busy) return fail(Error::Timeout);
    QV_ASSIGN_OR_RETURN(bool exists, meta_table_exists(engine));
    if (exists) return std::optional<PendingWrite>();
    auto created = create_meta_schema(engine);
    // The node is pumped after the creation attempt, before any creation error is returned.
    node_pump(node);
    if (!created) return fail(created.error());
    PendingWrite meta{created->slot, proposed_batch(engine, created->slot), true};
    QV_ASSIGN_OR_RETURN(PendingWrite waited, wait_for_write(node, lock, meta, deadline, patience_ms));
    // A deposed meta write goes back to the caller so it can be settled; an applied one leaves
    // nothing pending.
    if (waited.deposed) return std::optional<PendingWrite>(waited);
    return std::optional<PendingWrite>();
}

// One write through the node's engine: applied, or deposed with its fate
// open, or an error.
Result<PendingWrite> write_once(NodeRuntime& node, const std::string& sql, uint64_t deadline, uint64_t patience_ms) {
    // The node mutex is held for the whole attempt and released only inside the condition waits.
    std::unique_lock lock(node.mutex);
    Engine& engine = *node.engine;
    if (!paxos_is_leader(*engine.core)) return fail(Error::NotLeader);
    QV_ASSIGN_OR_RETURN(std::optional<PendingWrite> meta, ensure_meta_schema(node, lock, deadline, patience_ms));
    // Computed after the meta schema wait, so the patience for readiness counts from here.
    const uint64_t ready_by = attempt_end(deadline, patience_ms);
    // A deposed meta write ends the attempt, and the caller's SQL is not proposed.
    if (meta) return *meta;
    for (;;) {
        auto written = execute_write(engine, true, WriteRequest::of_script(sql.c_str()), {}, nullptr);
        // Pumped after every attempt, before its result is judged.
        node_pump(node);
        if (written)
            return wait_for_write(node, lock, PendingWrite{written->slot, proposed_batch(engine, written->slot)},
                                  deadline, patience_ms);
        // A leader still applying slots of its own (an inherited one, a
        // trim decision) takes the write once they are applied; one that
        // stays unready past its patience may be cut off from the majority.
        const bool transient = written.error() == Error::LeaderNotReady || written.error() == Error::WriteInFlight;
        // Anything but LeaderNotReady or WriteInFlight, lost leadership, or still being unready at
        // ready_by ends the attempt with the error.
        if (!transient || !paxos_is_leader(*engine.core) || platform::monotonic_ms() >= ready_by)
            return fail(written.error());
        // Waits 5 ms with the mutex released so the pending slots can be applied before the next
        // try.
        node.client_waits.applied_waiters++;
        node.client_waits.applied_cond.wait_for(lock, std::chrono::milliseconds(5));
        node.client_waits.applied_waiters--;
    }
}

}  // namespace

// Settled means exactly one voter leads, no voter has promised a ballot above the leader's, and
// every other voter names the leader. Non-voters and stopped members are left out. With voters 1
// to 3, where 1 leads at ballot b and 2 and 3 name 1 with promises no higher than b, the result is
// 1.
std::optional<uint32_t> wait_settled_members(uint32_t count, const MemberAccess& with, uint64_t timeout_ms) {
    struct Voter {
        uint32_t id = 0;
        bool leads = false;
        Ballot ballot;
        Ballot promised;
        std::optional<uint32_t> leader;
    };
    std::optional<uint32_t> settled;
    wait_until(
        [&] {
            settled.reset();
            std::vector<Voter> voters;
            for (uint32_t id = 1; id <= count; id++)
                with(id, [&](NodeRuntime& node) {
                    const PaxosCore& core = *node.engine->core;
                    if (!core.voter) return;
                    voters.push_back({id, paxos_is_leader(core), core.ballot, core.promised,
                                      core.leader_known ? std::optional(core.leader) : std::nullopt});
                });
            const Voter* leader = nullptr;
            for (const Voter& v : voters) {
                if (!v.leads) continue;
                // Two voters both claiming to lead means this round is not settled.
                if (leader != nullptr) return false;
                leader = &v;
            }
            if (leader == nullptr) return false;
            for (const Voter& v : voters)
                if (v.promised > leader->ballot || (&v != leader && v.leader != leader->id)) return false;
            settled = leader->id;
            return true;
        },
        timeout_ms);
    return settled;
}

void hold_write_gates(Cluster& cluster, bool held) {
    // Only members 1 to 3 are touched, and members that are not running are skipped.
    for (uint32_t id = 1; id <= 3; id++)
        cluster.with_node(id, [&](NodeRuntime& node) {
            if (held)
                node.client_waits.gate.held = true;
            else
                release_write_gate(node);
        });
}

Result<uint64_t> write_through_runtime(NodeRuntime& node, const std::string& sql, uint64_t timeout_ms) {
    // With a patience of 0, only a lost leadership leaves the write deposed, and that is reported
    // as Ambiguous rather than settled.
    QV_ASSIGN_OR_RETURN(PendingWrite write, write_once(node, sql, platform::monotonic_ms() + timeout_ms, 0));
    if (write.deposed) return fail(Error::Ambiguous);
    return write.slot;
}

// The first running member that has applied the slot and whose ring entry is no newer than the
// slot gives the answer. The result is empty when no member can tell.
std::optional<bool> Cluster::slot_holds(const PendingWrite& write) {
    std::optional<bool> holds;
    for (uint32_t id = 1; id <= size() && !holds; id++)
        with_node(id, [&](NodeRuntime& node) {
            const Engine& engine = *node.engine;
            if (engine.applied.applied_slot < write.slot) return;
            const AppliedWrite& ring = engine.applied_writes[write.slot % kAppliedWriteRingSize];
            // A ring entry overwritten since says nothing; look elsewhere.
            if (ring.slot == write.slot) holds = ring.batch_id == write.batch;
            else if (ring.slot < write.slot) holds = false;
        });
    return holds;
}

// A slot proposed by a deposed leader is decided only when a later leader
// proposes there: a no-op from the current leader settles it, as the
// resent write of a real client would.
Result<bool> Cluster::settle(const PendingWrite& write, uint64_t deadline) {
    // Loops until some member can answer or the deadline passes. Each round may add a no-op and
    // then waits up to 500 ms for an answer.
    for (;;) {
        if (std::optional<bool> holds = slot_holds(write)) return *holds;
        const uint64_t now = platform::monotonic_ms();
        if (now >= deadline) return fail(Error::Timeout);
        std::optional<uint32_t> leader = wait_for_leader(deadline - now);
        if (!leader) return fail(Error::Timeout);
        with_node(*leader, [&](NodeRuntime& node) {
            Engine& engine = *node.engine;
            // A leader that has already decided up to the slot needs no no-op; the slot will be
            // applied and answered as it is.
            if (!paxos_is_leader(*engine.core) || engine.core->decided_slot >= write.slot) return;
            if (!paxos_propose(*engine.core, make_noop_value(), *engine.output)) return;
            if (Status pumped = engine_pump(engine); !pumped) {
                // A pump failure fails the whole node rather than leaving the proposal half
                // handled.
                node_fail(node, pumped.error());
                return;
            }
            node_pump(node);
        });
        wait_until([&] { return slot_holds(write).has_value(); }, 500);
    }
}

Result<AcknowledgedWrite> Cluster::write(const std::string& sql, uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    Error last = Error::Timeout;
    for (;;) {
        const uint64_t now = platform::monotonic_ms();
        // Returns the last refusal seen, or Timeout if no attempt was refused.
        if (now >= deadline) return fail(last);
        std::optional<uint32_t> leader = wait_for_leader(deadline - now);
        if (!leader) return fail(Error::Timeout);
        Result<PendingWrite> attempt = fail(Error::NotLeader);
        {
            std::lock_guard lock(runtimes_mutex_);
            NodeRuntime* runtime = members_[*leader - 1]->runtime;
            // Runs under runtimes_mutex_, so the recorded runtime cannot be cleared while
            // write_once uses it.
            if (runtime != nullptr) attempt = write_once(*runtime, sql, deadline, kLeaderPatienceMs);
        }
        if (attempt && !attempt->deposed) return AcknowledgedWrite{*leader, attempt->slot};
        if (attempt) {
            // Retried only once the slot is known not to hold it.
            QV_ASSIGN_OR_RETURN(bool applied, settle(*attempt, deadline));
            // An applied user write is acknowledged. A meta write, or a slot shown not to hold the
            // write, goes round again, and the user's SQL is proposed afresh.
            if (applied && !attempt->meta) return AcknowledgedWrite{*leader, attempt->slot};
            continue;
        }
        last = attempt.error();
        // Only refusals that a later attempt can get past are retried.
        if (last != Error::NotLeader && last != Error::LeaderNotReady && last != Error::WriteInFlight) return fail(last);
        platform::sleep_ms(10);
    }
}

// Writes to the named member with no leader search; a member that is not running gives NotLeader.
Result<uint64_t> Cluster::write_on(uint32_t id, const std::string& sql, uint64_t timeout_ms) {
    std::lock_guard lock(runtimes_mutex_);
    NodeRuntime* runtime = members_[id - 1]->runtime;
    if (runtime == nullptr) return fail(Error::NotLeader);
    return write_through_runtime(*runtime, sql, timeout_ms);
}

bool Cluster::wait_applied(uint64_t slot, uint64_t timeout_ms) {
    return wait_until(
        [&] {
            for (uint32_t id = 1; id <= size(); id++) {
                NodeView v = view(id);
                // Members that are not running do not hold the wait back.
                if (v.running && v.applied_slot < slot) return false;
            }
            return true;
        },
        timeout_ms);
}

bool Cluster::decide_noops(uint64_t count, uint64_t timeout_ms) {
    auto first = wait_for_leader(30'000);
    if (!first) return false;
    // The target is fixed once from the first leader's applied slot, for example applied 40 and
    // count 10 gives 50.
    const uint64_t target = view(*first).applied_slot + count;
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        if (platform::monotonic_ms() >= deadline) return false;
        auto leader = wait_for_leader(30'000);
        if (!leader) return false;
        uint64_t last = 0;
        with_node(*leader, [&](NodeRuntime& node) {
            Engine& e = *node.engine;
            // Proposes at most 1000 no-ops per round, counted from the applied slot, pumping each
            // one. It stops at the target or at the first failed proposal or pump.
            for (uint64_t slot = e.applied.applied_slot; slot < target && slot < e.applied.applied_slot + 1000;) {
                auto proposed = paxos_propose(*e.core, make_noop_value(), *e.output);
                if (!proposed || !engine_pump(e)) break;
                slot = last = *proposed;
            }
            node_pump(node);
        });
        // Finished when nothing was proposed and the leader has applied up to the target.
        // Otherwise it waits for the leader to apply the last proposal or lose leadership, then
        // goes round again.
        if (last == 0 && view(*leader).applied_slot >= target) break;
        wait_until([&] {
            NodeView v = view(*leader);
            return !v.leader || v.applied_slot >= last;
        });
    }
    return wait_applied(target, 30'000);
}

// Every running member must match the first running one on applied slot, chain head and history
// digest. With no member running, the cluster counts as converged.
bool Cluster::wait_converged(uint64_t timeout_ms) {
    return wait_until(
        [&] {
            std::optional<NodeView> first;
            for (uint32_t id = 1; id <= size(); id++) {
                NodeView v = view(id);
                if (!v.running) continue;
                if (!first) {
                    first = v;
                    continue;
                }
                if (v.applied_slot != first->applied_slot || v.chain_head != first->chain_head ||
                    v.history_digest != first->history_digest)
                    return false;
            }
            return true;
        },
        timeout_ms);
}

std::vector<std::string> Cluster::query(uint32_t id, const std::string& sql) {
    std::vector<std::string> out;
    // Refused while an image job owns the image: asked again once it ends.
    wait_until([&] {
        bool asked = false;
        // Only the first column of each row is kept: null cells become "" and rows with no cells
        // are skipped. A node that is not running ends the wait with whatever was collected.
        const bool running = with_node(id, [&](NodeRuntime& node) {
            auto table = query_text_table(*node.engine, heap_memory(), sql, {}, QueryLimits{});
            asked = table || table.error() != Error::WriteInFlight;
            if (!table) return;
            for (uint64_t r = 0; r < table->row_count; r++) {
                const TextRow& row = table->rows[r];
                if (row.count == 0) continue;
                out.emplace_back(row.cells[0].data == nullptr ? ""
                                                              : std::string(row.cells[0].data, row.cells[0].length));
            }
        });
        return asked || !running;
    });
    return out;
}

// The destination config's stop_request, failure_len_ptr and failure_ptr are kept, and the
// source's copies of those three pointers are not used.
void adopt_settings(NodeConfig& config, const NodeSettings& settings) {
    NodeSettings& s = config.settings;
    const auto* stop_request = s.stop_request;
    auto* failure_len = s.failure_len_ptr;
    auto* failure = s.failure_ptr;
    s = settings;
    s.stop_request = stop_request;
    s.failure_len_ptr = failure_len;
    s.failure_ptr = failure;
}

ObservedNode::ObservedNode(const NodeSettings& settings) {
    adopt_settings(node_.config, settings);
    // The observer records the runtime under mutex_, which runtime() and with() also take.
    node_.config.settings.runtime_observer = [this](NodeRuntime* runtime) {
        std::lock_guard lock(mutex_);
        runtime_ = runtime;
    };
}

bool ObservedNode::start() {
    node_.start();
    // True only once a runtime is reported; a node that ends first gives false.
    return wait_until([&] { return runtime() != nullptr || node_done(node_.config.outcome); }) &&
           runtime() != nullptr;
}

NodeRuntime* ObservedNode::runtime() {
    std::lock_guard lock(mutex_);
    return runtime_;
}

// Takes mutex_ first, then the node mutex, and `f` runs with both held.
bool ObservedNode::with(const std::function<void(NodeRuntime&)>& f) {
    std::lock_guard lock(mutex_);
    if (runtime_ == nullptr) return false;
    std::lock_guard node_lock(runtime_->mutex);
    f(*runtime_);
    return true;
}

std::string ObservedNode::diagnostics() const {
    return node_done(node_.config.outcome) ? node_.diagnostics() : std::string();
}

// The child process starts the node on a thread and waits up to 10 s for a runtime or the node's
// end. It runs `body` with the pipe's write end, requests a stop, joins the thread and leaves
// through _exit with 0 if `body` ran and 2 otherwise. The parent keeps only the read end. If
// pipe() fails, nothing is forked.
ChildNode::ChildNode(const NodeSettings& settings, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        NodeConfig config;
        adopt_settings(config, settings);
        std::mutex mutex;
        std::condition_variable ready;
        NodeRuntime* runtime = nullptr;
        config.settings.runtime_observer = [&](NodeRuntime* r) {
            std::lock_guard lock(mutex);
            runtime = r;
            ready.notify_all();
        };
        auto thread = platform::Thread::spawn([&] { node_runtime_main(config, nullptr); });
        NodeRuntime* node = nullptr;
        {
            std::unique_lock lock(mutex);
            ready.wait_for(lock, std::chrono::seconds(10), [&] { return runtime != nullptr || node_done(config.outcome); });
            node = runtime;
        }
        if (node != nullptr) body(*node, fds[1]);
        config.outcome.stop_requested.store(1);
        if (thread) thread->join();
        ::_exit(node != nullptr ? 0 : 2);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
}

// A child that has not been reaped is killed and reaped, so no process outlives the object.
ChildNode::~ChildNode() {
    if (pid_ > 0 && !reaped_) {
        kill_now();
        wait_exit();
    }
    if (read_fd_ >= 0) ::close(read_fd_);
}

// Returns one line without its newline. A partial line stays in pending_ for the next call, and
// end of input, a read error or the deadline gives nullopt.
std::optional<std::string> ChildNode::read_line(uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        if (size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        const uint64_t now = platform::monotonic_ms();
        if (now >= deadline || read_fd_ < 0) return std::nullopt;
        pollfd p{read_fd_, POLLIN, 0};
        // A timed-out or interrupted poll goes round again, and the deadline check ends the loop.
        if (::poll(&p, 1, int(deadline - now)) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, size_t(n));
    }
}

void ChildNode::kill_now() {
    // Not signalled after reaping, when the pid may already belong to another process.
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Polls waitpid every 5 ms and returns the exit status of a normal exit, or -1 for a signal death.
// At the timeout it sends SIGKILL, reaps the child and returns -1. The result is cached once
// reaped.
int ChildNode::wait_exit(uint64_t timeout_ms) {
    if (pid_ <= 0) return -1;
    if (reaped_) return exit_code_;
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exit_code_;
        }
        if (platform::monotonic_ms() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            return exit_code_ = -1;
        }
        platform::sleep_ms(5);
    }
}

}  // namespace qv::test
