// The library-wide calls that need no handle.
#include <cstdlib>

#include "engine/api/qavelbase.h"

extern "C" {

const char* qavelbase_version(void) { return "0.7.0"; }

// Every string the library returns is allocated with malloc.
void qavelbase_string_free(char* text) { std::free(text); }

}  // extern "C"
