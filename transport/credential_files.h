// Files that hold secrets: the shared secret and TLS private keys.
//
// Such a file is opened without following a final symbolic link and without
// blocking (a FIFO cannot hang the open), then checked on that descriptor:
// it must be a regular file, owned by this process's user and closed to group
// and others (mode 0600 or stricter). Anything else is UnsafePrivateFile.
// Paths are relative to the current directory.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "transport/secret_bytes.h"
#include "util/result.h"

namespace qv {

// A secret file is refused once this many bytes were read without reaching
// its end, so it holds at most 4,095 bytes.
inline constexpr size_t kSecretFileLimit = 4096;
inline constexpr size_t kPrivateKeyFileLimit = 64 * 1024;

// The whole file and the secret within it: the content less one trailing
// line end (LF, CR LF or a lone CR).
struct SecretFile {
    SecretBytes buffer;
    size_t secret_length = 0;
    std::span<const uint8_t> secret() const { return buffer.view().first(secret_length); }
};

Status check_private_file(std::string_view path);
// StreamTooLong for a file of 4,096 bytes or more; SecretTooShort when fewer
// than 32 bytes remain.
Result<SecretFile> read_secret_file(std::string_view path);
// The checked file's whole content; StreamTooLong once `limit` bytes were
// read without reaching the end.
Result<SecretBytes> read_private_file(std::string_view path, size_t limit);

}  // namespace qv
