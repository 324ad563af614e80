/*
 * Serialises whole lines to standard error: write_stderr_line and write_log_line build the line
 * first, then hold the process-wide mutex only around write_stderr_locked, which loops on
 * write(2). write_log_line picks a coloured or plain level label by whether standard error is a
 * terminal.
 */
#include "platform/stderr_lock.h"

#include <errno.h>
#include <unistd.h>

#include <string>

namespace qv::platform {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

void write_stderr_locked(std::initializer_list<std::string_view> parts) {
    // One write call for the whole line where the system allows it, so other
    // writers of the descriptor (outside this lock) cannot split it.
    std::string line;
    for (std::string_view p : parts) line.append(p);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other error, or a write of 0 bytes below, drops the rest of the line instead of
            // looping for ever.
            return;
        }
        if (n == 0) return;
        done += size_t(n);
    }
}

void write_stderr_line(std::initializer_list<std::string_view> parts) {
    std::string line;
    for (std::string_view p : parts) line.append(p);
    // The line is built before locking, so the lock covers only the write.
    std::lock_guard<std::mutex> hold(stderr_mutex());
    write_stderr_locked({line, "\n"});
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void write_log_line(LogLevel level, std::string_view message) {
    static constexpr std::string_view kPlain[] = {"error", "warning", "info"};
    static constexpr std::string_view kColoured[] = {"\x1b[31merror\x1b[0m", "\x1b[33mwarning\x1b[0m",
                                                     "\x1b[32minfo\x1b[0m"};
    // The enum value indexes both arrays, so their order must match error, warning, info.
    size_t i = size_t(level);
    write_stderr_line({stderr_is_terminal() ? kColoured[i] : kPlain[i], ": ", message});
}

}  // namespace qv::platform
