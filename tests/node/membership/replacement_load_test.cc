// Voters replaced one after another while clients write, on members that
// each run in a process of their own over mutual TLS, driven the way an
// operator drives them: "replace-voter" from an allowed administrator, a
// JOIN file for the new member. Each change may see the leader, the member
// it replaces or the new member SIGKILLed and restarted while its stop sign
// is in flight, or a follower that stays SIGSTOPped until it is far behind
// and let go just before the change is asked for. Checked from the clients' own
// records: every acknowledged write is on every final member, before and
// after they all restart; every replaced member retired; every new member
// caught up. How long writes stopped around each change, how long the
// accepted request waited at the leader and the refusals before it are
// printed, bounded only for liveness.
//
// QV_REPLACE_ROUNDS=<n> runs n changes in a row, the faults taking turns,
// with QV_REPLACE_WRITES acknowledged writes before each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/server/answer_writer.h"
#include "client/server/dispatch.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/database_id.h"
#include "engine/store/registry_format.h"
#include "node/config/client_identity.h"
#include "platform/clock.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"
#include "util/hex.h"

namespace qv::test {
namespace {

constexpr uint32_t kVoters = 3;
// Generous: a change that has not settled by then is stuck, not slow.
constexpr uint64_t kLivenessMs = 90'000;
// Writes acknowledged while a follower is held, for it to be far behind at
// the stop sign: more than one step of the apply and one learn range.
constexpr size_t kBehindWrites = 800;

// ---- the member's side, in its child process --------------------------

const ClientIdentity& operator_identity() {
    static const ClientIdentity identity = client_identity_from_common_name("qavel-admin-ops");
    return identity;
}

std::string ask_node(NodeRuntime& node, const std::string& request) {
    AnswerWriter answer;
    if (!dispatch_client_request(node, request, operator_identity(), answer)) return "{\"ok\":false}";
    return std::string(answer.text());
}

struct ChildReport {
    int fd;
    std::mutex mutex;
    void line(const std::string& text) {
        std::lock_guard lock(mutex);
        const std::string out = text + "\n";
        for (size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
};

// A client on the member's own machine: while its member leads, it writes
// rows with keys of its own through the client ops, and reports each
// acknowledged one. Once quiet it ends.
void write_while_leading(NodeRuntime& node, ChildReport& report, int64_t first_key, const std::atomic<bool>& stop,
                         const std::atomic<bool>& quiet) {
    int64_t key = first_key;
    bool table = false;
    while (!stop.load() && !quiet.load()) {
        bool leads = false;
        {
            std::lock_guard lock(node.mutex);
            leads = paxos_is_leader(*node.engine->core) && !node.retired;
        }
        if (!leads) {
            platform::sleep_ms(5);
            continue;
        }
        if (!table) {
            const std::string answer =
                ask_node(node, R"j({"op":"exec","sql":"create table if not exists t(k integer primary key)"})j");
            table = answer.starts_with("{\"ok\":true");
            if (!table) platform::sleep_ms(5);
            continue;
        }
        const std::string answer =
            ask_node(node, "{\"op\":\"exec\",\"sql\":\"insert into t values (" + std::to_string(key) + ")\"}");
        if (answer.starts_with("{\"ok\":true")) report.line("ack " + std::to_string(key));
        else if (answer.find("no such table") != std::string::npos) table = false;
        else platform::sleep_ms(2);
        key++;
    }
}

// The keys of t, space-separated; "none" when the table is not there yet.
std::string table_keys(NodeRuntime& node) {
    for (int attempt = 0; attempt < 2000; attempt++) {
        std::lock_guard lock(node.mutex);
        auto table = query_text_table(*node.engine, heap_memory(), "select k from t order by k", {}, QueryLimits{});
        if (!table) {
            if (table.error() == Error::WriteInFlight) continue;
            return std::string("error ") + std::string(error_name(table.error()));
        }
        std::string keys = "keys";
        for (uint64_t r = 0; r < table->row_count; r++)
            keys += " " + std::string(table->rows[r].cells[0].data, table->rows[r].cells[0].length);
        return keys;
    }
    return "error busy";
}

std::string registry_line(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    const Engine& e = *node.engine;
    if (!e.registry) return "registry none";
    return "registry " + std::to_string(e.registry->configuration_id) + " " +
           hex_bytes_in_order(compute_registry_digest(*e.registry)) + " " + database_id_text(e.database_id);
}

// The child's body: writers, and the operator's commands read from
// `command_fd`, one a line, each answered by one line "re <answer>".
void serve_member(NodeRuntime& node, int report_fd, int command_fd, int64_t first_key, const std::string& log_path) {
    // What the node logs from now on goes to a file of this run's own.
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
        ::dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
    }
    ChildReport report{report_fd, {}};
    report.line("serving");
    std::atomic<bool> stop{false}, quiet{false};
    std::vector<std::thread> writers;
    for (int64_t w = 0; w < 2; w++)
        writers.emplace_back([&, w] { write_while_leading(node, report, first_key + w * 100'000'000, stop, quiet); });
    std::string pending;
    for (bool running = true; running;) {
        pollfd p{command_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            if (::getppid() == 1) break;
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(command_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
        for (size_t end; running && (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "stop") {
                running = false;
            } else if (command == "quiet") {
                // Answered once no write of this member's clients is on its
                // way: one still running would land after the members were
                // found to agree.
                quiet.store(true);
                for (std::thread& w : writers) w.join();
                writers.clear();
                report.line("re quiet");
            } else if (command == "status") {
                report.line("re " + ask_node(node, R"({"op":"status"})"));
            } else if (command == "hold") {
                const LongestHold hold = node.mutex.take_longest_hold();
                report.line("re " + std::to_string(hold.ns / 1'000'000) + " ms at " + hold.where());
            } else if (command == "registry") {
                report.line("re " + registry_line(node));
            } else if (command == "keys") {
                report.line("re " + table_keys(node));
            } else if (command.starts_with("ask ")) {
                report.line("re " + ask_node(node, command.substr(4)));
            }
        }
    }
    stop.store(true);
    for (std::thread& w : writers) w.join();
}

// ---- the operator's side ----------------------------------------------

std::optional<uint64_t> json_u64(const std::string& text, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return std::nullopt;
    const char* p = text.c_str() + at + tag.size();
    if (*p < '0' || *p > '9') return std::nullopt;
    return std::strtoull(p, nullptr, 10);
}

std::string json_text(const std::string& text, const std::string& key) {
    const std::string tag = "\"" + key + "\":\"";
    const size_t at = text.find(tag);
    if (at == std::string::npos) return {};
    const size_t end = text.find('"', at + tag.size());
    return text.substr(at + tag.size(), end - at - tag.size());
}

struct MemberStatus {
    bool answered = false;
    uint64_t configuration_id = 0;
    uint64_t applied_slot = 0;
    std::string role;
    std::string phase;
    std::string health;
    std::string text;
};

enum class Fault : uint8_t { none, kill_leader, kill_old, kill_new, follower_behind };

const char* fault_name(Fault f) {
    switch (f) {
        case Fault::none: return "none";
        case Fault::kill_leader: return "kill-leader";
        case Fault::kill_old: return "kill-old";
        case Fault::kill_new: return "kill-new";
        case Fault::follower_behind: return "follower-behind";
    }
    return "?";
}

struct Change {
    bool replace_leader;  // the member replaced leads when the change is asked for
    Fault fault;
};

struct RoundFigures {
    uint64_t longest_stop_ms = 0;  // longest time between two acknowledged writes
    uint64_t catch_up_ms = 0;      // from the new member's start to its catching up
    uint64_t settle_ms = 0;        // from the request to the change settled everywhere
    uint64_t held_ms = 0;          // from the first request to the one accepted
    uint64_t waited_ms = 0;        // the accepted request's own time at the leader
    // Refusals before it: a write in progress, the leader applying slots,
    // a voter that stays catching up, anything else (not the leader, say).
    uint32_t write_busy = 0;
    uint32_t applying = 0;
    uint32_t catching_up = 0;
    uint32_t other = 0;
    uint32_t refusals() const { return write_busy + applying + catching_up + other; }
};

class LoadCluster {
public:
    explicit LoadCluster(uint32_t changes) {
        // A member that ended leaves its command pipe without a reader: the
        // write fails, and the member's silence fails the check that asked.
        ::signal(SIGPIPE, SIG_IGN);
        ClusterOptions options;
        options.transport = ClusterTransport::mutual_tls;
        options.voters = kVoters;
        // The layout's learners give the new members their ports,
        // certificates and data directories; they are no members.
        options.learners.assign(changes, NodeRole::Standby);
        layout_ = std::make_unique<Cluster>(options);
        for (uint32_t id = 1; id <= kVoters; id++) members_.push_back(member_entry(id));
    }

    ~LoadCluster() {
        for (auto& [id, m] : nodes_) {
            resume(id);
            stop_child(id);
        }
    }

    NodeMember member_entry(uint32_t id) const {
        const NodeSettings s = layout_->settings(id);
        return NodeMember{s.listen_host, id, s.listen_port, NodeRole::DataVoter};
    }

    NodeSettings settings(uint32_t id) const {
        NodeSettings s = layout_->settings(id);
        s.members = members_;
        if (std::none_of(s.members.begin(), s.members.end(), [&](const NodeMember& m) { return m.node_id == id; }))
            s.members.push_back(member_entry(id));
        s.admin_allow_list = {"ops"};
        return s;
    }

    // Starts (or restarts) member `id` in a child process of its own.
    bool start(uint32_t id) {
        Node& n = nodes_[id];
        if (n.settings.node_id == 0) n.settings = settings(id);
        stop_child(id);
        int fds[2];
        if (::pipe(fds) != 0) return false;
        const int64_t first_key = int64_t(id) * 1'000'000'000'000 + int64_t(++n.incarnation) * 1'000'000'000;
        const int command_read = fds[0];
        n.log_path = logs_.path() + "/node-" + std::to_string(id) + "-" + std::to_string(n.incarnation) + ".log";
        const std::string log_path = n.log_path;
        n.child = std::make_unique<ChildNode>(n.settings, [command_read, first_key, log_path](NodeRuntime& node, int fd) {
            serve_member(node, fd, command_read, first_key, log_path);
        });
        ::close(fds[0]);
        n.command_fd = fds[1];
        n.lines.clear();
        n.started_ms = platform::monotonic_ms();
        return wait_line(id, "serving", 15'000);
    }

    void kill(uint32_t id) {
        Node& n = nodes_[id];
        if (!n.child) return;
        n.child->kill_now();
        (void)n.child->wait_exit();
        drop_child(n);
    }

    void stop_child(uint32_t id) {
        Node& n = nodes_[id];
        if (!n.child) return;
        send(id, "stop");
        (void)n.child->wait_exit(15'000);
        drop_child(n);
    }

    bool running(uint32_t id) { return nodes_.count(id) != 0 && nodes_[id].child != nullptr; }

    // A member held by SIGSTOP: its peers see it silent, its sockets stay
    // open, and it goes on from where it was when it is let go.
    void pause(uint32_t id) {
        Node& n = nodes_[id];
        if (!n.child || n.paused) return;
        ASSERT_EQ(::kill(n.child->pid(), SIGSTOP), 0);
        n.paused = true;
    }

    void resume(uint32_t id) {
        Node& n = nodes_[id];
        if (!n.child || !n.paused) return;
        ASSERT_EQ(::kill(n.child->pid(), SIGCONT), 0);
        n.paused = false;
    }

    bool paused(uint32_t id) { return nodes_.count(id) != 0 && nodes_[id].paused; }

    // What the other members logged, for a failure message.
    std::string logs_of_others(uint32_t id) {
        std::string text;
        for (auto& [other, n] : nodes_)
            if (other != id && n.child) text += "-- node " + std::to_string(other) + ":\n" + read_log(other);
        return text;
    }

    std::string read_log(uint32_t id) {
        std::ifstream in(nodes_[id].log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Reads what every child wrote, for about `ms`: acknowledged writes are
    // recorded with the time they were seen; answers wait for their asker.
    void pump(uint64_t ms) {
        const uint64_t until = platform::monotonic_ms() + ms;
        do {
            bool any = false;
            for (auto& [id, n] : nodes_) {
                if (!n.child) continue;
                any = true;
                while (auto line = n.child->read_line(1)) take(n, *line);
            }
            if (!any) platform::sleep_ms(5);
        } while (platform::monotonic_ms() < until);
    }

    // One command's answer; empty when the member ended or did not answer.
    std::string ask(uint32_t id, const std::string& command, uint64_t timeout_ms = 20'000) {
        if (!running(id) || paused(id)) return {};
        send(id, command);
        const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
        Node& n = nodes_[id];
        while (platform::monotonic_ms() < deadline && n.child) {
            for (auto it = n.lines.begin(); it != n.lines.end(); ++it)
                if (it->starts_with("re ")) {
                    std::string answer = it->substr(3);
                    n.lines.erase(it);
                    return answer;
                }
            pump(5);
        }
        return {};
    }

    // The longest hold of the node mutex on a current member since the last
    // ask, and where it was: "<ms> ms at <step> on node <id>".
    std::string longest_hold() {
        std::string longest;
        uint64_t longest_ms = 0;
        for (const NodeMember& m : members_) {
            const std::string answer = ask(m.node_id, "hold");
            const uint64_t ms = std::strtoull(answer.c_str(), nullptr, 10);
            if (answer.empty() || (!longest.empty() && ms <= longest_ms)) continue;
            longest_ms = ms;
            longest = answer + " on node " + std::to_string(m.node_id);
        }
        return longest;
    }

    MemberStatus status(uint32_t id) {
        MemberStatus s;
        s.text = ask(id, "status", 10'000);
        if (s.text.empty()) return s;
        s.answered = true;
        s.configuration_id = json_u64(s.text, "configuration_id").value_or(0);
        s.applied_slot = json_u64(s.text, "applied_slot").value_or(0);
        s.role = json_text(s.text, "role");
        s.phase = json_text(s.text, "phase");
        s.health = json_text(s.text, "health");
        return s;
    }

    // Pumps until `done`, or false at the deadline.
    bool wait_for(const std::function<bool()>& done, uint64_t timeout_ms) {
        const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
        for (;;) {
            if (done()) return true;
            if (platform::monotonic_ms() >= deadline) return false;
            pump(50);
        }
    }

    // The member of the current configuration that leads it.
    std::optional<uint32_t> leader() {
        for (const NodeMember& m : members_) {
            if (!running(m.node_id)) continue;
            const MemberStatus s = status(m.node_id);
            if (s.role == "leader" && s.configuration_id == configuration_id_) return m.node_id;
        }
        return std::nullopt;
    }

    std::string describe() {
        std::string text;
        for (auto& [id, n] : nodes_)
            if (n.child) text += "node " + std::to_string(id) + ": " + status(id).text + "\n";
        return text;
    }

    // Writes are acknowledged again, after the last one seen at `since`.
    bool wait_for_writes(uint64_t since, uint64_t timeout_ms) {
        return wait_for([&] { return !acks_.empty() && acks_.back().first > since; }, timeout_ms);
    }

    // One change under load, with its fault; figures or a failure message.
    void replace(uint32_t round, const Change& change, RoundFigures& figures) {
        const uint64_t began = platform::monotonic_ms();
        const size_t acks_before = acks_.size();
        std::optional<uint32_t> leading;
        ASSERT_TRUE(wait_for([&] { return (leading = leader()).has_value(); }, kLivenessMs)) << describe();
        std::vector<uint32_t> others;
        for (const NodeMember& m : members_)
            if (m.node_id != *leading) others.push_back(m.node_id);
        const uint32_t old_node = change.replace_leader ? *leading : others[round % others.size()];
        const uint32_t new_node = next_id_++;
        const NodeMember joining = member_entry(new_node);
        // A follower that stays is held while the others write on, let go,
        // and the change asked for once it has begun to catch up: the leader
        // puts the stop sign only after it, so it is not far behind there.
        std::optional<uint32_t> behind;
        if (change.fault == Fault::follower_behind) {
            for (uint32_t id : others)
                if (id != old_node) behind = id;
            const uint64_t applied_before = status(*behind).applied_slot;
            pause(*behind);
            const size_t wanted = acks_.size() + kBehindWrites;
            ASSERT_TRUE(wait_for([&] { return acks_.size() >= wanted; }, kLivenessMs)) << describe();
            resume(*behind);
            ASSERT_TRUE(wait_for([&] { return status(*behind).applied_slot > applied_before; }, kLivenessMs))
                << describe();
            // A thread stopped while it held the node mutex counts the stop
            // in its hold; that hold, ended by now (the status op took the
            // mutex), is the test's and not the node's, and is dropped.
            ask(*behind, "hold");
        }
        const std::string request = "ask {\"op\":\"replace-voter\",\"operation\":" + std::to_string(round) +
                                    ",\"expected_config\":" + std::to_string(configuration_id_) +
                                    ",\"old_node\":" + std::to_string(old_node) +
                                    ",\"new_node\":" + std::to_string(new_node) + ",\"endpoint\":\"" +
                                    joining.host + ":" + std::to_string(joining.port) + "\"}";
        // Asked of whoever leads, again while it answers that it is busy or
        // not the leader (a repeated request is safe).
        std::string answer;
        const uint64_t first_asked = platform::monotonic_ms();
        ASSERT_TRUE(wait_for(
            [&] {
                const std::optional<uint32_t> now_leading = leader();
                if (!now_leading) return false;
                const uint64_t sent = platform::monotonic_ms();
                answer = ask(*now_leading, request);
                figures.waited_ms = platform::monotonic_ms() - sent;
                if (answer.starts_with("{\"ok\":true")) return true;
                if (answer.find("A database write is still in progress") != std::string::npos)
                    figures.write_busy++;
                else if (answer.find("still applying slots") != std::string::npos)
                    figures.applying++;
                else if (answer.find("still catching up") != std::string::npos)
                    figures.catching_up++;
                else
                    figures.other++;
                return false;
            },
            kLivenessMs))
            << answer << "\n" << describe();
        const uint64_t asked = platform::monotonic_ms();
        figures.held_ms = asked - first_asked;
        switch (change.fault) {
            case Fault::kill_leader:
                if (std::optional<uint32_t> l = leader()) {
                    kill(*l);
                    ASSERT_TRUE(start(*l));
                }
                break;
            case Fault::kill_old:
                kill(old_node);
                ASSERT_TRUE(start(old_node));
                break;
            default: break;
        }
        // The stop sign is decided and applied by a member that stays.
        const uint64_t next = configuration_id_ + 1;
        std::string registry;
        ASSERT_TRUE(wait_for(
            [&] {
                for (const NodeMember& m : members_) {
                    if (m.node_id == old_node || !running(m.node_id)) continue;
                    const std::string r = ask(m.node_id, "registry");
                    if (r.starts_with("registry " + std::to_string(next) + " ")) registry = r;
                }
                return !registry.empty();
            },
            kLivenessMs))
            << "the change never completed\n" << describe();
        char digest[65] = {}, database[64] = {};
        unsigned long long config = 0;
        ASSERT_EQ(std::sscanf(registry.c_str(), "registry %llu %64s %63s", &config, digest, database), 3) << registry;
        for (NodeMember& m : members_)
            if (m.node_id == old_node) m = joining;
        std::sort(members_.begin(), members_.end(),
                  [](const NodeMember& a, const NodeMember& b) { return a.node_id < b.node_id; });
        configuration_id_ = next;
        // Led before the new member starts: whatever it sees of leaders
        // from then on, no fault explains.
        ASSERT_TRUE(wait_for([&] { return leader().has_value(); }, kLivenessMs)) << describe();

        // The new member, started by its operator with a JOIN file.
        NodeSettings s = settings(new_node);
        write_file(s.data_dir + "/JOIN", std::string("format=1\ndatabase_id=") + database +
                                             "\nconfiguration_id=" + std::to_string(next) +
                                             "\nregistry_digest=" + digest + "\n");
        nodes_[new_node].settings = s;
        const uint64_t joined_at = platform::monotonic_ms();
        ASSERT_TRUE(start(new_node));
        // The run that joins, whose log must show it following its leader.
        std::string joining_log;
        if (change.fault == Fault::kill_new) {
            // While an image is pinned for it, when it asks for one.
            const std::string pinning = "pinning transfer image for peer " + std::to_string(new_node);
            (void)wait_for(
                [&] {
                    for (const NodeMember& m : members_)
                        if (m.node_id != new_node && running(m.node_id) &&
                            read_log(m.node_id).find(pinning) != std::string::npos)
                            return true;
                    return false;
                },
                10'000);
            kill(new_node);
            // Its join may have completed before the kill (JOIN is deleted
            // then): back from the restart it is an ordinary voter, behind
            // by the writes of its downtime, which campaigns as any voter
            // does that hears no heartbeat for an election timeout.
            if (!std::filesystem::exists(s.data_dir + "/JOIN")) joining_log = read_log(new_node);
            ASSERT_TRUE(start(new_node));
        }

        // Caught up: the new member applied what the leader had applied
        // when it was asked.
        uint64_t target = 0;
        ASSERT_TRUE(wait_for(
            [&] {
                std::optional<uint32_t> l = leader();
                if (!l) return false;
                target = status(*l).applied_slot;
                return target != 0;
            },
            kLivenessMs))
            << describe();
        MemberStatus joined;
        const bool caught_up = wait_for(
            [&] {
                joined = status(new_node);
                return joined.configuration_id == next && joined.applied_slot >= target;
            },
            kLivenessMs);
        EXPECT_TRUE(caught_up) << "new member " << new_node << " stayed behind slot " << target << ": "
                               << joined.text << "\n"
                               << describe();
        figures.catch_up_ms = platform::monotonic_ms() - joined_at;
        // It followed the leader from its start until it caught up: a new
        // member that loses it (campaigning while behind, say) keeps the
        // cluster from writing and itself from catching up. Also one killed
        // while an image was pinned for it, back from its restart while its
        // join was unfinished.
        const std::string log = joining_log.empty() ? read_log(new_node) : joining_log;
        EXPECT_EQ(log.find("leader lost"), std::string::npos)
            << "new member " << new_node << " lost its leader:\n" << log << logs_of_others(new_node);

        // The replaced member retired, however it was stopped.
        MemberStatus old;
        const bool retired = wait_for(
            [&] {
                old = status(old_node);
                return old.phase == "retired";
            },
            kLivenessMs);
        EXPECT_TRUE(retired) << "replaced member " << old_node << " did not retire: " << old.text;
        replaced_.push_back(old_node);
        stop_child(old_node);

        // Writes go on after the change.
        const uint64_t settled = platform::monotonic_ms();
        EXPECT_TRUE(wait_for_writes(settled, kLivenessMs)) << "writes did not resume\n" << describe();
        figures.settle_ms = settled - asked;
        uint64_t last = began;
        for (size_t i = acks_before; i < acks_.size(); i++) {
            figures.longest_stop_ms = std::max(figures.longest_stop_ms, acks_[i].first - last);
            last = acks_[i].first;
        }
    }

    // Every current member holds every acknowledged key and the same rows.
    void check_acknowledged(const std::string& when) {
        for (const NodeMember& m : members_) ASSERT_TRUE(running(m.node_id));
        for (const NodeMember& m : members_) ask(m.node_id, "quiet");
        // Converged: the same applied slot everywhere, twice in a row.
        ASSERT_TRUE(wait_for(
            [&] {
                std::set<uint64_t> applied;
                for (const NodeMember& m : members_) applied.insert(status(m.node_id).applied_slot);
                return applied.size() == 1 && *applied.begin() != 0;
            },
            kLivenessMs))
            << when << ": members did not converge\n" << describe() << logs_of_others(0);
        std::string first;
        for (const NodeMember& m : members_) {
            const std::string keys = ask(m.node_id, "keys", 60'000);
            ASSERT_TRUE(keys.starts_with("keys")) << when << ": node " << m.node_id << ": " << keys
                                                  << logs_of_others(0);
            if (first.empty()) first = keys;
            EXPECT_EQ(keys, first) << when << ": node " << m.node_id << " holds other rows";
            std::set<int64_t> held;
            for (const char* p = keys.c_str() + 4; *p != 0;) {
                char* end = nullptr;
                held.insert(std::strtoll(p, &end, 10));
                p = end;
            }
            size_t missing = 0;
            for (const auto& [t, key] : acks_) missing += held.count(key) == 0;
            EXPECT_EQ(missing, 0u) << when << ": node " << m.node_id << " lacks acknowledged writes of "
                                   << acks_.size();
        }
    }

    void restart_all() {
        for (const NodeMember& m : members_) stop_child(m.node_id);
        for (const NodeMember& m : members_) ASSERT_TRUE(start(m.node_id)) << logs_of_others(0);
    }

    size_t acknowledged() const { return acks_.size(); }
    uint64_t last_acknowledged_ms() const { return acks_.empty() ? 0 : acks_.back().first; }
    const std::vector<uint32_t>& replaced() const { return replaced_; }
    bool start_voters() {
        for (uint32_t id = 1; id <= kVoters; id++)
            if (!start(id)) return false;
        return true;
    }

private:
    struct Node {
        NodeSettings settings;
        std::unique_ptr<ChildNode> child;
        int command_fd = -1;
        uint32_t incarnation = 0;
        bool paused = false;
        uint64_t started_ms = 0;
        std::string log_path;  // what the current run logs once it serves
        std::vector<std::string> lines;
    };

    void take(Node& n, const std::string& line) {
        if (line.starts_with("ack ")) {
            acks_.emplace_back(platform::monotonic_ms(), std::strtoll(line.c_str() + 4, nullptr, 10));
            return;
        }
        n.lines.push_back(line);
    }

    bool wait_line(uint32_t id, const std::string& line, uint64_t timeout_ms) {
        Node& n = nodes_[id];
        return wait_for(
            [&] {
                auto it = std::find(n.lines.begin(), n.lines.end(), line);
                if (it == n.lines.end()) return false;
                n.lines.erase(it);
                return true;
            },
            timeout_ms);
    }

    void send(uint32_t id, const std::string& command) {
        Node& n = nodes_[id];
        if (n.command_fd < 0) return;
        const std::string text = command + "\n";
        (void)::write(n.command_fd, text.data(), text.size());
    }

    void drop_child(Node& n) {
        // What it wrote before it ended still counts.
        while (auto line = n.child->read_line(1)) take(n, *line);
        n.child.reset();
        if (n.command_fd >= 0) ::close(n.command_fd);
        n.command_fd = -1;
    }

    std::unique_ptr<Cluster> layout_;
    TempDir logs_;
    std::vector<NodeMember> members_;
    std::map<uint32_t, Node> nodes_;
    uint64_t configuration_id_ = 1;
    uint32_t next_id_ = kVoters + 1;
    std::vector<std::pair<uint64_t, int64_t>> acks_;  // time seen, key
    std::vector<uint32_t> replaced_;
};

// Writes acknowledged before each change: QV_REPLACE_WRITES, or a few
// hundred, which make the new member fetch an image of some size.
size_t writes_between_changes() {
    const char* text = std::getenv("QV_REPLACE_WRITES");
    return text == nullptr ? 500 : std::strtoull(text, nullptr, 10);
}

void run_changes(const std::vector<Change>& changes) {
    LoadCluster cluster(uint32_t(changes.size()));
    ASSERT_TRUE(cluster.start_voters());
    uint64_t longest = 0;
    for (uint32_t round = 1; round <= changes.size(); round++) {
        const Change& change = changes[round - 1];
        const size_t wanted = cluster.acknowledged() + writes_between_changes();
        while (cluster.acknowledged() < wanted)
            ASSERT_TRUE(cluster.wait_for_writes(cluster.last_acknowledged_ms(), kLivenessMs)) << cluster.describe();
        RoundFigures figures;
        cluster.replace(round, change, figures);
        std::printf("[ replace ] round %u: %s %s: writes stopped at most %llu ms; new member caught up in %llu ms; "
                    "change settled in %llu ms; %zu writes acknowledged; asked for %llu ms, the accepted request "
                    "waited %llu ms; %u refusals (%u a write in progress, %u the leader applying, %u a voter "
                    "catching up, %u other); node mutex held at most %s\n",
                    round, change.replace_leader ? "leader" : "follower", fault_name(change.fault),
                    (unsigned long long)figures.longest_stop_ms, (unsigned long long)figures.catch_up_ms,
                    (unsigned long long)figures.settle_ms, cluster.acknowledged(),
                    (unsigned long long)figures.held_ms, (unsigned long long)figures.waited_ms, figures.refusals(),
                    figures.write_busy, figures.applying, figures.catching_up, figures.other,
                    cluster.longest_hold().c_str());
        std::fflush(stdout);
        longest = std::max(longest, figures.longest_stop_ms);
        if (::testing::Test::HasFatalFailure()) return;
    }
    cluster.check_acknowledged("after the changes");
    cluster.restart_all();
    if (::testing::Test::HasFatalFailure()) return;
    cluster.check_acknowledged("after a restart");
    std::printf("[ replace ] %zu rounds, %zu writes acknowledged, longest stop of writes %llu ms\n", changes.size(),
                cluster.acknowledged(), (unsigned long long)longest);
}

struct LoadCase {
    const char* name;
    std::vector<Change> changes;
};

class ReplacementLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ReplacementLoad, ChangesUnderWritesKeepEveryAcknowledgedWrite) {
    const LoadCase& c = GetParam();
    run_changes(c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplacementLoad,
    ::testing::Values(LoadCase{"TwoInARow", {{false, Fault::none}, {true, Fault::none}}},
                      LoadCase{"LeaderKilled", {{false, Fault::kill_leader}}},
                      LoadCase{"OldMemberKilled", {{true, Fault::kill_old}}},
                      LoadCase{"NewMemberKilled", {{false, Fault::kill_new}}},
                      LoadCase{"LeaderReplacedFollowerBehind", {{true, Fault::follower_behind}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The long form: QV_REPLACE_ROUNDS changes in a row, the leader and the
// followers replaced in turn, each fault in turn.
TEST(ReplacementLoadSoak, ManyChangesInARow) {
    const char* rounds_text = std::getenv("QV_REPLACE_ROUNDS");
    if (rounds_text == nullptr) GTEST_SKIP() << "set QV_REPLACE_ROUNDS to run";
    const uint32_t rounds = uint32_t(std::strtoul(rounds_text, nullptr, 10));
    const Fault faults[] = {Fault::none, Fault::kill_leader, Fault::kill_new, Fault::kill_old, Fault::follower_behind};
    std::vector<Change> changes;
    for (uint32_t r = 0; r < rounds; r++) changes.push_back(Change{r % 2 == 1, faults[(r / 2 + r) % 5]});
    run_changes(changes);
}

}  // namespace
}  // namespace qv::test
