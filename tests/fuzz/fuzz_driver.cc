// The libFuzzer entry points shared by every target. With QV_FUZZ_WRITE_SEEDS
// set to a directory, a target writes its seed corpus there and exits.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/fuzz/fuzz_target.h"

namespace qv::fuzz {

void mismatch(const char* what) {
    std::fprintf(stderr, "fuzz: round trip broken: %s\n", what);
    std::abort();
}

Result<size_t> InputSource::read_some(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), input_.size());
    std::copy_n(input_.begin(), n, out.begin());
    input_ = input_.subspan(n);
    return n;
}

const std::string& scratch_dir() {
    // Never destroyed: the exit handler below still needs it.
    static const std::string& dir = *new std::string([] {
        // Memory-backed when the system has it: the file targets sync often.
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
        std::string templ = (base / "qv-fuzz-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) mismatch("no scratch directory");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return templ;
    }());
    return dir;
}

namespace {

void write_seeds(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    size_t n = 0;
    for (const Bytes& seed : seed_inputs()) {
        std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
        if (!out) mismatch("cannot write a seed");
    }
}

}  // namespace
}  // namespace qv::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = ::getenv("QV_FUZZ_WRITE_SEEDS")) {
        qv::fuzz::write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qv::fuzz::fuzz_one({data, size});
    return 0;
}
