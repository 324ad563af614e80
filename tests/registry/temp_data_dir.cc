/*
 * Makes a uniquely named directory under the system temp path, opens it through the platform Fs,
 * and on destruction closes that handle and removes the tree; put, get and exists reach files
 * through the standard library instead.
 */
#include "temp_data_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tests/platform/temp_dir.h"

namespace qv::test {

TempDataDir::TempDataDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qv-registry-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    auto d = fs().open_dir_path(path_.string(), true);
    if (!d) ADD_FAILURE() << "cannot create " << path_ << ": " << error_name(d.error());
    // On failure the test is marked failed but construction completes with a default Dir, which
    // the destructor closes only if valid().
    dir_ = d.value_or(platform::Dir{});
}

TempDataDir::~TempDataDir() {
    if (dir_.valid()) fs().close(dir_);
    remove_test_dir(path_.string());
}

void TempDataDir::put(const std::string& name, std::string_view content) const {
    // Missing parent directories are created so a name may include subdirectories, and an existing
    // file is truncated.
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened yields an empty string.
std::string TempDataDir::get(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TempDataDir::exists(const std::string& name) const {
    return std::filesystem::exists(path_ / name);
}

}  // namespace qv::test
