/*
 * Maps each error to its name text, with the case labels generated from the same errors.def list
 * that defines the enum.
 */
#include "util/error.h"

namespace qv {

std::string_view error_name(Error e) {
    switch (e) {
        case Error::None: return "None";
#define QV_ERROR(name) \
    case Error::name:  \
        return #name;
#include "util/errors.def"
#undef QV_ERROR
    }
    return "Unexpected";
}

}  // namespace qv
