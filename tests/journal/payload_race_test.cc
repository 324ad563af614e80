// Payload stores and collections of the same name at once, lined up by a
// file layer; threaded, so run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/store/payload_store.h"
#include "journal_test_support.h"
#include "tests/engine/forwarding_fs.h"

namespace qv {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Lines up a store replacing a damaged copy with a collection removing the
// same name. The store's first look at the copy waits until released; the
// removal's move off the name waits until the store has looked at the copy
// before its own move into place, so that, if the store does not wait for
// the removal, that move lands between the two. A store that waits never
// looks first: the removal then goes at the bound.
class RemovalRaceFs : public test::ForwardingFs {
public:
    explicit RemovalRaceFs(std::string leaf) : leaf_(std::move(leaf)) {}

    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        if (armed() && name == leaf_) {
            set(store_parked_);
            wait_for(store_released_, kLimit);
        }
        return inner_.open_at(dir, name, flags);
    }
    Result<platform::FileInfo> stat_at(platform::Dir dir, std::string_view name) override {
        auto info = inner_.stat_at(dir, name);
        if (armed() && name == leaf_) {
            set(store_looked_);
            wait_for(moved_off_, kLimit);
        }
        return info;
    }
    Status rename(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        if (!armed() || from != leaf_) return inner_.rename(a, from, b, to);
        set(removal_started_);
        wait_for(store_looked_, kStoreBound);
        Status moved = inner_.rename(a, from, b, to);
        set(moved_off_);
        return moved;
    }

    void arm() { set(armed_); }
    bool wait_store_parked() { return wait_for(store_parked_, kLimit); }
    bool wait_removal_started() { return wait_for(removal_started_, kLimit); }
    void release_store() { set(store_released_); }

private:
    // A bound no working thread reaches; the store's, one it reaches at once
    // unless it waits for the removal.
    static constexpr std::chrono::seconds kLimit{30};
    static constexpr std::chrono::seconds kStoreBound{1};

    void set(bool& flag) {
        std::lock_guard lock(mutex_);
        flag = true;
        cond_.notify_all();
    }
    bool armed() {
        std::lock_guard lock(mutex_);
        return armed_;
    }
    bool wait_for(bool& flag, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return flag; });
    }

    const std::string leaf_;
    std::mutex mutex_;
    std::condition_variable cond_;
    bool armed_ = false;
    bool store_parked_ = false;
    bool store_released_ = false;
    bool store_looked_ = false;
    bool removal_started_ = false;
    bool moved_off_ = false;
};

class PayloadRaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = platform::posix_fs().open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
    }
    void TearDown() override { platform::posix_fs().close(data_dir_); }
    std::string path_of(const Digest& name) { return dir_ / ("payloads/" + payload_file_name(name)); }

    ScratchDir dir_;
    platform::Dir data_dir_;
};

// A store begun before a collection replaces a damaged copy while the
// collection removes it: the damaged copy is counted off once, and the count
// ends equal to the one file left.
TEST_F(PayloadRaceTest, AStoreOverACopyBeingRemovedCountsItOffOnce) {
    const std::vector<uint8_t> p(16384, 0x5a);
    const Digest name = sha256({p});
    const std::string full = payload_file_name(name);
    std::filesystem::create_directories(dir_ / ("payloads/" + full.substr(0, 2)));
    const std::vector<uint8_t> damaged(p.begin(), p.begin() + 100);
    write_file(path_of(name), damaged);
    RemovalRaceFs layer(full.substr(3));
    auto opened = PayloadStore::open(layer, data_dir_);
    ASSERT_TRUE(opened) << error_name(opened.error());
    PayloadStore& store = *opened;
    ASSERT_EQ(store.retained_bytes(), damaged.size());

    layer.arm();
    Status stored = ok();
    std::thread storer([&] { stored = store.store_named(name, p); });
    // Begun before the collection, the store is not among the names it keeps.
    const bool parked = layer.wait_store_parked();
    store.begin_collection();
    Result<bool> removed = false;
    std::thread remover([&] { removed = store.remove_unless_kept(name); });
    const bool started = layer.wait_removal_started();
    layer.release_store();
    storer.join();
    remover.join();
    store.end_collection();
    ASSERT_TRUE(parked);
    ASSERT_TRUE(started);
    ASSERT_TRUE(stored) << error_name(stored.error());
    ASSERT_TRUE(removed) << error_name(removed.error());
    EXPECT_TRUE(*removed);
    EXPECT_EQ(read_file(path_of(name)), p);
    EXPECT_EQ(store.retained_bytes(), p.size());
}

}  // namespace
}  // namespace qv
