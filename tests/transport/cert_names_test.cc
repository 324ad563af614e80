/*
 * Checks the mapping between node ids and certificate common names of the form qavel-node-<id>,
 * and how administrator suffixes are taken from qavel-admin-<suffix> names. The table cases pin
 * down which decimal spellings node_id_from_common_name accepts and the range 1 to 4294967295.
 * They also fix which suffix characters and lengths admin_cert_suffix allows, and that
 * copy_bounded_name records a length and NUL-terminates its copy.
 */
#include "transport/cert_names.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CertNames, NodeNamesRoundTrip) {
    EXPECT_EQ(format_node_cert_name(12), "qavel-node-12");
    EXPECT_EQ(format_node_cert_name(4294967295u), "qavel-node-4294967295");
    struct Case {
        const char* name;
        std::optional<uint32_t> id;
    };
    // A leading plus sign and underscores between digits are accepted. Zero, 4294967296, leading
    // or trailing underscores, a minus sign, trailing space, hex and an uppercase prefix are
    // refused.
    const Case cases[] = {
        {"qavel-node-1", 1},
        {"qavel-node-4294967295", 4294967295u},
        {"qavel-node-4294967296", std::nullopt},
        {"qavel-node-0", std::nullopt},
        {"qavel-node-", std::nullopt},
        {"qavel-node-+7", 7},
        {"qavel-node-1_000", 1000},
        {"qavel-node-_1", std::nullopt},
        {"qavel-node-1_", std::nullopt},
        {"qavel-node--1", std::nullopt},
        {"qavel-node-1 ", std::nullopt},
        {"qavel-node-0x10", std::nullopt},
        {"Qavel-node-1", std::nullopt},
        {"qavel-admin-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_id_from_common_name(c.name), c.id);
    }
}

TEST(CertNames, AdministratorSuffix) {
    struct Case {
        std::string name;
        std::optional<std::string> suffix;
    };
    // In these cases, suffixes of lowercase letters, digits and hyphens of up to 32 characters are
    // accepted. An empty suffix, 33 characters, uppercase, an underscore or a space are refused.
    const Case cases[] = {
        {"qavel-admin-", std::nullopt},
        {"qavel-admin-ops", "ops"},
        {"qavel-admin-a-1-z", "a-1-z"},
        {"qavel-admin-" + std::string(32, 'x'), std::string(32, 'x')},
        {"qavel-admin-" + std::string(33, 'x'), std::nullopt},
        {"qavel-admin-Ops", std::nullopt},
        {"qavel-admin-o_s", std::nullopt},
        {"qavel-admin-o s", std::nullopt},
        {"qavel-node-1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto suffix = admin_cert_suffix(c.name);
        ASSERT_EQ(suffix.has_value(), c.suffix.has_value());
        if (suffix) {
            EXPECT_EQ(std::string(*suffix), *c.suffix);
        }
    }
    BoundedName bounded = copy_bounded_name("ops");
    // The length counts only the copied bytes, and the byte right after them is zero.
    EXPECT_EQ(bounded.length, 3);
    EXPECT_EQ(bounded.bytes[0], 'o');
    EXPECT_EQ(bounded.bytes[3], 0);
}

}  // namespace
}  // namespace qv
