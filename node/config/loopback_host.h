// Which host texts count as loopback for the modes that run unauthenticated
// or with the development secret. A header of its own so that callers need
// not pull in the registry's types along with the node's checks.
#pragma once

#include <string_view>

namespace qv {

// Exactly "127.0.0.1" and "::1": no other spelling of a loopback address and
// no host name counts.
bool is_loopback_host(std::string_view host);

}  // namespace qv
