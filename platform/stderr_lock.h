// Standard error is shared by node log lines and the failpoint line; each
// line is written whole under one process-wide lock so lines of different
// threads never interleave.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string_view>

namespace qv::platform {

// The process-wide standard-error lock. Hold it only around the write.
std::mutex& stderr_mutex();

// Writes the parts, concatenated, with write(2) to standard error while the
// caller holds stderr_mutex(). Short writes and EINTR are retried; a failing
// standard error is ignored (there is nowhere left to report it).
void write_stderr_locked(std::initializer_list<std::string_view> parts);

// Takes the lock and writes the parts followed by a line feed.
void write_stderr_line(std::initializer_list<std::string_view> parts);

// Whether standard error is a terminal (log levels are coloured there).
bool stderr_is_terminal();

enum class LogLevel { error, warning, info };

// One log line: the level (red, yellow or green on a terminal), ": " and the
// message.
void write_log_line(LogLevel level, std::string_view message);

}  // namespace qv::platform
