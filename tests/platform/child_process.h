// Runs a piece of a test in a forked child with its standard error captured,
// for behaviour that ends the process or writes to standard error.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace qv::test {

struct ChildOutcome {
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string err;
};

// A body that returns exits with code 0.
inline ChildOutcome run_child(const std::function<void()>& body) {
    ChildOutcome out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        body();
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.err.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

}  // namespace qv::test
