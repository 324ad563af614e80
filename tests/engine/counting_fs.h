// A file layer that passes everything to the real one and records every
// sync, so tests and benchmarks can count what a write makes durable and in
// which order, and counts the bytes read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tests/engine/forwarding_fs.h"

namespace qv::test {

class CountingFs final : public ForwardingFs {
public:
    enum class SyncKind : uint8_t { File, Data, Dir };
    struct SyncEvent {
        SyncKind kind;
        int fd;
    };

    explicit CountingFs(platform::Fs& inner = platform::posix_fs()) : ForwardingFs(inner) {}

    std::vector<SyncEvent> syncs;
    // Syncs ('s') and writes ('w') in the order they happened, by descriptor.
    std::vector<std::pair<char, int>> log;
    // Called before each sync is passed on (tests record orderings with it).
    std::function<void(const SyncEvent&)> on_sync;

    uint64_t bytes_read = 0;

    size_t sync_count() const { return syncs.size(); }
    size_t syncs_of(int fd) const {
        size_t n = 0;
        for (const SyncEvent& s : syncs) n += s.fd == fd ? 1 : 0;
        return n;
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
    Result<size_t> pread(platform::File f, uint64_t offset, std::span<uint8_t> out) override {
        auto n = inner_.pread(f, offset, out);
        if (n) bytes_read += *n;
        return n;
    }
    Status pwrite(platform::File f, uint64_t offset, std::span<const uint8_t> data) override {
        log.emplace_back('w', f.fd);
        return inner_.pwrite(f, offset, data);
    }
    Status sync(platform::File f) override { return record({SyncKind::File, f.fd}, [&] { return inner_.sync(f); }); }
    Status datasync(platform::File f) override {
        return record({SyncKind::Data, f.fd}, [&] { return inner_.datasync(f); });
    }
    Status sync_dir(platform::Dir d) override { return record({SyncKind::Dir, d.fd}, [&] { return inner_.sync_dir(d); }); }

private:
    template <class F>
    Status record(const SyncEvent& event, F&& call) {
        syncs.push_back(event);
        log.emplace_back('s', event.fd);
        if (on_sync) on_sync(event);
        return call();
    }
};

}  // namespace qv::test
