#include "platform/shared_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

namespace qv::platform {

Result<std::string> directory_of_code(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        map == nullptr) {
        return fail(Error::Unexpected);
    }
    std::string file = map->l_name;
    if (file.empty()) {
        // The program itself has no name in the link map; dladdr would offer
        // argv[0], which may be relative to a working directory since left.
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n <= 0 || size_t(n) >= sizeof buf) return fail(Error::Unexpected);
        file.assign(buf, size_t(n));
    }
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return fail(Error::Unexpected);
    return file.substr(0, slash == 0 ? 1 : slash);
}

Result<void*> load_library_symbol(const std::string& path, const char* symbol) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return fail(Error::FileNotFound);
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        dlclose(library);
        return fail(Error::Unexpected);
    }
    return address;
}

}  // namespace qv::platform
