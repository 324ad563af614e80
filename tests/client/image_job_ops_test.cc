// Client ops against a member whose image job is stopped half-way: the
// leader's checkpoint folding the WAL through the write connection, and a
// follower's large write with part of its pages in current.db. Every op
// that reads the image or its connection answers as it would without the
// job, names the leader, or asks for a retry; none touches the image files
// meanwhile, none reports a state that no member holds, and no member
// fails. Then hash, integrity and backup polled on the leader through
// checkpoint after checkpoint under writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/data_dir.h"
#include "node/pump/node_pump.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/client/image_watch_vfs.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Once armed, the first write of pages into current.db parks its thread
// once it is done: the image then holds part of a write.
class PagesParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        Result<platform::File> file = inner_.open_at(dir, name, flags);
        if (file && armed() && name == data_dir_name::kCurrentDb && flags.write) image_fd_ = file->fd;
        return file;
    }
    Status pwrite(platform::File f, uint64_t offset, std::span<const uint8_t> data) override {
        Status written = inner_.pwrite(f, offset, data);
        if (f.fd == image_fd_) park_here();
        return written;
    }
    void close(platform::Handle h) override {
        int open_fd = h.fd;
        image_fd_.compare_exchange_strong(open_fd, -1);
        inner_.close(h);
    }

private:
    std::atomic<int> image_fd_{-1};
};

size_t queued_writers(const NodeRuntime& node) {
    size_t n = 0;
    for (GateWaiter* w = node.client_waits.gate.head; w != nullptr; w = w->next) n++;
    return n;
}

std::string folder_of(Cluster& cluster, uint32_t id) {
    return std::filesystem::canonical(cluster.settings(id).data_dir).string();
}

bool node_up(Cluster& cluster, uint32_t id) {
    bool up = false;
    cluster.with_node(id, [&](NodeRuntime& node) { up = !node.failed && !node.engine->failed; });
    return up;
}

struct Op {
    std::string name;
    std::string request;  // empty: the backup stream
    // Whether an ok answer is right; the states a hash may report are known
    // only at the end.
    std::function<bool(const std::string& answer, const std::set<std::string>& states)> right;
};

bool any_ok(const std::string&, const std::set<std::string>&) { return true; }

// An ok answer the op accepts, a whole backup, or a refusal that asks for a
// retry or names the leader.
bool answered_right(const Op& op, const std::string& answer, const std::set<std::string>& states) {
    if (answer_ok(answer)) return op.right(answer, states);
    if (op.request.empty() && answer.starts_with("image ")) return true;
    const std::string code = answer_string(answer, "error");
    return code == "retry" || code == "not_leader";
}

// Every op that reads the image or its connection; each session has applied
// its sequence 1.
std::vector<Op> image_ops(const uint64_t (&sessions)[2]) {
    auto rows = [](std::string expected) {
        return [expected](const std::string& a, const std::set<std::string>&) {
            return a.find("\"rows\":" + expected) != std::string::npos;
        };
    };
    const std::string again = std::to_string(sessions[0]);
    const std::string next = std::to_string(sessions[1]);
    std::vector<Op> ops = {
        {"hash", R"({"op":"hash"})",
         [](const std::string& a, const std::set<std::string>& states) { return states.contains(hash_state(a)); }},
        {"integrity", R"({"op":"integrity"})", any_ok},
        {"anchor", R"({"op":"anchor"})", any_ok},
        {"backup", "", any_ok},
        {"status", R"({"op":"status"})",
         [](const std::string& a, const std::set<std::string>&) {
             return a.find(R"("health":"healthy")") != std::string::npos;
         }},
        {"exec", R"j({"op":"exec","sql":"insert into side(v) values ('plain')"})j", any_ok},
        {"exec, session's next sequence",
         R"j({"op":"exec","sql":"insert into side(v) values ('next')","session":)j" + next + R"(,"sequence":2})",
         any_ok},
        {"exec, session's last sequence again",
         R"j({"op":"exec","sql":"insert into side(v) values ('again')","session":)j" + again + R"(,"sequence":1})",
         [](const std::string& a, const std::set<std::string>&) {
             return a.find(R"("replayed":true)") != std::string::npos;
         }},
        {"session", R"({"op":"session"})", any_ok},
    };
    for (const char* level : {"any", "leader", "linearizable"}) {
        const std::string l = level;
        ops.push_back({"query at " + l, R"({"op":"query","sql":"select v from fixed","level":")" + l + "\"}",
                       rows(R"([["fixed"]])")});
        ops.push_back({"search at " + l, R"({"op":"search","fts_table":"docs","text":"fox","level":")" + l + "\"}",
                       rows("[[")});
    }
    return ops;
}

