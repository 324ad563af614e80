// sqlite-vec, loaded from vec0.so beside the file that holds this code (the
// extension module, or a test program), never from the working directory or
// the environment.
#pragma once

#include "util/result.h"

namespace qv {

// Registers sqlite-vec once per process as an automatic extension, so every
// connection opened afterwards initialises it. SQL-level load_extension()
// stays disabled: the library is loaded here, not through SQL. A failure is
// kept and returned to every later call.
Status register_vec_extension();

}  // namespace qv
