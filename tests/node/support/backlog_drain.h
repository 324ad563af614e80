// Writes streaming through the leader, and a member's backlog of decided
// entries watched as it goes in once what held it back lets go: looks
// under the node mutex, `status` asked meanwhile, and the member's longest
// node-mutex hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {

// Writers through whoever leads, until stopped or destroyed.
class StreamingWriters {
public:
    StreamingWriters(Cluster& cluster, int count) {
        for (int w = 0; w < count; w++) {
            threads_.emplace_back([this, &cluster] {
                while (!stop_.load())
                    if (cluster.write("insert into t(y) values ('streaming')", 30'000)) written_++;
            });
        }
    }
    ~StreamingWriters() { stop(); }
    StreamingWriters(const StreamingWriters&) = delete;
    StreamingWriters& operator=(const StreamingWriters&) = delete;
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    uint64_t written() const { return written_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> written_{0};
    std::vector<std::thread> threads_;
};

inline size_t backlog_entries(Cluster& cluster, uint32_t id) {
    size_t entries = 0;
    cluster.with_node(id, [&](NodeRuntime& node) { entries = node.engine->apply_backlog.size(); });
    return entries;
}

// The member's longest node-mutex hold since the last take; the next take
// counts from now.
inline LongestHold take_longest_hold(Cluster& cluster, uint32_t id) {
    LongestHold hold;
    cluster.with_node(id, [&](NodeRuntime& node) { hold = node.mutex.take_longest_hold(); });
    return hold;
}

struct BacklogDrain {
    size_t entries = 0;              // the backlog as it was let go
    size_t partial_looks = 0;        // looks that found some of it in, and some still waiting
    size_t status_answers = 0;
    size_t status_with_backlog = 0;  // answers after which a look still found a backlog
    bool drained = false;
    LongestHold longest;             // the member's longest hold from the let-go to the end
};

// Lets the backlog of `id` go (`let_go`, with no more entries being decided)
// and watches it until it is empty: between looks a client asks `id` for
// `status`. Prints what it saw, with `usual` (the longest hold before the
// backlog) beside it.
inline BacklogDrain watch_backlog_drain(Cluster& cluster, uint32_t id, const char* what, const LongestHold& usual,
                                        const std::function<void()>& let_go) {
    BacklogDrain drain;
    drain.entries = backlog_entries(cluster, id);
    (void)take_longest_hold(cluster, id);
    let_go();
    Result<ProtocolClient> client = ProtocolClient::dial(cluster.settings(id));
    const uint64_t deadline = platform::monotonic_ms() + 60'000;
    while (platform::monotonic_ms() < deadline) {
        const size_t left = backlog_entries(cluster, id);
        if (left == 0) {
            drain.drained = true;
            break;
        }
        if (left < drain.entries) drain.partial_looks++;
        if (!client) continue;
        Result<std::string> answer = client->request(R"({"op":"status"})", 30'000);
        if (!answer || !answer_ok(*answer)) continue;
        drain.status_answers++;
        if (backlog_entries(cluster, id) > 0) drain.status_with_backlog++;
    }
    drain.longest = take_longest_hold(cluster, id);
    std::printf("  %s: %zu entries waiting; longest node-mutex hold %.1f ms (%s) as they went in, against %.1f ms "
                "(%s) before; %zu looks found them part in, %zu of %zu status answers came while some waited\n",
                what, drain.entries, double(drain.longest.ns) / 1e6, drain.longest.where().c_str(),
                double(usual.ns) / 1e6, usual.where().c_str(), drain.partial_looks, drain.status_with_backlog,
                drain.status_answers);
    return drain;
}

}  // namespace qv::test
