// A file layer that passes every call to another one: the base of the test
// layers that watch, count or hold back a few calls.
#pragma once

#include <string>
#include <vector>

#include "platform/fs.h"

namespace qv::test {

// Each override passes its arguments to inner_ unchanged and returns whatever inner_ returns. A
// subclass therefore overrides only the calls it watches, counts or holds back, and inherits plain
// forwarding for every other call.
class ForwardingFs : public platform::Fs {
public:
    // The default inner layer is the process's POSIX layer. Only a reference is kept and nothing
    // is owned, so the inner layer must outlive this one.
    explicit ForwardingFs(platform::Fs& inner = platform::posix_fs()) : inner_(inner) {}

    // Among these calls this is the only one that starts from a path. Every other call works on
    // Dir or File handles that some call returned.
    Result<platform::Dir> open_dir_path(std::string_view path, bool create) override {
        return inner_.open_dir_path(path, create);
    }
    Result<platform::Dir> open_dir_at(platform::Dir parent, std::string_view name, bool create,
                                      uint32_t mode) override {
        return inner_.open_dir_at(parent, name, create, mode);
    }
    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        return inner_.open_at(dir, name, flags);
    }
    // close returns nothing, so there is no result to forward.
    void close(platform::Handle h) override { inner_.close(h); }
    // The Result from inner_, count or error, goes back unchanged, so callers see exactly what the
    // inner layer reported.
    Result<size_t> pread(platform::File f, uint64_t offset, std::span<uint8_t> out) override {
        return inner_.pread(f, offset, out);
    }
    Status pwrite(platform::File f, uint64_t offset, std::span<const uint8_t> data) override {
        return inner_.pwrite(f, offset, data);
    }
    Status truncate(platform::File f, uint64_t size) override { return inner_.truncate(f, size); }
    Status sync(platform::File f) override { return inner_.sync(f); }
    Status datasync(platform::File f) override { return inner_.datasync(f); }
    Status sync_dir(platform::Dir d) override { return inner_.sync_dir(d); }
    Result<platform::FileInfo> stat(platform::File f) override { return inner_.stat(f); }
    Result<platform::FileInfo> stat_at(platform::Dir dir, std::string_view name) override {
        return inner_.stat_at(dir, name);
    }
    Status rename(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        return inner_.rename(a, from, b, to);
    }
    // Kept apart from rename so a subclass can tell the no-replace form from the plain one.
    Status rename_noreplace(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        return inner_.rename_noreplace(a, from, b, to);
    }
    Status unlink(platform::Dir dir, std::string_view name) override { return inner_.unlink(dir, name); }
    Status rmdir(platform::Dir dir, std::string_view name) override { return inner_.rmdir(dir, name); }
    Status mkdir(platform::Dir dir, std::string_view name, uint32_t mode) override {
        return inner_.mkdir(dir, name, mode);
    }
    Result<std::vector<std::string>> list(platform::Dir dir) override { return inner_.list(dir); }
    Status try_lock_exclusive(platform::File f) override { return inner_.try_lock_exclusive(f); }
    Status unlock(platform::File f) override { return inner_.unlock(f); }

protected:
    // Protected so that subclasses can reach the real layer directly, for example after recording
    // a call or after releasing a held one.
    platform::Fs& inner_;
};

}  // namespace qv::test
