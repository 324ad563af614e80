// A fresh, empty data directory for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace qv::test {

class TempDataDir {
public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    platform::Fs& fs() { return platform::posix_fs(); }
    platform::Dir dir() const { return dir_; }
    const std::filesystem::path& path() const { return path_; }

    // Raw access, bypassing the code under test.
    void put(const std::string& name, std::string_view content) const;
    std::string get(const std::string& name) const;
    bool exists(const std::string& name) const;

private:
    std::filesystem::path path_;
    platform::Dir dir_;
};

}  // namespace qv::test
