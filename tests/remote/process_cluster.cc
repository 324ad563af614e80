/*
 * Runs a loopback cluster of member processes, plus the helpers tests use to drive pools over it.
 * The constructor reserves one port per member, holding those sockets until destruction, and can
 * start one proxy per ordered pair of distinct members. start() spawns a member with its member
 * list and waits for its "ready" line, stop() closes its input and waits for a clean exit, and
 * kill() SIGKILLs and reaps it; isolate() and heal() cut and restore peer links through the
 * proxies. The free functions open pools, settle a pending write, parse status JSON, and poll
 * monitors until enough members name one leader.
 */
#include "tests/remote/process_cluster.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/hosted/hosted_test_support.h"
#include "tests/node/support/port_hold.h"

// environ is passed to posix_spawn so each member inherits the test's own environment.
extern char** environ;

namespace qv::test {

namespace {

constexpr const char* kHost = "127.0.0.1";

}  // namespace

ProcessCluster::ProcessCluster(std::string member_program, uint32_t members, bool quiet, bool peer_proxies)
    : program_(std::move(member_program)), quiet_(quiet), root_(make_temp_dir()), members_(members) {
    secret_ = root_ + "/secret";
    write_file(secret_, "5fdbc1841f47e7461eda8954488974856989bf207e2feb4d");
    std::vector<uint16_t> ports;
    for (uint32_t id = 1; id <= members; id++) {
        auto held = reserve_port(kHost);
        if (held) port_holds_.push_back(*held);
        // When a reservation fails the port is 0 but an address is still pushed, keeping
        // addresses_ aligned with ids.
        ports.push_back(held ? platform::local_port(*held).value_or(0) : 0);
        addresses_.push_back(loopback(ports.back()));
    }
    // Without proxies, proxies_ stays empty, which member_list, proxy() and describe() all read as
    // no proxies.
    if (!peer_proxies) return;
    proxies_.resize(members);
    for (uint32_t from = 0; from < members; from++) {
        proxies_[from].resize(members);
        for (uint32_t to = 0; to < members; to++) {
            if (to == from) continue;
            // The proxy for from->to forwards to the target's own port; a failed start leaves a
            // null entry, which empties member_list(from + 1) and makes start fail for that
            // member.
            auto proxy = TcpProxy::start(kHost, ports[to]);
            if (proxy) proxies_[from][to] = std::move(*proxy);
        }
    }
}

ProcessCluster::~ProcessCluster() {
    // Every member is stopped before the port holds are released and the root directory removed.
    for (uint32_t id = 1; id <= size(); id++) {
        if (!stop(id)) kill(id);
    }
    for (platform::Socket held : port_holds_) platform::close_socket(held);
    remove_test_dir(root_);
}

std::optional<PipedChild> spawn_piped(std::vector<std::string> args, bool quiet) {
    // Both pipes are close-on-exec, so the child keeps only the copies dup2'd onto descriptors 0
    // and 1, which dup2 leaves open across exec.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return std::nullopt;
    }
    std::vector<char*> argv;
    // argv points into args, which stays alive until posix_spawn has returned.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // When quiet, the child's descriptor 2 is reopened on /dev/null.
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    PipedChild child;
    // argv[0] is used as the program path as given; posix_spawn does no PATH search.
    const int spawned = ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then drops the child's pipe ends, so closing `to` is what gives the child
    // end-of-file on its input, and the child's exit gives end-of-file on `from`.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return std::nullopt;
    }
    child.to = in[1];
    child.from = out[0];
    return child;
}

std::string ProcessCluster::directory(uint32_t id) const { return root_ + "/member-" + std::to_string(id); }

