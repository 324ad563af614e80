// A file layer that passes everything to the real one and records every
// sync, so tests and benchmarks can count what a write makes durable and in
// which order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/fs.h"

namespace qv::test {

class CountingFs final : public platform::Fs {
public:
    enum class SyncKind : uint8_t { File, Data, Dir };
    struct SyncEvent {
        SyncKind kind;
        int fd;
    };

    explicit CountingFs(platform::Fs& inner = platform::posix_fs()) : inner_(inner) {}

    std::vector<SyncEvent> syncs;
    // Syncs ('s') and writes ('w') in the order they happened, by descriptor.
    std::vector<std::pair<char, int>> log;
    // Called before each sync is passed on (tests record orderings with it).
    std::function<void(const SyncEvent&)> on_sync;

    size_t sync_count() const { return syncs.size(); }
    size_t syncs_of(int fd) const {
        size_t n = 0;
        for (const SyncEvent& s : syncs) n += s.fd == fd ? 1 : 0;
        return n;
    }

    Result<platform::Dir> open_dir_path(std::string_view path, bool create) override {
        return inner_.open_dir_path(path, create);
    }
    // The real layer syncs the parent of a folder it creates by itself; that
    // sync is counted here.
    // Opens first without creating, so that counting adds no system call to
    // the common case of a folder that exists.
    Result<platform::Dir> open_dir_at(platform::Dir parent, std::string_view name, bool create,
                                      uint32_t mode) override {
        auto existing = inner_.open_dir_at(parent, name, false, mode);
        if (existing || !create || existing.error() != Error::FileNotFound) return existing;
        auto dir = inner_.open_dir_at(parent, name, true, mode);
        if (dir) {
            syncs.push_back({SyncKind::Dir, parent.fd});
            log.emplace_back('s', parent.fd);
        }
        return dir;
    }
    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        return inner_.open_at(dir, name, flags);
    }
    void close(platform::Handle h) override { inner_.close(h); }
    Result<size_t> pread(platform::File f, uint64_t offset, std::span<uint8_t> out) override {
        return inner_.pread(f, offset, out);
    }
    Status pwrite(platform::File f, uint64_t offset, std::span<const uint8_t> data) override {
        log.emplace_back('w', f.fd);
        return inner_.pwrite(f, offset, data);
    }
    Status truncate(platform::File f, uint64_t size) override { return inner_.truncate(f, size); }
    Status sync(platform::File f) override { return record({SyncKind::File, f.fd}, [&] { return inner_.sync(f); }); }
    Status datasync(platform::File f) override {
        return record({SyncKind::Data, f.fd}, [&] { return inner_.datasync(f); });
    }
    Status sync_dir(platform::Dir d) override { return record({SyncKind::Dir, d.fd}, [&] { return inner_.sync_dir(d); }); }
    Result<platform::FileInfo> stat(platform::File f) override { return inner_.stat(f); }
    Result<platform::FileInfo> stat_at(platform::Dir dir, std::string_view name) override {
        return inner_.stat_at(dir, name);
    }
    Status rename(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        return inner_.rename(a, from, b, to);
    }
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

private:
    template <class F>
    Status record(const SyncEvent& event, F&& call) {
        syncs.push_back(event);
        log.emplace_back('s', event.fd);
        if (on_sync) on_sync(event);
        return call();
    }

    platform::Fs& inner_;
};

}  // namespace qv::test
