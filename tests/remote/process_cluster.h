// A loopback cluster of data-voters, each a process of its own (the
// remote_cluster_member program), so that a member can be SIGKILLed; and
// remote pools over it in the development shared-secret mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/remote/qavelbase_remote.h"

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
    // write their diagnostics to /dev/null.
    ProcessCluster(std::string member_program, uint32_t members, bool quiet = false);
    ~ProcessCluster();
    ProcessCluster(const ProcessCluster&) = delete;
    ProcessCluster& operator=(const ProcessCluster&) = delete;

    uint32_t size() const { return uint32_t(members_.size()); }
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::string& secret() const { return secret_; }
    bool running(uint32_t id) const { return members_[id - 1].pid > 0; }
    // The member's process id; -1 when it is not running.
    pid_t pid(uint32_t id) const { return members_[id - 1].pid; }

    // Spawns the member and waits until it serves.
    bool start(uint32_t id);
    // Closes the member's input and waits for its clean exit; false when it
    // failed or did not end in time (it is then killed).
    bool stop(uint32_t id, uint64_t timeout_ms = 60'000);
    // SIGKILL, and waits until the process is gone.
    void kill(uint32_t id);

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

    std::string program_;
    bool quiet_ = false;
    std::string root_;
    std::string secret_;
    std::vector<std::string> addresses_;
    std::vector<Member> members_;
};

// A pool over `seeds` with the cluster's secret; null when the open failed.
NativeHandle* open_process_cluster_pool(const std::vector<std::string>& seeds, const std::string& secret,
                                        uint64_t pool_size, uint64_t operation_timeout_ms = 10'000);

// A member's view from its status answer: whether it leads, and whom it
// names as leader.
struct MemberView {
    bool leads = false;
    std::optional<uint32_t> leader;
};
// `monitor`: a pool whose only seed is the member.
std::optional<MemberView> member_view(NativeHandle* monitor);

// A leader that leads and that another member names too; none at the
// deadline. `monitors[id - 1]` watches member id.
std::optional<uint32_t> agreed_leader(const ProcessCluster& cluster, const std::vector<NativeHandle*>& monitors,
                                      uint64_t timeout_ms);

}  // namespace qv::test
