#include "engine/sql/capture_authorizer.h"

#include <cstring>

namespace qv {
namespace {

constexpr char kReservedPrefix[] = "__qavel_";
constexpr size_t kReservedPrefixLength = sizeof kReservedPrefix - 1;

bool is_reserved(const char* name) {
    return name != nullptr && is_reserved_name(name, std::strlen(name));
}

template <size_t N>
bool name_in(const char* name, const char* const (&list)[N]) {
    for (const char* entry : list) {
        if (sqlite3_stricmp(name, entry) == 0) return true;
    }
    return false;
}

// Pragmas that change what the capture relies on (journal, page size,
// checkpoints, the file mapping, the schema cookie) or where and how far the
// database may grow.
constexpr const char* kWriteDeniedSettings[] = {
    "mmap_size",      "page_size",       "query_only",      "auto_vacuum",
    "synchronous",    "journal_mode",    "locking_mode",    "writable_schema",
    "schema_version", "hard_heap_limit", "soft_heap_limit", "temp_store_directory",
    "data_store_directory", "max_page_count",
};

// Pragmas whose argument names what to read rather than a value to set.
constexpr const char* kReadsWithArgument[] = {
    "table_info",       "table_xinfo",       "index_info",      "index_xinfo", "index_list",
    "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check", "table_list",
};

int authorize_pragma(uint8_t guard, const char* name, const char* value) {
    if (name == nullptr || name[0] == '\0') return SQLITE_OK;
    if (sqlite3_stricmp(name, "wal_checkpoint") == 0) return SQLITE_DENY;
    // SQLite calls it read-only, yet it may run ANALYZE and write.
    if ((guard & kGuardReadOnly) != 0 && sqlite3_stricmp(name, "optimize") == 0) return SQLITE_DENY;
    if (value == nullptr) return SQLITE_OK;
    if (sqlite3_stricmp(name, "wal_autocheckpoint") == 0) return SQLITE_DENY;
    if (name_in(name, kWriteDeniedSettings)) return SQLITE_DENY;
    if ((guard & kGuardReadOnly) != 0 && !name_in(name, kReadsWithArgument)) return SQLITE_DENY;
    return SQLITE_OK;
}

}  // namespace

bool is_reserved_name(const char* text, size_t length) {
    return length >= kReservedPrefixLength &&
           sqlite3_strnicmp(text, kReservedPrefix, int(kReservedPrefixLength)) == 0;
}

int capture_authorizer(void* guard_byte, int action, const char* first, const char* second,
                       const char*, const char*) {
    uint8_t guard = *static_cast<const uint8_t*>(guard_byte);
    if ((guard & kGuardActive) == 0) return SQLITE_OK;
    switch (action) {
        case SQLITE_TRANSACTION:
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_SAVEPOINT:
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            return authorize_pragma(guard, first, second);
        default:
            return is_reserved(first) || is_reserved(second) ? SQLITE_DENY : SQLITE_OK;
    }
}

void install_capture_authorizer(sqlite3* connection, uint8_t* guard) {
    sqlite3_set_authorizer(connection, capture_authorizer, guard);
}

}  // namespace qv
