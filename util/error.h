// The program-wide set of named errors. Failures are values: every operation
// that can fail returns one of these (see result.h); nothing throws across a
// module seam.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

enum class Error : uint16_t {
    None = 0,
#define QV_ERROR(name) name,
#include "util/errors.def"
#undef QV_ERROR
};

// The error's own name as text ("StorageFailed"); "None" for Error::None.
std::string_view error_name(Error e);

}  // namespace qv
