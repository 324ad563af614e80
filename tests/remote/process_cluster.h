// A loopback cluster of data-voters, each a process of its own (the
// remote_cluster_member program), so that a member can be SIGKILLed, and
// optionally with every peer link through a fault proxy of its own; and
// remote pools over it in the development shared-secret mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/remote/qavelbase_remote.h"
#include "tests/node/support/tcp_proxy.h"

namespace qv::test {

// A child process whose input and output are pipes: `to` writes its input,
// `from` reads its output.
struct PipedChild {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
};
// Spawns `args` (the program first); standard error goes to /dev/null when
// `quiet`. None when the spawn failed.
std::optional<PipedChild> spawn_piped(std::vector<std::string> args, bool quiet);

class ProcessCluster {
public:
    // `member_program`: the path of remote_cluster_member. Quiet members
    // write their diagnostics to /dev/null. With `peer_proxies` each member
    // reaches each other one through a proxy of that ordered pair, while
    // clients still reach every member directly at its address.
    ProcessCluster(std::string member_program, uint32_t members, bool quiet = false, bool peer_proxies = false);
    ~ProcessCluster();
    ProcessCluster(const ProcessCluster&) = delete;
    ProcessCluster& operator=(const ProcessCluster&) = delete;

    uint32_t size() const { return uint32_t(members_.size()); }
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::string& secret() const { return secret_; }
    bool running(uint32_t id) const { return members_[id - 1].pid > 0; }
    // The member's process id; -1 when it is not running.
    pid_t pid(uint32_t id) const { return members_[id - 1].pid; }
    // The member's data directory.
    std::string directory(uint32_t id) const;

    // Spawns the member and waits until it serves.
    bool start(uint32_t id);
    // Closes the member's input and waits for its clean exit; false when it
    // failed or did not end in time (it is then killed).
    bool stop(uint32_t id, uint64_t timeout_ms = 60'000);
    // SIGKILL, and waits until the process is gone.
    void kill(uint32_t id);

    // The proxy that carries what `from` dials to `to`; null without peer
    // proxies.
    TcpProxy* proxy(uint32_t from, uint32_t to);
    // Cuts every peer link between `id` and the others, both ways, leaving
    // its client side reachable; heal() puts every peer link back.
    void isolate(uint32_t id);
    void heal();
    // Every member's address and the proxy ports its peers dial, to rerun a
    // failed test by hand.
    std::string describe() const;

private:
    // A member process: stdin closed stops it cleanly.
    struct Member {
        pid_t pid = -1;
        int to_member = -1;
        int from_member = -1;
    };
    static std::optional<int> wait_exit(Member& m, uint64_t timeout_ms);
    static void forget(Member& m);
    static std::string read_line(Member& m, uint64_t timeout_ms);
    // The member list `id` starts with: its own address, and its peers' as
    // it reaches them; empty when a proxy is missing.
    std::vector<std::string> member_list(uint32_t id) const;

    std::string program_;
    bool quiet_ = false;
    std::string root_;
    std::string secret_;
    std::vector<std::string> addresses_;
    std::vector<Member> members_;
    // The members' own ports, held so that nobody else takes them (see
    // reserve_port).
    std::vector<platform::Socket> port_holds_;
    // proxies_[from - 1][to - 1]; empty without peer proxies.
    std::vector<std::vector<std::unique_ptr<TcpProxy>>> proxies_;
};

// A pool over `seeds` with the cluster's secret; null when the open failed.
NativeHandle* open_process_cluster_pool(const std::vector<std::string>& seeds, const std::string& secret,
                                        uint64_t pool_size, uint64_t operation_timeout_ms = 10'000);

// The message of a write left pending, to be resolved before the pool
// writes again.
inline constexpr std::string_view kPendingMessage = "write pending: call qavelbase_remote_resolve_pending";

// What resolving a pool's pending write found out.
enum class PendingOutcome : uint8_t {
    Applied,
    NotApplied,  // refused by the node, or no write was pending
    Unknown,     // the node can no longer tell
    Unsettled,   // still unknown at the deadline
};
// Resolves the pool's pending write, again while its fate is unknown or no
// node is reachable. `odd` gets each answer a resolve should never give.
PendingOutcome settle_pending(NativeHandle* pool, uint64_t deadline_ms,
                              const std::function<void(const std::string&)>& odd);

// A member's view from its status answer: whether it leads, whom it names
// as leader, and how many journal segments it holds.
struct MemberView {
    bool leads = false;
    std::optional<uint32_t> leader;
    uint64_t journal_segments = 0;
};
MemberView read_member_view(const std::string& status);
// `monitor`: a pool whose only seed is the member.
std::optional<MemberView> member_view(NativeHandle* monitor);

// A leader that leads and that another member names too; none at the
// deadline. `monitors[id - 1]` watches member id.
std::optional<uint32_t> agreed_leader(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                      uint64_t timeout_ms);
// A leader that every running member names: each has heard from it, so
// none is left to campaign above it when its election timeout runs out and
// make it run its election again under the first request. A member's status
// shows no promised ballot; naming the leader is what it shows of following
// it. None at the deadline.
std::optional<uint32_t> settled_leader(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                       uint64_t timeout_ms);

}  // namespace qv::test
