// The whole-image ops (hash, backup, integrity) do the work that grows with
// the image, the journal and the payloads without the node mutex: stopped in
// the middle of that work, the member still answers status and takes a
// write, and the op's answer still describes the state its snapshot fixed.
// Nor do they open a connection under that mutex, which may wait behind a
// running read (engine/sql/read_pool.h): stopped in that open, before its
// snapshot is fixed, the member answers too, and the op describes the state
// the write left.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "client/server/request_loop.h"
#include "tests/client/client_test_support.h"
#include "tests/client/image_watch_vfs.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/node/support/runtime_test_support.h"
#include "tests/platform/temp_dir.h"
#include "util/hash.h"
#include "util/hex.h"

namespace qv::test {
namespace {

// Once armed, the first open of a payload file for reading parks its
// thread: an integrity check's walk, checking the payload of a write.
class PayloadParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        if (!flags.write && payload_leaf(name)) park_here();
        return inner_.open_at(dir, name, flags);
    }

private:
    static bool payload_leaf(std::string_view name) {
        if (name.size() != 62) return false;
        for (char c : name)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        return true;
    }
};

// The applied slot of a hash answer, checked apart from its state; a
// failure that shows the answer when it is not ok.
uint64_t applied_slot(const std::string& answer) {
    EXPECT_TRUE(answer_ok(answer)) << answer;
    return answer_number(answer, "applied_slot").value_or(0);
}

// The rows of table t holding `value` in an image copy; -1 when the copy
// cannot be read.
int64_t rows_in_copy(const std::vector<uint8_t>& image, const std::string& value) {
    TempDir dir;
    const std::string path = dir / "copy.db";
    write_text(path, std::string(image.begin(), image.end()));
    sqlite3* db = nullptr;
    int64_t rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select count(*) from t where v = ?1", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, value.data(), int(value.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            rows = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return rows;
}

constexpr const char* kHash = R"({"op":"hash"})";
constexpr const char* kIntegrity = R"({"op":"integrity"})";

enum class Stop {
    scratch_write,  // the copy's first write to its scratch name
    payload_walk,   // the walk's first payload
    image_open,     // the open of a connection on the image, none being idle
};

struct ParkedOp {
    const char* name;
    std::string request;  // empty: the backup stream
    Stop stop;
    const char* scratch = nullptr;  // the name the copy writes
};

