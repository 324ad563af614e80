#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stderr_lock.h"
#include "platform/thread.h"
#include "tests/platform/child_process.h"

namespace qv::platform {
namespace {

// Lines written by several threads at once arrive whole, never interleaved,
// even when longer than what one pipe write keeps together.
TEST(StderrLockTest, LinesOfConcurrentWritersStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 100;
    test::ChildOutcome out = test::run_child([] {
        std::vector<Thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.push_back(*Thread::spawn([t] {
                std::string body(6000, char('a' + t));
                for (int i = 0; i < kLines; ++i) write_stderr_line({"info: ", body});
            }));
        }
    });
    ASSERT_EQ(out.exit_code, 0);
    std::istringstream in(out.err);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.size(), 6006u);
        ASSERT_EQ(line.substr(0, 6), "info: ");
        EXPECT_EQ(line.find_first_not_of(line[6], 6), std::string::npos) << line;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace qv::platform
