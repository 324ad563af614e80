// A new connection of a link announces the registry digest again: the
// configuration a link last announced is forgotten at every connect.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/node/link_test_support.h"

namespace qv::test {
namespace {

TEST(LinkAnnounce, ForgottenAtEveryConnect) {
    LinkHarness h;
    h.open();
    h.start_link();
    auto first = h.accept_link();
    ASSERT_TRUE(first);
    ASSERT_TRUE(h.wait_connected());
    {
        std::lock_guard lock(h.link->mutex);
        h.link->announced_configuration = 7;
    }
    first.reset();  // the peer hangs up; the link dials again
    auto second = h.accept_link();
    ASSERT_TRUE(second);
    ASSERT_TRUE(h.wait_connected());
    std::lock_guard lock(h.link->mutex);
    EXPECT_EQ(h.link->announced_configuration, 0u);
}

}  // namespace
}  // namespace qv::test
