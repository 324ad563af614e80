// A registry fetched by a member waiting to join a later configuration: the
// blob installs only when it is the one its JOIN names, for this database
// and that configuration; a crash between its files is finished by fetching
// it again after the restart.
#include "engine/store/identity_file.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "engine/store/database_id.h"
#include "platform/failpoint.h"
#include "tests/engine/engine_test_support.h"
#include "tests/platform/child_process.h"
#include "util/hex.h"

namespace qv::test {
namespace {

// The two database ids differ only in their first byte. The JOIN written by joiner always names
// kDatabase, so any registry built for kOtherDatabase carries the wrong database id.
constexpr DatabaseId kDatabase = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr DatabaseId kOtherDatabase = {8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Registry registry_of(const DatabaseId& database, uint64_t configuration, const char* port_of_four = "7004") {
    std::vector<RegistryMember> members;
    for (auto [id, port] : {std::pair<uint32_t, std::string>{1, "7001"}, {2, "7002"}, {4, port_of_four}}) {
        auto m = parse_member_endpoint(id, NodeRole::DataVoter, "127.0.0.1:" + port);
        // These checks are non-fatal because gtest's ASSERT macros can only be used in functions
        // that return void.
        EXPECT_TRUE(m);
        members.push_back(*m);
    }
    auto r = registry_build(database, configuration, members);
    EXPECT_TRUE(r);
    return *r;
}

// The joining member 4 of configuration 2, its JOIN naming `named`.
EngineOptions joiner(const std::string& path, const Registry& named) {
    std::filesystem::create_directories(path);
    // The JOIN always names kDatabase and configuration 2, and only its digest follows `named`. So
    // for the other-database and other-configuration cases the blob does match the digest, and the
    // refusal must come from the database or configuration check.
    write_text(path + "/JOIN", "format=1\ndatabase_id=" + database_id_text(kDatabase) +
                                   "\nconfiguration_id=2\nregistry_digest=" +
                                   hex_bytes_in_order(compute_registry_digest(named)) + "\n");
    // Member 4 among voters {1, 2, 4} is the member whose endpoint is the third entry of every
    // registry_of result.
    EngineOptions o = standalone_options(path);
    o.node_id = 4;
    o.voter_ids = {1, 2, 4};
    return o;
}

// Reads the identity file from the engine's data directory, so the test checks what was persisted
// and not only the in-memory configuration_id. A failed read is reported without stopping the test
// and yields nullopt.
std::optional<NodeIdentity> identity(Engine& e) {
    auto read = read_identity_file(*e.fs, e.data_dir.root());
    EXPECT_TRUE(read);
    return read ? *read : std::nullopt;
}

TEST(FetchedRegistry, InstalledOnlyWhenItIsTheOneTheJoinNames) {
    TempDir dir;
    const Registry wanted = registry_of(kDatabase, 2);
    std::vector<uint8_t> good = encode_registry_blob(wanted);
    std::vector<uint8_t> bad_digest = good;
    // Flipping the lowest bit of the last byte keeps the length, so this blob gets past the length
    // check and is refused only because its digest does not hold.
    bad_digest.back() ^= 1;
    struct Case {
        const char* name;
        Registry named;  // by the JOIN
        std::vector<uint8_t> blob;
        bool installs;
    };
    const Case cases[] = {
        {"the named registry", wanted, good, true},
        {"shorter than a digest", wanted, std::vector<uint8_t>(good.begin(), good.begin() + 32), false},
        {"digest does not hold", wanted, bad_digest, false},
        {"another registry than the JOIN's", wanted, encode_registry_blob(registry_of(kDatabase, 2, "7005")), false},
        {"another database", registry_of(kOtherDatabase, 2), encode_registry_blob(registry_of(kOtherDatabase, 2)),
         false},
        {"another configuration", registry_of(kDatabase, 3), encode_registry_blob(registry_of(kDatabase, 3)), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so a refused blob can be shown to leave no REGISTRY
        // file or registries directory behind.
        std::string path = dir / ("case" + std::to_string(n++));
        EnginePtr e = open_engine(platform::posix_fs(), joiner(path, c.named));
        ASSERT_TRUE(e);
        // Precondition for every case: the JOIN file makes the freshly opened engine wait for a
        // registry.
        ASSERT_TRUE(awaits_join_registry(*e));
        Status st = install_registry_blob(*e, c.blob);
        if (c.installs) {
            ASSERT_TRUE(st) << error_name(st.error());
            EXPECT_EQ(e->configuration_id, 2u);
            ASSERT_TRUE(e->registry);
            EXPECT_EQ(compute_registry_digest(*e->registry), compute_registry_digest(wanted));
            EXPECT_EQ(identity(*e)->configuration_id, 2u);
            // REGISTRY holds the encoded pointer to configuration 2, not the registry blob itself.
            EXPECT_EQ(read_text(path + "/REGISTRY"), encode_registry_pointer(2));
            EXPECT_FALSE(awaits_join_registry(*e));
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), Error::RegistryMismatch);
            // A refused blob leaves configuration 1 both in memory and in the identity file.
            EXPECT_EQ(e->configuration_id, 1u);
            EXPECT_FALSE(e->registry);
            EXPECT_EQ(identity(*e)->configuration_id, 1u);
            EXPECT_FALSE(std::filesystem::exists(path + "/REGISTRY"));
            EXPECT_FALSE(std::filesystem::exists(path + "/registries"));
        }
    }

    // A member that waits for nothing takes no registry.
    EnginePtr settled = open_engine(platform::posix_fs(), standalone_options(dir / "settled"));
    ASSERT_TRUE(settled);
    std::string before = read_text(dir / "settled/REGISTRY");
    // An engine that waits for no registry reports success for any blob but changes nothing, so
    // REGISTRY stays byte-for-byte as before.
    EXPECT_TRUE(install_registry_blob(*settled, good));
    EXPECT_EQ(settled->configuration_id, 1u);
    EXPECT_EQ(read_text(dir / "settled/REGISTRY"), before);
}

TEST(FetchedRegistry, CrashBetweenItsFilesIsFinishedByFetchingAgain) {
    TempDir dir;
    const Registry wanted = registry_of(kDatabase, 2);
    const std::vector<uint8_t> blob = encode_registry_blob(wanted);
    // Each failpoint stops the install at a different point, leaving a different set of files on
    // disk.
    for (std::string_view failpoint : {platform::failpoint::kAfterRegistryBlob, platform::failpoint::kAfterRegistryPointer}) {
        SCOPED_TRACE(std::string(failpoint));
        std::string path = dir / std::string(failpoint);
        EngineOptions o = joiner(path, wanted);
        // The install runs in a child process so that the failpoint can end it abruptly. Exit code
        // 10 marks a failed open and 11 an install that returned, so only kFailpointExitCode shows
        // that the failpoint fired.
        ChildOutcome child = run_child([&] {
            auto opened = engine_open(platform::posix_fs(), o);
            if (!opened) ::_exit(10);
            platform::arm_failpoint(failpoint);
            (void)install_registry_blob(**opened, blob);
            ::_exit(11);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        {
            EnginePtr e = open_engine(platform::posix_fs(), o);
            ASSERT_TRUE(e);
            // Whatever was written before the crash, the reopened engine is still at configuration
            // 1 and still waiting, so fetching the same blob again is how recovery happens.
            EXPECT_EQ(e->configuration_id, 1u);
            ASSERT_TRUE(awaits_join_registry(*e));
            Status st = install_registry_blob(*e, blob);
            ASSERT_TRUE(st) << error_name(st.error());
        }
        // A second reopen checks that the retried install persisted: configuration 2, still
        // joining, and no longer waiting for a registry.
        EnginePtr e = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->configuration_id, 2u);
        EXPECT_TRUE(e->joining);
        EXPECT_FALSE(awaits_join_registry(*e));
    }
}

}  // namespace
}  // namespace qv::test
