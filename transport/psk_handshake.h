// The shared-secret challenge and response. The server speaks first: a fresh
// nonce and its proof; the client checks it and answers with its own proof.
// Both then derive the session key of the connection's authenticated frames.
// Every proof covers the hello bytes exactly as the client sent them.
#pragma once

#include <cstdint>
#include <span>

#include "transport/auth_frame_format.h"
#include "transport/buffered_io.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kMinSecretBytes = 32;
inline constexpr size_t kNonceBytes = 32;

Result<AuthSession> psk_client_handshake(BufferedReader& in, BufferedWriter& out,
                                         std::span<const uint8_t> secret,
                                         std::span<const uint8_t> hello);
Result<AuthSession> psk_authenticate_server(BufferedReader& in, BufferedWriter& out,
                                            std::span<const uint8_t> secret,
                                            std::span<const uint8_t> hello);

}  // namespace qv
