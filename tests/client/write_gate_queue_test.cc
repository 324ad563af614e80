// The write gate's queue on a bare runtime: a general wake reaches only the
// oldest waiter, so the waiters that must leave have to pass it down the
// queue. One wake must end every one of them, wherever it queued.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

constexpr int kWriters = 6;

size_t queued(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    size_t n = 0;
    for (GateWaiter* w = node.client_waits.gate.head; w != nullptr; w = w->next) n++;
    return n;
}

TEST(WriteGateQueue, OneWakeEndsEveryWaiterThatMustLeave) {
    struct Case {
        const char* name;
        std::function<void(NodeRuntime&)> change;
        Error expected;
    };
    const Case cases[] = {
        {"leadership lost", [](NodeRuntime& n) { n.client_waits.leadership_losses++; }, Error::LeadershipChanged},
        {"budget spent", [](NodeRuntime& n) { n.tick += kClientWaitBudgetMs / n.settings.tick_ms + 1; },
         Error::OpTimeoutQueued},
        {"node down", [](NodeRuntime& n) { n.shutting_down.store(true); }, Error::Unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConfig config;
        NodeRuntime node(config);
        node.client_waits.gate.held = true;
        std::vector<Error> left(kWriters, Error::None);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; i++) {
            writers.emplace_back([&node, &left, i] {
                std::unique_lock lock(node.mutex);
                Status gate = acquire_write_gate(node, lock, node.tick);
                left[i] = gate ? Error::None : gate.error();
            });
        }
        ASSERT_TRUE(wait_until([&] { return queued(node) == kWriters; }));
        {
            std::lock_guard lock(node.mutex);
            c.change(node);
            wake_all_waiters(node);
        }
        EXPECT_TRUE(wait_until([&] { return queued(node) == 0; }));
        if (queued(node) != 0) {
            // Let the rest go so that the threads end.
            std::lock_guard lock(node.mutex);
            while (node.client_waits.gate.head != nullptr) release_write_gate(node);
        }
        for (std::thread& t : writers) t.join();
        for (int i = 0; i < kWriters; i++) EXPECT_EQ(left[i], c.expected) << "writer " << i;
        EXPECT_TRUE(node.client_waits.gate.held);  // still the holder's
    }
}

}  // namespace
}  // namespace qv::test
