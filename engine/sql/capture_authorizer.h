// The capture authorizer: while its guard is set, application SQL may not end
// or nest the transaction, attach databases, change the journal, page size or
// checkpointing, nor name anything with the reserved prefix "__qavel_".
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

namespace qv {

// Bits of a capture guard byte.
// Bit 0: the authorizer is active; with it clear every action is allowed.
inline constexpr uint8_t kGuardActive = 0x01;
// Bit 1 (only with bit 0): a read statement. Pragmas act while they are
// prepared, before a read-only test can refuse them, so every pragma that
// sets a value is refused; pragmas that only read with an argument
// (table_info(t), integrity_check(n), ...) stay allowed.
inline constexpr uint8_t kGuardReadOnly = 0x02;

// True for a name of at least 8 bytes that begins with "__qavel_", ASCII
// case-insensitively.
bool is_reserved_name(const char* text, size_t length);

// SQLite authorizer callback; `guard` points at the guard byte.
int capture_authorizer(void* guard, int action, const char* first, const char* second,
                       const char* database, const char* trigger);

// Installs capture_authorizer on `connection` with `guard` as its user data.
// The guard must outlive the connection or the next installation.
void install_capture_authorizer(sqlite3* connection, uint8_t* guard);

}  // namespace qv