bool ProcessCluster::start(uint32_t id) {
    Member& m = members_[id - 1];
    // A member that is already running counts as started and is not spawned again.
    if (m.pid > 0) return true;
    const std::vector<std::string> list = member_list(id);
    if (list.empty()) return false;
    // Arguments follow the member program's order: directory, node id, cluster id, secret file,
    // then every member address.
    std::vector<std::string> args = {program_, directory(id), std::to_string(id), "soak",
                                     secret_};
    args.insert(args.end(), list.begin(), list.end());
    std::optional<PipedChild> child = spawn_piped(std::move(args), quiet_);
    if (!child) return false;
    m.pid = child->pid;
    m.to_member = child->to;
    m.from_member = child->from;
    // Waits up to 120 s for exactly "ready"; "failed", end-of-file or a timeout all lead to
    // killing the member.
    if (read_line(m, 120'000) == "ready") return true;
    kill(id);
    return false;
}

bool ProcessCluster::stop(uint32_t id, uint64_t timeout_ms) {
    Member& m = members_[id - 1];
    if (m.pid <= 0) return true;
    ::close(m.to_member);
    m.to_member = -1;
    std::optional<int> status = wait_exit(m, timeout_ms);
    if (!status) kill(id);
    forget(m);
    // Only an exit with status 0 counts as clean; death by signal or a timeout gives false.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

void ProcessCluster::kill(uint32_t id) {
    Member& m = members_[id - 1];
    if (m.pid <= 0) return;
    ::kill(m.pid, SIGKILL);
    int status = 0;
    ::waitpid(m.pid, &status, 0);
    if (m.to_member >= 0) ::close(m.to_member);
    m.to_member = -1;
    forget(m);
}

std::optional<int> ProcessCluster::wait_exit(Member& m, uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        // Polls with WNOHANG every 10 ms until the deadline and returns the raw status for
        // WIFEXITED to check.
        if (::waitpid(m.pid, &status, WNOHANG) == m.pid) return status;
        if (platform::monotonic_ms() >= deadline) return std::nullopt;
        platform::sleep_ms(10);
    }
}

void ProcessCluster::forget(Member& m) {
    if (m.from_member >= 0) ::close(m.from_member);
    m.from_member = -1;
    // pid -1 is what running() and pid() read as not running.
    m.pid = -1;
}

std::string ProcessCluster::read_line(Member& m, uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    std::string line;
    for (;;) {
        const uint64_t now = platform::monotonic_ms();
        if (now >= deadline) return line;
        pollfd p{m.from_member, POLLIN, 0};
        // poll gets only the time left, and a timeout or interruption just loops back to the
        // deadline check.
        if (::poll(&p, 1, int(deadline - now)) <= 0) continue;
        char c = 0;
        // Reading one byte at a time consumes nothing past the newline; end-of-file or an error
        // returns the partial line, which cannot equal "ready".
        if (::read(m.from_member, &c, 1) != 1 || c == '\n') return line;
        line.push_back(c);
    }
}

std::vector<std::string> ProcessCluster::member_list(uint32_t id) const {
    // Without proxies every member gets the same list of direct addresses.
    if (proxies_.empty()) return addresses_;
    std::vector<std::string> list;
    for (uint32_t other = 1; other <= size(); other++) {
        // Each member lists itself at its own address and each peer at the port of its own proxy
        // to that peer; in a three-member cluster, member 2 gets the 2->1 proxy port, its own
        // address, then the 2->3 proxy port.
        if (other == id) {
            list.push_back(addresses_[id - 1]);
            continue;
        }
        const TcpProxy* p = proxies_[id - 1][other - 1].get();
        if (p == nullptr) return {};
        list.push_back(loopback(p->port()));
    }
    return list;
}

TcpProxy* ProcessCluster::proxy(uint32_t from, uint32_t to) {
    // Ids are 1-based; the same id, an id above the proxy table size, or an empty table (no
    // proxies) gives null.
    if (from == to || from > proxies_.size() || to > proxies_.size()) return nullptr;
    return proxies_[from - 1][to - 1].get();
}

void ProcessCluster::isolate(uint32_t id) {
    for (uint32_t other = 1; other <= size(); other++) {
        // Both directions are cut: what id dials and what dials id.
        if (TcpProxy* p = proxy(id, other)) p->set_both(ProxyBehaviour::partition());
        if (TcpProxy* p = proxy(other, id)) p->set_both(ProxyBehaviour::partition());
    }
}

void ProcessCluster::heal() {
    // Every proxy is set back to pass, including links that isolate never cut.
    for (auto& row : proxies_)
        for (auto& p : row)
            if (p) p->set_both(ProxyBehaviour::pass());
}

std::string ProcessCluster::describe() const {
    std::ostringstream out;
    for (uint32_t id = 1; id <= size(); id++) {
        out << "member " << id << " at " << addresses_[id - 1];
        if (!proxies_.empty()) {
            out << ", dialled by its peers through";
            for (uint32_t from = 1; from <= size(); from++) {
                if (from == id) continue;
                const TcpProxy* p = proxies_[from - 1][id - 1].get();
                out << " " << from << "->" << (p ? std::to_string(p->port()) : "none");
            }
        }
        out << "\n";
    }
    return out.str();
}

NativeHandle* open_process_cluster_pool(const std::vector<std::string>& seeds, const std::string& secret,
                                        uint64_t pool_size, uint64_t operation_timeout_ms) {
    // texts points into seeds, which the caller keeps alive through the open call.
    std::vector<const char*> texts;
    for (const std::string& s : seeds) texts.push_back(s.c_str());
    CRemoteOptions options{};
    options.seeds = texts.data();
    options.seed_count = texts.size();
    options.auth_file = secret.c_str();
    options.allow_psk = 1;
    options.pool_size = pool_size;
    options.connect_timeout_ms = 30'000;
    options.operation_timeout_ms = operation_timeout_ms;
    NativeHandle* handle = nullptr;
    // Any status other than Ok gives null.
    return qavelbase_remote_open(&options, &handle) == StatusCode::Ok ? handle : nullptr;
}

PendingOutcome settle_pending(NativeHandle* pool, uint64_t deadline_ms,
                              const std::function<void(const std::string&)>& odd) {
    // Loops until the deadline. A Failure other than WriteUnresolved is retried at once without
    // reporting, and any other unexpected status or message is passed to odd and retried.
    while (platform::monotonic_ms() < deadline_ms) {
        CExecResult result{};
        const StatusCode st = qavelbase_remote_resolve_pending(pool, &result);
        // The message is read right after each resolve so that it belongs to that call.
        const std::string message = qavelbase_remote_errmsg(pool);
        if (st == StatusCode::Ok) return PendingOutcome::Applied;
        // A Misuse with any other message is not treated as settled and falls through to odd.
        if (st == StatusCode::Misuse && message == "no pending write") return PendingOutcome::NotApplied;
        // The node refused the kept write: it is dropped, never applied.
        if (st == StatusCode::StatementFailed) return PendingOutcome::NotApplied;
        if (st == StatusCode::Failure && message == "WriteUnresolved") return PendingOutcome::Unknown;
        if (st != StatusCode::Failure) odd("resolve " + std::to_string(int(st)) + " " + message);
    }
    return PendingOutcome::Unsettled;
}

namespace {

// The unsigned number after `"key":`; none when it is missing or null.
std::optional<uint64_t> status_number(const std::string& status, std::string_view key) {
    // For `"leader":3,` the key "leader" gives 3; for `"leader":null` the first character after
    // the colon is not a digit, so it gives none. Only the first occurrence of the key is read.
    const std::string member = "\"" + std::string(key) + "\":";
    const size_t at = status.find(member);
    if (at == std::string::npos) return std::nullopt;
    const char* digits = status.c_str() + at + member.size();
    if (*digits < '0' || *digits > '9') return std::nullopt;
    return std::strtoull(digits, nullptr, 10);
}

}  // namespace

MemberView read_member_view(const std::string& status) {
    MemberView view;
    view.leads = status.find(R"("role":"leader")") != std::string::npos;
    if (std::optional<uint64_t> leader = status_number(status, "leader")) view.leader = uint32_t(*leader);
    // A status without the segment count reads as 0 segments.
    view.journal_segments = status_number(status, "journal_segment_count").value_or(0);
    return view;
}

std::optional<MemberView> member_view(NativeHandle* monitor) {
    char* text = nullptr;
    if (qavelbase_remote_status_json(monitor, &text) != StatusCode::Ok) return std::nullopt;
    // The returned C string is copied before qavelbase_string_free releases it.
    const std::string status(text);
    qavelbase_string_free(text);
    return read_member_view(status);
}

namespace {

// A member that leads and that `enough(naming, running)` says enough
// members name; none at the deadline.
std::optional<uint32_t> leader_named(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                     uint64_t timeout_ms, bool (*enough)(uint32_t naming, uint32_t running)) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    while (platform::monotonic_ms() < deadline) {
        // Slot 0 is unused so views is indexed by member id; a member that is not running keeps no
        // view and counts neither as running nor as naming.
        std::vector<std::optional<MemberView>> views(cluster.size() + 1);
        uint32_t running = 0;
        for (uint32_t id = 1; id <= cluster.size(); id++)
            if (cluster.running(id)) views[id] = member_view(monitors[id - 1]), running++;
        for (uint32_t candidate = 1; candidate <= cluster.size(); candidate++) {
            if (!views[candidate] || !views[candidate]->leads) continue;
            uint32_t naming = 0;
            // The candidate's own view counts too. With 3 running and members 1 and 2 naming
            // leader 2, naming is 2: agreed_leader accepts it, but settled_leader waits until
            // member 3 names it too.
            for (uint32_t id = 1; id <= cluster.size(); id++) naming += views[id] && views[id]->leader == candidate;
            if (enough(naming, running)) return candidate;
        }
        // Polls every 50 ms until the deadline.
        platform::sleep_ms(50);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> agreed_leader(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                      uint64_t timeout_ms) {
    // Two naming members are enough regardless of how many are running.
    return leader_named(cluster, monitors, timeout_ms, [](uint32_t naming, uint32_t) { return naming >= 2; });
}

std::optional<uint32_t> settled_leader(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                       uint64_t timeout_ms) {
    return leader_named(cluster, monitors, timeout_ms,
                        [](uint32_t naming, uint32_t running) { return naming == running; });
}

}  // namespace qv::test
