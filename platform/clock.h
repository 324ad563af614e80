// Clocks and sleeping.
#pragma once

#include <cstdint>

namespace qv::platform {

uint64_t monotonic_ns();
uint64_t monotonic_ms();
uint64_t wall_ms();  // milliseconds since the Unix epoch
void sleep_ms(uint64_t ms);

}  // namespace qv::platform
