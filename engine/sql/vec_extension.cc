#include "engine/sql/vec_extension.h"

#include <sqlite3.h>

#include <mutex>

#include "platform/shared_library.h"

namespace qv {
namespace {

constexpr const char* kLibraryFile = "vec0.so";
constexpr const char* kEntryPoint = "sqlite3_vec_init";

Status load_and_register() {
    QV_ASSIGN_OR_RETURN(std::string directory,
                        platform::directory_of_code(reinterpret_cast<const void*>(&register_vec_extension)));
    QV_ASSIGN_OR_RETURN(void* entry,
                        platform::load_library_symbol(directory + "/" + kLibraryFile, kEntryPoint));
    // SQLite hands an automatic extension its own routines table, the only
    // way vec0.so reaches the SQLite compiled into this library.
    if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(entry)) != SQLITE_OK) {
        return fail(Error::SqliteError);
    }
    return ok();
}

}  // namespace

Status register_vec_extension() {
    static std::once_flag once;
    static Status outcome;
    std::call_once(once, [] { outcome = load_and_register(); });
    return outcome;
}

}  // namespace qv
