// The maintenance ops on a node whose engine is busy: what a running or
// undecided write and a state transfer make them answer.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "client/server/other_ops.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

using Op = Status (*)(NodeRuntime&, AnswerWriter&);

// Each row describes one busy state: busy sets engine flags, op is the handler under test, and
// answer is the exact text it must write.
struct BusyCase {
    const char* name;
    Op op;
    std::function<void(Engine&)> busy;
    std::string_view answer;
};

// The executing-write rows and the undecided-write rows share this text, since both states give
// the same refusal.
constexpr const char* kWriteRetry = R"({"ok":false,"error":"retry","message":"a write is still being decided"})";

TEST(OtherOps, ABusyEngineAsksForARetryAndAnIdleOneAnswers) {
    const BusyCase cases[] = {
        {"anchor, write executing", handle_anchor, [](Engine& e) { e.write_executing = true; }, kWriteRetry},
        {"anchor, write undecided", handle_anchor, [](Engine& e) { e.in_flight.active = true; }, kWriteRetry},
        {"anchor, transfer pinned", handle_anchor, [](Engine& e) { e.transfer_pin_active = true; },
         R"({"ok":false,"error":"retry","message":"state transfer in progress"})"},
        {"integrity, write executing", handle_integrity, [](Engine& e) { e.write_executing = true; }, kWriteRetry},
        {"hash, write executing", handle_hash, [](Engine& e) { e.write_executing = true; }, kWriteRetry},
        {"hash, write undecided", handle_hash, [](Engine& e) { e.in_flight.active = true; }, kWriteRetry},
    };
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node = make_test_runtime(config);
    for (const BusyCase& c : cases) {
        {
            // The engine's flags are changed only while node->mutex is held.
            std::lock_guard lock(node->mutex);
            c.busy(*node->engine);
        }
        AnswerWriter busy;
        // The handler's Status is ok even when it refuses; the refusal travels in the answer text.
        EXPECT_TRUE(c.op(*node, busy)) << c.name;
        EXPECT_EQ(busy.text(), c.answer) << c.name;
        {
            // All three flags are cleared whichever one the row set, so each row starts from an
            // idle engine.
            std::lock_guard lock(node->mutex);
            node->engine->write_executing = false;
            node->engine->in_flight.active = false;
            node->engine->transfer_pin_active = false;
        }
        // Once the engine is idle the same op answers.
        AnswerWriter idle;
        EXPECT_TRUE(c.op(*node, idle)) << c.name;
        // Only the prefix is checked, since the rest of an idle answer depends on the op.
        EXPECT_TRUE(idle.text().starts_with(R"({"ok":true,)")) << c.name << ": " << idle.text();
    }
    release_test_runtime(std::move(node));
}

}  // namespace
}  // namespace qv::test
