// Maintenance as a native caller meets it: status codes, and a missing
// payload reported as a failed check rather than as success or an error.
#include <filesystem>
#include <string>

#include "engine/api/qavelbase.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Deleter that lets a unique_ptr close the native handle when it leaves scope.
struct HandleCloser {
    void operator()(NativeHandle* h) const { qavelbase_close(h); }
};
using HandlePtr = std::unique_ptr<NativeHandle, HandleCloser>;

// A failed open is recorded as a non-fatal test failure, so each caller asserts the returned
// handle itself.
HandlePtr open_handle(const std::string& path) {
    NativeHandle* raw = nullptr;
    EXPECT_EQ(qavelbase_open(path.c_str(), &raw), StatusCode::Ok);
    return HandlePtr(raw);
}

TEST(NativeMaintenance, AMissingPayloadIsAFailedCheck) {
    TempDir dir;
    std::string path = dir / "data";
    HandlePtr h = open_handle(path);
    ASSERT_TRUE(h);
    ASSERT_EQ(qavelbase_exec_script(h.get(), "create table t(x); insert into t values (1)", nullptr), StatusCode::Ok);
    ASSERT_EQ(qavelbase_snapshot(h.get()), StatusCode::Ok);
    // Listed after the snapshot, so the next insert's payload is the only file added after this
    // point.
    std::vector<std::string> before = payload_files(path);
    ASSERT_EQ(qavelbase_exec_script(h.get(), "insert into t values (2)", nullptr), StatusCode::Ok);
    // The check passes while every payload file is still present.
    EXPECT_EQ(qavelbase_integrity_check(h.get()), StatusCode::Ok);

    std::vector<std::string> after = payload_files(path);
    std::vector<std::string> added;
    // payload_files returns sorted names, as set_difference requires; exactly one added file is
    // expected, the second insert's payload.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    fs::remove(path + "/payloads/" + added[0]);
    // With that payload deleted, the check must return CheckFailed rather than Ok or another
    // error, and the message must name the failed part.
    EXPECT_EQ(qavelbase_integrity_check(h.get()), StatusCode::CheckFailed);
    EXPECT_NE(std::string(qavelbase_errmsg(h.get())).find("payloads_ok=false"), std::string::npos)
        << qavelbase_errmsg(h.get());
}

TEST(NativeMaintenance, NullArgumentsAreMisuse) {
    TempDir dir;
    HandlePtr h = open_handle(dir / "data");
    ASSERT_TRUE(h);
    EXPECT_EQ(qavelbase_snapshot(nullptr), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_integrity_check(nullptr), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_backup(nullptr, (dir / "b.db").c_str()), StatusCode::Misuse);
    EXPECT_EQ(qavelbase_backup(h.get(), nullptr), StatusCode::Misuse);
    // None of the rejected calls may have created the backup file.
    EXPECT_FALSE(fs::exists(dir / "b.db"));
    ASSERT_EQ(qavelbase_backup(h.get(), (dir / "b.db").c_str()), StatusCode::Ok);
    EXPECT_TRUE(fs::exists(dir / "b.db"));
}

}  // namespace
}  // namespace qv::test
