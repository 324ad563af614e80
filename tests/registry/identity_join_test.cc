/*
 * Tests the text forms of the database id, the identity file and the join file. database_id_text
 * prints the 16 id bytes as hex from the last byte to the first, and parse_database_id_text reads
 * the same form back. Identity and join decoding are driven by tables of file texts paired with
 * the expected result or error. The file readers, run over a temporary directory, report a missing
 * file as an empty optional and an oversize file as StreamTooLong.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/store/database_id.h"
#include "engine/store/identity_file.h"
#include "engine/store/join_file.h"
#include "temp_data_dir.h"

namespace qv {
namespace {

using test::TempDataDir;

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(DatabaseIdText, ByteOrderAndReaders) {
    DatabaseId one{};
    one[0] = 1;
    // Byte 0 is printed last, so setting it alone gives 31 zeros followed by 1.
    EXPECT_EQ(database_id_text(one), std::string(31, '0') + "1");
    DatabaseId last{};
    last[15] = 0xAB;
    EXPECT_EQ(database_id_text(last), "ab" + std::string(30, '0'));

    DatabaseId mixed{};
    // i*17 gives bytes 0x00, 0x11, … 0xff, so the reversed text starts with ff and ends with 00.
    for (size_t i = 0; i < 16; i++) mixed[i] = static_cast<uint8_t>(i * 17);
    std::string text = database_id_text(mixed);
    EXPECT_EQ(text, "ffeeddccbbaa99887766554433221100");
    EXPECT_EQ(parse_database_id_text(text), mixed);

    // The parser accepts fewer than 32 digits (here one digit for byte 0) and upper case. It
    // rejects empty text, 33 digits, a 0x prefix and inner spaces.
    EXPECT_EQ(parse_database_id_text("1"), one);
    EXPECT_EQ(parse_database_id_text("AB" + std::string(30, '0')), last);
    EXPECT_FALSE(parse_database_id_text(""));
    EXPECT_FALSE(parse_database_id_text(std::string(33, '0')));
    EXPECT_FALSE(parse_database_id_text("0x1"));
    EXPECT_FALSE(parse_database_id_text("12 4"));
}

// Distinct values at both ends make the byte order visible in the text: c0 leads and 01 ends.
DatabaseId sample_id() {
    DatabaseId id{};
    id[0] = 1;
    id[15] = 0xC0;
    return id;
}

TEST(IdentityFile, WrittenExactlyAndReadBack) {
    TempDataDir d;
    auto none = read_identity_file(d.fs(), d.dir());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // Node id 4294967295 is the largest uint32, so the whole 32-bit range must survive the text
    // form.
    ASSERT_TRUE(write_identity_file(d.fs(), d.dir(), sample_id(), 12, 4294967295u, NodeRole::ReadReplica)
                    .has_value());
    // The exact bytes: format 3, the keys in this order, one LF after each line, and the role
    // written with a hyphen.
    EXPECT_EQ(d.get("identity"),
              "format=3\n"
              "node_id=4294967295\n"
              "database_id=c0000000000000000000000000000001\n"
              "configuration_id=12\n"
              "role=read-replica\n");
    auto back = read_identity_file(d.fs(), d.dir());
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, (NodeIdentity{sample_id(), 12, 4294967295u, NodeRole::ReadReplica}));
}

TEST(IdentityFile, ReadTable) {
    const std::string good_id = "c0000000000000000000000000000001";
    const NodeIdentity expected{sample_id(), 12, 3, NodeRole::Witness};
    struct Row {
        const char* what;
        std::string text;
        std::optional<Error> error;
    };
    // Accepted: CRLF, any key order, blank and # lines, unknown keys, spaces around values,
    // upper-case hex, and a missing final newline. For a repeated key the first value wins, so
    // node_id stays 3. A missing required line is CorruptIdentity even under format 2, so it takes
    // precedence over UnsupportedIdentityVersion. Keys are not trimmed, so " node_id" leaves
    // node_id missing.
    const Row rows[] = {
        {"plain", "format=3\nnode_id=3\ndatabase_id=" + good_id + "\nconfiguration_id=12\nrole=witness\n",
         std::nullopt},
        {"carriage returns", "format=3\r\nnode_id=3\r\ndatabase_id=" + good_id +
                                 "\r\nconfiguration_id=12\r\nrole=witness\r\n",
         std::nullopt},
        {"any order, blanks, comments and unknown keys",
         "\n# note\nrole= witness \nextra=1\nconfiguration_id=12\n\nnode_id=3\ndatabase_id=" +
             std::string("C0000000000000000000000000000001") + "\nformat=3",
         std::nullopt},
        {"first occurrence wins", "format=3\nnode_id=3\nnode_id=4\ndatabase_id=" + good_id +
                                      "\nconfiguration_id=12\nrole=witness\n",
         std::nullopt},
        {"format 2", "format=2\nnode_id=3\ndatabase_id=" + good_id + "\nconfiguration_id=12\nrole=witness\n",
         Error::UnsupportedIdentityVersion},
        {"no role line", "format=3\nnode_id=3\ndatabase_id=" + good_id + "\nconfiguration_id=12\n",
         Error::CorruptIdentity},
        {"no role line and format 2", "format=2\nnode_id=3\ndatabase_id=" + good_id + "\nconfiguration_id=12\n",
         Error::CorruptIdentity},
        {"unknown role", "format=3\nnode_id=3\ndatabase_id=" + good_id + "\nconfiguration_id=12\nrole=observer\n",
         Error::CorruptIdentity},
        {"node id above u32", "format=3\nnode_id=4294967296\ndatabase_id=" + good_id +
                                  "\nconfiguration_id=12\nrole=witness\n",
         Error::CorruptIdentity},
        {"negative node id", "format=3\nnode_id=-3\ndatabase_id=" + good_id +
                                 "\nconfiguration_id=12\nrole=witness\n",
         Error::CorruptIdentity},
        {"database id of 33 digits", "format=3\nnode_id=3\ndatabase_id=0" + good_id +
                                         "\nconfiguration_id=12\nrole=witness\n",
         Error::CorruptIdentity},
        {"configuration id above u64", "format=3\nnode_id=3\ndatabase_id=" + good_id +
                                           "\nconfiguration_id=18446744073709551616\nrole=witness\n",
         Error::CorruptIdentity},
        {"key with a leading space", "format=3\n node_id=3\ndatabase_id=" + good_id +
                                         "\nconfiguration_id=12\nrole=witness\n",
         Error::CorruptIdentity},
        {"empty file", "", Error::CorruptIdentity},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = decode_identity(bytes_of(row.text));
        if (!row.error) {
            ASSERT_TRUE(r.has_value()) << error_name(r.error());
            EXPECT_EQ(*r, expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *row.error) << error_name(r.error());
        }
    }
}

TEST(IdentityFile, OversizeFileIsStreamTooLong) {
    TempDataDir d;
    // 4097 bytes are refused as StreamTooLong although only newlines follow. Size is therefore
    // checked before content is parsed.
    d.put("identity", std::string(4097, '\n'));
    EXPECT_EQ(read_identity_file(d.fs(), d.dir()).error(), Error::StreamTooLong);
}

TEST(JoinFile, ReadTable) {
    const std::string digest_hex =
        "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
    const std::string id_hex = "c0000000000000000000000000000001";
    auto text = [&](const std::string& format, const std::string& id, const std::string& cfg,
                    const std::string& digest) {
        std::string s;
        if (!format.empty()) s += "format=" + format + "\n";
        if (!id.empty()) s += "database_id=" + id + "\n";
        if (!cfg.empty()) s += "configuration_id=" + cfg + "\n";
        if (!digest.empty()) s += "registry_digest=" + digest + "\n";
        return s;
    };
    JoinDescriptor expected;
    expected.database_id = sample_id();
    expected.configuration_id = 9;
    // (i%16)*0x11 gives 00, 11, … ff twice, matching digest_hex. Its upper-case second half shows
    // that digest hex is read in either case.
    for (size_t i = 0; i < 32; i++) expected.registry_digest[i] = static_cast<uint8_t>((i % 16) * 0x11);

    struct Row {
        const char* what;
        std::string text;
        bool ok;
    };
    std::string crlf = text("1", id_hex, "9", digest_hex);
    // After a \r is inserted at `at`, the \n sits at at+1, so the next search starts at at+2.
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
        crlf.insert(at, "\r");
    }
    // The join descriptor needs all four keys, format 1, a decimal configuration id and exactly 64
    // hex digits of digest. Every rejection is CorruptJoinDescriptor.
    const Row rows[] = {
        {"plain", text("1", id_hex, "9", digest_hex), true},
        {"carriage returns", crlf, true},
        {"format 2", text("2", id_hex, "9", digest_hex), false},
        {"no format", text("", id_hex, "9", digest_hex), false},
        {"no database id", text("1", "", "9", digest_hex), false},
        {"no configuration id", text("1", id_hex, "", digest_hex), false},
        {"no digest", text("1", id_hex, "9", ""), false},
        {"digest of 63 digits", text("1", id_hex, "9", digest_hex.substr(1)), false},
        {"digest of 65 digits", text("1", id_hex, "9", digest_hex + "0"), false},
        {"digest with a non-hex digit", text("1", id_hex, "9", "g" + digest_hex.substr(1)), false},
        {"configuration id not decimal", text("1", id_hex, "0x9", digest_hex), false},
        {"database id not hex", text("1", "xyz", "9", digest_hex), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = decode_join_descriptor(bytes_of(row.text));
        if (row.ok) {
            ASSERT_TRUE(r.has_value()) << error_name(r.error());
            EXPECT_EQ(*r, expected);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), Error::CorruptJoinDescriptor);
        }
    }
}

TEST(JoinFile, AbsentMalformedAndOversize) {
    TempDataDir d;
    auto none = read_join_file(d.fs(), d.dir());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    d.put("JOIN", "format=1\n");
    // A present but incomplete file gives the decoder's error, not an empty optional.
    EXPECT_EQ(read_join_file(d.fs(), d.dir()).error(), Error::CorruptJoinDescriptor);

    // 513 bytes are already too long here, a tighter limit than the identity file's.
    d.put("JOIN", std::string(513, ' '));
    EXPECT_EQ(read_join_file(d.fs(), d.dir()).error(), Error::StreamTooLong);
}

}  // namespace
}  // namespace qv
