// Seed texts of a remote pool, parsed into dial targets.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "transport/dial.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kMaxSeeds = 36;

// In option order. DuplicateSeed for a text equal to an earlier one byte for
// byte; InvalidEndpoint for "unix:" without a path, a text without a colon,
// an empty host or a port that is not a decimal u16; UnixSeedNotAlone for a
// Unix-socket seed among several.
Result<std::vector<DialTarget>> parse_seeds(std::span<const std::string> seeds);

}  // namespace qv
