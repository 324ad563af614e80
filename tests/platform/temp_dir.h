// A fresh directory under the system's temporary folder, removed with all its
// contents when the test ends, unless QV_KEEP_TEST_DIRS asks to keep it.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

// QV_KEEP_TEST_DIRS set to anything but 0 keeps every test folder, to look
// into after a run.
inline bool keep_test_dirs() {
    const char* keep = std::getenv("QV_KEEP_TEST_DIRS");
    return keep != nullptr && *keep != '\0' && std::strcmp(keep, "0") != 0;
}

// Removes a test's folder with its contents, or names it on standard error
// when kept.
inline void remove_test_dir(const std::string& path) {
    if (keep_test_dirs()) {
        std::fprintf(stderr, "kept %s\n", path.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() { remove_test_dir(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file's bytes, or "<absent>" when it does not exist.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<absent>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace qv::test