// Sends every op to node `id` at once, each on a connection of its own.
// Once each has answered or waits in the node (at the write gate, or for
// the reads the job holds back), nothing may have touched the image; then
// `release` lets the job go on, and the answers come back in op order.
std::vector<std::string> ask_while_parked(Cluster& cluster, uint32_t id, const std::vector<Op>& ops,
                                          ImageWatchVfs& vfs, const std::function<void()>& release) {
    const NodeSettings settings = cluster.settings(id);
    std::atomic<size_t> answered{0};
    std::vector<std::future<std::string>> answers;
    for (const Op& op : ops) {
        answers.push_back(std::async(std::launch::async, [&answered, settings, request = op.request] {
            std::string answer = ask_text(settings, request);
            answered++;
            return answer;
        }));
    }
    EXPECT_TRUE(wait_until(
        [&] {
            size_t waiting = 0;
            cluster.with_node(id, [&](NodeRuntime& node) {
                waiting = node.client_waits.applied_waiters + queued_writers(node);
            });
            return answered.load() + waiting >= ops.size();
        },
        60'000));
    EXPECT_EQ(vfs.touches(), 0u) << "touched while the job owned the image: " << vfs.first_touched();
    release();
    std::vector<std::string> texts;
    for (auto& answer : answers) texts.push_back(answer.get());
    return texts;
}

// Three members serving clients, the tables the ops read and write, and a
// session whose sequence 1 is applied.
struct OpsCluster {
    explicit OpsCluster(std::vector<platform::Fs*> layers = {}) : cluster([&] {
        ClusterOptions o = client_cluster_options();
        o.file_layers = std::move(layers);
        return o;
    }()) {}

    std::string exec(const std::string& sql) { return qv::test::exec(cluster.settings(leader), sql); }

    // The leader, once every setup write is applied everywhere.
    bool prepare() {
        if (!cluster.start_all()) return false;
        if (!cluster.wait_settled()) return false;
        std::string last;
        const std::optional<uint32_t> found =
            exec_on_leader(cluster, "create table if not exists fixed(id integer primary key, v text)", last);
        EXPECT_TRUE(found) << last;
        if (!found) return false;
        leader = *found;
        const char* setup[] = {
            "insert into fixed(id, v) values (1, 'fixed')",
            "create virtual table docs using fts5(body)",
            "insert into docs(rowid, body) values (1, 'quick brown fox'), (2, 'lazy dog')",
            "create table side(v text)",
            "create table big(v blob)",
        };
        for (const char* sql : setup) {
            last = exec(sql);
            if (!answer_ok(last)) {
                ADD_FAILURE() << sql << ": " << last;
                return false;
            }
        }
        for (uint64_t& session : sessions) {
            last = ask_text(cluster.settings(leader), R"({"op":"session"})");
            if (!answer_ok(last)) {
                ADD_FAILURE() << "session: " << last;
                return false;
            }
            session = answer_number(last, "session_id").value_or(0);
            if (session != 0)
                last = ask_text(cluster.settings(leader),
                                R"j({"op":"exec","sql":"insert into side(v) values ('first')","session":)j" +
                                    std::to_string(session) + R"(,"sequence":1})");
            if (!answer_ok(last)) {
                ADD_FAILURE() << "session: " << last;
                return false;
            }
        }
        return cluster.wait_converged(30'000);
    }

    std::string state_of(uint32_t id) { return hash_state(ask_text(cluster.settings(id), R"({"op":"hash"})")); }

    // Every member's state once they agree.
    void add_member_states(std::set<std::string>& states) {
        EXPECT_TRUE(cluster.wait_converged(30'000));
        for (uint32_t id = 1; id <= cluster.size(); id++) states.insert(state_of(id));
    }

    void expect_answers_right(const std::vector<Op>& ops, const std::vector<std::string>& answers,
                              const std::set<std::string>& states) {
        for (size_t i = 0; i < ops.size(); i++)
            EXPECT_TRUE(answered_right(ops[i], answers[i], states)) << ops[i].name << ": " << answers[i];
        for (uint32_t id = 1; id <= cluster.size(); id++) EXPECT_TRUE(node_up(cluster, id)) << "node " << id;
    }

    Cluster cluster;
    uint32_t leader = 0;
    uint64_t sessions[2] = {};
};

// The leader's checkpoint is stopped inside SQLite's fold of the WAL, at
// the sync of current.db, with the write connection in the worker's hands.
TEST(ImageJobOps, EveryOpAnswersRightWhileTheLeaderFoldsItsWal) {
    ImageWatchVfs vfs;
    OpsCluster c;
    ASSERT_TRUE(c.prepare());
    const uint32_t leader = c.leader;
    // A write since the last checkpoint: one is wanted.
    ASSERT_TRUE(answer_ok(c.exec("insert into side(v) values ('due')")));
    std::set<std::string> states = {c.state_of(leader)};
    vfs.park_next_sync(folder_of(c.cluster, leader));
    // The anchor is one interval old: a checkpoint is due at the next pump.
    ASSERT_TRUE(c.cluster.with_node(leader, [](NodeRuntime& node) {
        node.engine->anchor_time_ns = platform::monotonic_ns() - kCheckpointIntervalNs;
    }));
    ASSERT_TRUE(vfs.wait_parked(20'000));
    bool busy = false;
    ASSERT_TRUE(c.cluster.with_node(leader, [&](NodeRuntime& node) { busy = node.engine->image_busy; }));
    ASSERT_TRUE(busy);

    const std::vector<Op> ops = image_ops(c.sessions);
    const std::vector<std::string> answers = ask_while_parked(c.cluster, leader, ops, vfs, [&] { vfs.release(); });
    c.add_member_states(states);
    c.expect_answers_right(ops, answers, states);
}

// A follower's worker is stopped after the first pages of a 1.5 MB write
// went into current.db; the slot is not applied yet.
TEST(ImageJobOps, EveryOpAnswersRightWhileAFollowerWritesLargePages) {
    ImageWatchVfs vfs;
    std::vector<PagesParkingFs> layers(3);
    OpsCluster c({&layers[0], &layers[1], &layers[2]});
    // A failed check must not leave a worker parked for the stop to join.
    struct ReleaseAtEnd {
        std::vector<PagesParkingFs>& layers;
        ~ReleaseAtEnd() {
            for (PagesParkingFs& fs : layers) fs.release();
        }
    } release_at_end{layers};
    ASSERT_TRUE(c.prepare());
    const uint32_t follower = c.leader == 1 ? 2 : 1;
    std::set<std::string> states = {c.state_of(follower)};
    PagesParkingFs& parking = layers[follower - 1];
    parking.arm();
    auto large = c.cluster.write("insert into big(v) values (randomblob(1500000))");
    ASSERT_TRUE(large) << error_name(large.error());
    ASSERT_TRUE(parking.wait_parked(20'000));
    vfs.watch(folder_of(c.cluster, follower));

    const std::vector<Op> ops = image_ops(c.sessions);
    const std::vector<std::string> answers = ask_while_parked(c.cluster, follower, ops, vfs, [&] {
        vfs.release();
        parking.release();
    });
    ASSERT_TRUE(c.cluster.wait_applied(large->slot, 30'000));
    c.add_member_states(states);
    c.expect_answers_right(ops, answers, states);
}

bool soak() {
    const char* knob = std::getenv("QV_SOAK");
    return knob != nullptr && std::string(knob) == "1";
}

// A client polls hash, integrity and backup on the leader while another
// writes 300 KB rows and a checkpoint is always due. Bounded by the
// checkpoints taken (by 15 s of writes with QV_SOAK=1).
TEST(ImageJobOps, HashIntegrityAndBackupPolledThroughCheckpointsLeaveTheLeaderUp) {
    constexpr uint64_t kCheckpoints = 8;
    OpsCluster c;
    ASSERT_TRUE(c.prepare());
    const uint32_t leader = c.leader;
    const NodeSettings settings = c.cluster.settings(leader);
    std::atomic<bool> stop{false};
    std::mutex wrong_mutex;
    std::vector<std::string> wrong;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        const std::string write = R"j({"op":"exec","sql":"insert into big(v) values (randomblob(300000))"})j";
        while (!stop.load()) (void)ask_text(settings, write);
    });
    const std::vector<Op> polled = {
        {"hash", R"({"op":"hash"})", any_ok}, {"integrity", R"({"op":"integrity"})", any_ok}, {"backup", "", any_ok}};
    for (const Op& op : polled) {
        threads.emplace_back([&, op] {
            while (!stop.load()) {
                const std::string answer = ask_text(settings, op.request);
                if (answered_right(op, answer, {})) continue;
                std::lock_guard lock(wrong_mutex);
                wrong.push_back(op.name + ": " + answer);
            }
        });
    }
    uint64_t first = 0;
    uint64_t taken = 0;
    bool up = true;
    const uint64_t started = platform::monotonic_ms();
    EXPECT_TRUE(wait_until(
        [&] {
            up = c.cluster.with_node(leader, [&](NodeRuntime& node) {
                Engine& engine = *node.engine;
                up = !node.failed;
                if (first == 0) first = engine.applied.barrier_generation;
                taken = engine.applied.barrier_generation - first;
                engine.anchor_time_ns = platform::monotonic_ns() - kCheckpointIntervalNs;
            }) && up;
            if (!up) return true;
            return soak() ? platform::monotonic_ms() - started >= 15'000 : taken >= kCheckpoints;
        },
        soak() ? 60'000 : 120'000));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(up) << c.cluster.diagnostics(leader);
    EXPECT_GE(taken, kCheckpoints);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
    for (uint32_t id = 1; id <= c.cluster.size(); id++) EXPECT_TRUE(node_up(c.cluster, id)) << "node " << id;
}

}  // namespace
}  // namespace qv::test
