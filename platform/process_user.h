// Who this process runs as: private files must be owned by this user.
#pragma once

#include <cstdint>

namespace qv::platform {

uint32_t effective_uid();

}  // namespace qv::platform
