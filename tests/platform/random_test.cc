#include "platform/random.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/child_process.h"
#include "util/hex.h"

namespace qv::test {
namespace {

using Draw = std::array<uint8_t, 16>;

Draw buffered_draw() {
    Draw d{};
    EXPECT_TRUE(platform::random_bytes_buffered(d));
    return d;
}

// Small draws across several refills of the thread's store, and draws of
// every size around the store's bounds, never repeat what came before.
TEST(RandomBytesBuffered, DrawsNeverRepeat) {
    std::set<Draw> seen;
    for (int i = 0; i < 2000; i++) EXPECT_TRUE(seen.insert(buffered_draw()).second) << i;
    std::set<std::vector<uint8_t>> sized;
    for (size_t n : {size_t{17}, size_t{255}, size_t{256}, size_t{4091}, size_t{4092}, size_t{4093}, size_t{9000}}) {
        std::vector<uint8_t> bytes(n);
        ASSERT_TRUE(platform::random_bytes_buffered(bytes));
        EXPECT_TRUE(sized.insert(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16)).second) << n;
        EXPECT_TRUE(sized.insert(std::vector<uint8_t>(bytes.end() - 16, bytes.end())).second) << n;
    }
}

// A forked child does not hand out the bytes its parent still holds.
TEST(RandomBytesBuffered, AForkedChildDrawsOtherBytes) {
    (void)buffered_draw();  // the store now holds bytes
    ChildOutcome child = run_child([] {
        Draw d{};
        if (!platform::random_bytes_buffered(d)) _exit(1);
        std::string text = hex_bytes_in_order(d);
        (void)!::write(STDERR_FILENO, text.data(), text.size());
    });
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.err.size(), 32u);
    EXPECT_NE(child.err, hex_bytes_in_order(buffered_draw()));
}

}  // namespace
}  // namespace qv::test
