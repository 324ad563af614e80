// Node log lines: the parts of one message, written as one line.
#pragma once

#include <initializer_list>
#include <string_view>

#include "platform/stderr_lock.h"

namespace qv {

void node_log(platform::LogLevel level, std::initializer_list<std::string_view> parts);

}  // namespace qv
