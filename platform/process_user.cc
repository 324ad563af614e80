/*
 * Reports the effective user id as a fixed-width unsigned value.
 */
#include "platform/process_user.h"

#include <unistd.h>

namespace qv::platform {

uint32_t effective_uid() { return uint32_t(geteuid()); }

}  // namespace qv::platform
