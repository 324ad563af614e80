// Locating and loading shared objects: the system finds the files it ships
// beside itself from the location of its own code, never from the working
// directory or the environment.
#pragma once

#include <string>

#include "util/result.h"

namespace qv::platform {

// The directory of the loaded file (the program or a shared library) that
// holds the code at `address`, without a trailing slash.
Result<std::string> directory_of_code(const void* address);

// Loads the shared library at `path` (RTLD_NOW | RTLD_LOCAL) and returns the
// address of `symbol`: FileNotFound when the library cannot be loaded,
// Unexpected when it lacks the symbol. The library stays loaded for the life
// of the process.
Result<void*> load_library_symbol(const std::string& path, const char* symbol);

}  // namespace qv::platform
