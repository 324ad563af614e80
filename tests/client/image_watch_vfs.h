// A SQLite file layer over the default one, for the tests that stop an
// image job in the middle: installed as SQLite's default while it lives, so
// every connection opened meanwhile goes through it. It watches the files of
// one database image, <folder>/current.db and its companions (WAL, shared
// memory), and counts what other threads do to them while a job is stopped.
// A job is stopped here (the next sync of the image's database file parks
// its thread, which alone may then use the files) or elsewhere (the file
// layer of the engine): then every thread counts. A copy of the image is
// stopped here too, at its first write.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::test {

class ImageWatchVfs {
public:
    ImageWatchVfs();
    // Releases a parked thread; every connection opened through the layer
    // must be closed by then.
    ~ImageWatchVfs();
    ImageWatchVfs(const ImageWatchVfs&) = delete;
    ImageWatchVfs& operator=(const ImageWatchVfs&) = delete;

    // The next sync of <folder>/current.db parks its thread, for at most 30 s,
    // and the count begins with that thread left out.
    void park_next_sync(const std::string& folder);
    // The next write to a file whose path begins with `prefix` parks its
    // thread, for at most 30 s; nothing is counted.
    void park_next_write(const std::string& prefix);
    bool wait_parked(uint64_t timeout_ms);
    // Counts every thread's calls on <folder>/current.db's files from now.
    void watch(const std::string& folder);
    // Until release(), each open of <folder>/<file> parks its thread (for at
    // most 30 s), as an open that waits behind a running read.
    void park_opens(const std::string& folder, const std::string& file = "current.db");
    // A thread waits in such an open now.
    bool wait_open_parked(uint64_t timeout_ms);
    // Stops the count; a parked thread goes on.
    void release();
    // The calls counted, and the first file one was made on.
    uint64_t touches() const;
    std::string first_touched() const;

    // Called by the layer's functions.
    sqlite3_vfs* base() const { return base_; }
    void touch(const char* path);
    void maybe_park(const char* path);
    void maybe_park_open(const char* path);
    void maybe_park_write(const char* path);

private:
    bool watched(const char* path) const;

    sqlite3_vfs* base_ = nullptr;
    sqlite3_vfs vfs_{};
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::string image_;  // <folder>/current.db
    bool park_armed_ = false;
    std::string write_prefix_;  // empty: no write parks
    bool parked_ = false;
    bool opens_parked_ = false;
    uint64_t opens_waiting_ = 0;
    bool counting_ = false;
    std::optional<std::thread::id> exempt_;
    uint64_t touches_ = 0;
    std::string first_touched_;
};

}  // namespace qv::test
