/*
 * Runs each failpoint case in a forked child and judges it only by the child's exit code and
 * standard error. A hit must give exit code 137 and exactly one hit line, and a miss must give
 * exit code 0 and empty output. The cases show what counts as a hit: the checked name must equal
 * an armed name or the environment variable's value exactly, with no case folding and no prefix
 * match. An armed name keeps only its first 64 bytes, and the two sources work independently.
 */
#include <stdlib.h>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/failpoint.h"
#include "tests/platform/child_process.h"

namespace qv::platform {
namespace {

// The exact text expected on standard error for a hit; no other bytes may come with it.
std::string hit_line(std::string_view name) {
    return "qavel: failpoint '" + std::string(name) + "' hit\n";
}

// The final argument 1 overwrites any earlier value, so each case sets the variable to exactly the
// given text.
void set_env(const std::string& v) { ::setenv(kFailpointEnv, v.c_str(), 1); }

// 64 bytes of 'p' plus the 6-byte "suffix" make 70 bytes, 6 more than an armed name keeps.
const std::string kLong70 = std::string(64, 'p') + "suffix";  // 70 bytes

struct FailpointCase {
    const char* name;
    std::function<void()> body;  // arms and checks; returns when nothing hit
    const char* hit;             // the name in the failpoint line, or nullptr
};

TEST(FailpointTest, HitsOnlyOnAnExactName) {
    const FailpointCase cases[] = {
        {"nothing armed, variable unset",
         [] {
             // With nothing armed and the variable unset, no name in the full failpoint list may
             // hit.
             for (std::string_view n : failpoint::kAll) check_failpoint(n);
         },
         nullptr},
        {"armed name", [] { arm_failpoint("before_apply"); check_failpoint("before_apply"); },
         "before_apply"},
        {"variable", [] { set_env("before_payload_sync"); check_failpoint("before_payload_sync"); },
         "before_payload_sync"},
        {"armed name differing in case",
         [] { arm_failpoint("Before_apply"); check_failpoint("before_apply"); }, nullptr},
        {"variable differing in case",
         [] { set_env("BEFORE_APPLY"); check_failpoint("before_apply"); }, nullptr},
        {"armed prefix", [] { arm_failpoint("before"); check_failpoint("before_apply"); }, nullptr},
        {"variable prefix", [] { set_env("before"); check_failpoint("before_apply"); }, nullptr},
        {"checked name a prefix of the armed one",
         [] { arm_failpoint("before_apply_x"); check_failpoint("before_apply"); }, nullptr},
        {"70-byte name: the full name misses",
         [] { arm_failpoint(kLong70); check_failpoint(kLong70); }, nullptr},
        {"70-byte name: its first 64 bytes hit",
         [] { arm_failpoint(kLong70); check_failpoint(kLong70.substr(0, 64)); },
         "pppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"},
        {"arming empty disarms",
         [] {
             arm_failpoint("before_apply");
             // The empty name replaces "before_apply", so the next check misses.
             arm_failpoint("");
             check_failpoint("before_apply");
         },
         nullptr},
        {"variable read at every check",
         [] {
             // This check runs before the variable is set and must miss; the later hit shows the
             // variable is read again at each check rather than cached.
             check_failpoint("after_db_sync");
             set_env("after_db_sync");
             check_failpoint("after_db_sync");
         },
         "after_db_sync"},
        {"sources independent: armed one hits while the variable names another",
         [] {
             arm_failpoint("before_db_sync");
             set_env("after_db_sync");
             // The armed name hits even though the variable names a different failpoint.
             check_failpoint("before_db_sync");
         },
         "before_db_sync"},
        {"sources independent: variable hits while another name is armed",
         [] {
             arm_failpoint("before_db_sync");
             set_env("after_db_sync");
             check_failpoint("after_db_sync");
         },
         "after_db_sync"},
    };
    for (const FailpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A hit ends the process, so a child keeps the test runner alive, and each case starts
        // with nothing armed that an earlier case set.
        test::ChildOutcome out = test::run_child([&] {
            ::unsetenv(kFailpointEnv);
            c.body();
        });
        if (c.hit) {
            // Exit code 137 together with the single hit line marks a hit; a plain exit would not
            // produce the line.
            EXPECT_EQ(out.exit_code, 137);
            EXPECT_EQ(out.err, hit_line(c.hit));
        } else {
            EXPECT_EQ(out.exit_code, 0);
            EXPECT_EQ(out.err, "");
        }
    }
}

}  // namespace
}  // namespace qv::platform
