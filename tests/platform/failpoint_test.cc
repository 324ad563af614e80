#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/failpoint.h"

namespace qv::platform {
namespace {

struct ChildOutcome {
    int exit_code = -1;
    std::string err;
};

// Runs `body` in a child process with standard error captured. A body that
// returns exits with code 0.
ChildOutcome run_child(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::unsetenv(kFailpointEnv);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildOutcome out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string hit_line(std::string_view name) {
    return "qavel: failpoint '" + std::string(name) + "' hit\n";
}

void set_env(const std::string& v) { ::setenv(kFailpointEnv, v.c_str(), 1); }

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
             arm_failpoint("");
             check_failpoint("before_apply");
         },
         nullptr},
        {"variable read at every check",
         [] {
             check_failpoint("after_db_sync");
             set_env("after_db_sync");
             check_failpoint("after_db_sync");
         },
         "after_db_sync"},
        {"sources independent: armed one hits while the variable names another",
         [] {
             arm_failpoint("before_db_sync");
             set_env("after_db_sync");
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
        ChildOutcome out = run_child(c.body);
        if (c.hit) {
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
