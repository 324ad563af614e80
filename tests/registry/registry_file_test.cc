/*
 * Exercises the on-disk registry: a blob under registries/ named by its configuration id in 16 hex
 * digits, and a REGISTRY file holding that same id as a pointer. The tests write the blob before
 * the pointer, and read_decided_registry follows the pointer to the blob. A missing pointer reads
 * as success with no registry, while each damaged pointer or blob reads as its own error. The
 * tests also fix the blob layout as the encoded registry followed by its 32-byte digest.
 */
#include <gtest/gtest.h>

#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "registry_samples.h"
#include "temp_data_dir.h"

namespace qv {
namespace {

using test::sample_registry;
using test::TempDataDir;

TEST(RegistryFiles, BlobThenPointerReadBack) {
    TempDataDir d;
    Registry reg = sample_registry();
    EXPECT_EQ(registry_path(7), "registries/0000000000000007");

    // With no REGISTRY file yet, the outer expected holds a value and the inner optional is empty,
    // which keeps "nothing decided" apart from a read error.
    auto absent = read_decided_registry(d.fs(), d.dir());
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());

    ASSERT_TRUE(write_registry_blob(d.fs(), d.dir(), reg).has_value());
    ASSERT_TRUE(write_registry_pointer(d.fs(), d.dir(), reg.configuration_id).has_value());
    EXPECT_EQ(d.get("REGISTRY"), "0000000000000007");

    std::string blob = d.get(registry_path(7));
    Digest digest = compute_registry_digest(reg);
    // The blob is the plain encoding with the 32-byte digest appended after it, so its size is the
    // encoding's size plus 32.
    ASSERT_EQ(blob.size(), registry_encode(reg).size() + 32);
    EXPECT_EQ(blob.substr(blob.size() - 32), std::string(digest.begin(), digest.end()));

    auto back = read_decided_registry(d.fs(), d.dir());
    ASSERT_TRUE(back.has_value()) << error_name(back.error());
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(registry_encode(**back), registry_encode(reg));

    // A second configuration beside the first; the pointer moves.
    Registry next = reg;
    next.configuration_id = 8;
    next.base_configuration_id = 7;
    ASSERT_TRUE(write_registry_blob(d.fs(), d.dir(), next).has_value());
    ASSERT_TRUE(write_registry_pointer(d.fs(), d.dir(), 8).has_value());
    // Moving the pointer to 8 leaves the blob of configuration 7 in place beside the new one.
    EXPECT_TRUE(d.exists(registry_path(7)));
    auto moved = read_decided_registry(d.fs(), d.dir());
    ASSERT_TRUE(moved.has_value() && moved->has_value());
    EXPECT_EQ((*moved)->configuration_id, 8u);
}

TEST(RegistryFiles, ReadFaultsTable) {
    const Registry reg = sample_registry();
    const std::vector<uint8_t> good_vec = encode_registry_blob(reg);
    const std::string good(good_vec.begin(), good_vec.end());
    std::string flipped = good;
    // One bit is flipped at byte 60 of a good blob; the read must report CorruptRegistry rather
    // than hand back the altered registry.
    flipped[60] ^= 0x20;
    struct Row {
        const char* what;
        std::string pointer;
        std::string blob_name;
        std::string blob;
        Error expected;
    };
    // A 15-digit pointer and a non-hex one fail as pointer corruption, but a 65-byte pointer fails
    // on its length with StreamTooLong. A good blob stored under the name 9 still holds
    // configuration 7, so the reader must compare the decoded id with the pointer.
    const Row rows[] = {
        {"pointer of 15 digits", "000000000000007", "", "", Error::CorruptRegistryPointer},
        {"pointer with a non-hex digit", "000000000000000z", "", "", Error::CorruptRegistryPointer},
        {"pointer of 65 bytes", std::string(65, '0'), "", "", Error::StreamTooLong},
        {"missing blob", "0000000000000007", "", "", Error::FileNotFound},
        {"blob of 31 bytes", "0000000000000007", "0000000000000007", good.substr(0, 31),
         Error::CorruptRegistry},
        {"blob with a flipped byte", "0000000000000007", "0000000000000007", flipped,
         Error::CorruptRegistry},
        {"blob of another configuration", "0000000000000009", "0000000000000009", good,
         Error::CorruptRegistry},
        {"blob too long", "0000000000000007", "0000000000000007", std::string(4647, 'x'),
         Error::StreamTooLong},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDataDir d;
        d.put("REGISTRY", row.pointer);
        // Rows without a blob still get an unrelated file under registries/, so the missing-blob
        // row fails only because the named file is absent.
        if (!row.blob_name.empty()) d.put("registries/" + row.blob_name, row.blob);
        else d.put("registries/unrelated", "");
        auto r = read_decided_registry(d.fs(), d.dir());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected) << error_name(r.error());
    }
}

TEST(RegistryFiles, PointerWithLineFeedIsAccepted) {
    TempDataDir d;
    Registry reg = sample_registry();
    ASSERT_TRUE(write_registry_blob(d.fs(), d.dir(), reg).has_value());
    // A line feed after the 16 digits is tolerated and still resolves to configuration 7.
    d.put("REGISTRY", "0000000000000007\n");
    auto r = read_decided_registry(d.fs(), d.dir());
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->configuration_id, 7u);
}

}  // namespace
}  // namespace qv