// On three fresh members: stops the op on the leader, asks for status and
// writes a row meanwhile, then checks the op's answer against the state it
// started from.
void run_stopped(const ParkedOp& op, ImageWatchVfs& vfs) {
    std::vector<PayloadParkingFs> layers(3);
    Cluster cluster([&] {
        ClusterOptions o;
        o.client_server = serve_client_connection;
        o.file_layers = {&layers[0], &layers[1], &layers[2]};
        return o;
    }());
    // A failed check must not leave an op parked for the stop to wait on.
    struct ReleaseAtEnd {
        ImageWatchVfs& vfs;
        std::vector<PayloadParkingFs>& layers;
        ~ReleaseAtEnd() {
            vfs.release();
            for (PayloadParkingFs& fs : layers) fs.release();
        }
    } release_at_end{vfs, layers};
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    // A table and a row, so that the walk has a payload to check; every
    // member has it, so nothing else reads payloads.
    std::string last;
    const std::optional<uint32_t> found = exec_on_leader(cluster, "create table if not exists t(v text)", last, 60'000);
    ASSERT_TRUE(found) << last;
    const uint32_t leader = *found;
    const NodeSettings settings = cluster.settings(leader);
    ASSERT_TRUE(answer_ok(exec(settings, "insert into t(v) values ('before')")));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    std::string folder;
    ASSERT_TRUE(cluster.with_node(leader, [&](NodeRuntime& node) {
        const std::string& image = node.engine->sql.database_path;
        folder = image.substr(0, image.rfind('/'));
    }));
    const std::string quiet = ask_text(settings, kHash);
    ASSERT_TRUE(answer_ok(quiet)) << quiet;

    PayloadParkingFs& parking = layers[leader - 1];
    switch (op.stop) {
        case Stop::scratch_write: vfs.park_next_write(folder + "/" + op.scratch); break;
        case Stop::payload_walk: parking.arm(); break;
        case Stop::image_open:
            ASSERT_TRUE(cluster.with_node(leader, [](NodeRuntime& node) { node.engine->sql.read_pool.close_all(); }));
            vfs.park_opens(folder);
            break;
    }
    std::vector<uint8_t> image;
    auto answer = std::async(std::launch::async, [&] { return ask_text(settings, op.request, 30'000, &image); });
    switch (op.stop) {
        case Stop::scratch_write: ASSERT_TRUE(vfs.wait_parked(20'000)); break;
        case Stop::payload_walk: ASSERT_TRUE(parking.wait_parked(20'000)); break;
        case Stop::image_open: ASSERT_TRUE(vfs.wait_open_parked(20'000)); break;
    }

    // The op stays stopped until released below, so a status that waited
    // for it would not answer within this bound however fast the machine.
    auto status = std::async(std::launch::async, [&] { return ask_text(settings, R"({"op":"status"})"); });
    const bool status_answered = status.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(status_answered) << "status waited for the stopped op";
    // A write that lands while the op is stopped must stay out of its answer.
    std::string landed;
    if (status_answered) {
        landed = exec(settings, "insert into t(v) values ('during')");
        EXPECT_TRUE(answer_ok(landed)) << landed;
    }
    const uint64_t write_slot = answer_number(landed, "slot").value_or(0);
    vfs.release();
    parking.release();
    const std::string answered = answer.get();
    (void)status.get();

    // Every member comes to describe the same state, the write included.
    ASSERT_TRUE(cluster.wait_converged(30'000));
    const std::string latest = ask_text(cluster.settings(1), kHash);
    const std::string now = hash_state(latest);
    EXPECT_NE(now, hash_state(quiet));
    for (uint32_t id = 2; id <= cluster.size(); id++)
        EXPECT_EQ(hash_state(ask_text(cluster.settings(id), kHash)), now) << "node " << id;

    // The one state the snapshot held: the one before the write, unless the
    // op was stopped before its snapshot was fixed.
    const bool after_write = op.stop == Stop::image_open;
    const std::string& held = after_write ? latest : quiet;
    if (op.request.empty()) {
        ASSERT_EQ(answered, "image " + std::to_string(image.size()));
        EXPECT_EQ(hex_bytes_in_order(sha256({image})), answer_string(held, "content"));
        EXPECT_EQ(rows_in_copy(image, "before"), 1);
        EXPECT_EQ(rows_in_copy(image, "during"), after_write ? 1 : 0);
    } else if (op.request == kHash) {
        // Its chain and content, and an applied slot on the same side of
        // the write.
        EXPECT_EQ(hash_state(answered), hash_state(held)) << answered;
        const uint64_t slot = applied_slot(answered);
        if (after_write) {
            EXPECT_GE(slot, write_slot) << answered;
            EXPECT_LE(slot, applied_slot(latest)) << answered;
        } else {
            EXPECT_GE(slot, applied_slot(quiet)) << answered;
            EXPECT_LT(slot, write_slot) << answered;
        }
    } else {
        EXPECT_TRUE(answer_ok(answered)) << answered;
    }
}

TEST(ImageOpsOffTheMutex, StatusAndAWriteGoOnWhileTheOpIsStoppedAndItsAnswerHoldsItsSnapshot) {
    const ParkedOp ops[] = {
        {"hash", kHash, Stop::scratch_write, ".content-hash-"},
        {"backup", "", Stop::scratch_write, ".remote-backup-"},
        {"integrity", kIntegrity, Stop::payload_walk},
        {"hash opening", kHash, Stop::image_open},
        {"backup opening", "", Stop::image_open},
        {"integrity opening", kIntegrity, Stop::image_open},
    };
    // Installed before any member opens a connection.
    ImageWatchVfs vfs;
    for (const ParkedOp& op : ops) {
        SCOPED_TRACE(op.name);
        run_stopped(op, vfs);
    }
}

}  // namespace
}  // namespace qv::test
