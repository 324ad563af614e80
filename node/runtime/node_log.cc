/*
 * Concatenates a message's parts into one log line.
 */
#include "node/runtime/node_log.h"

#include <string>

namespace qv {

void node_log(platform::LogLevel level, std::initializer_list<std::string_view> parts) {
    std::string message;
    // No separator goes between parts.
    for (std::string_view part : parts) message += part;
    platform::write_log_line(level, message);
}

}  // namespace qv
