/*
 * Checks the hello that opens a connection. encode_hello lays a Hello out as fixed bytes.
 * read_hello takes one frame from a BufferedReader, checks its kind, size and fields, and returns
 * the decoded Hello together with the raw bytes. The cases pin the field offsets and how far into
 * the stream each refusal has read.
 */
#include "transport/hello_format.h"

#include <gtest/gtest.h>

#include "tests/transport/test_support.h"
#include "util/le.h"

namespace qv {
namespace {

// Wraps a payload in a frame header whose length is the payload size plus one; kind 1 is the one
// read_hello accepts, while 11 is refused below.
std::vector<uint8_t> hello_frame(std::vector<uint8_t> payload, uint8_t kind = 1) {
    std::vector<uint8_t> frame(5 + payload.size());
    put_u32(frame.data(), uint32_t(payload.size() + 1));
    frame[4] = kind;
    std::copy(payload.begin(), payload.end(), frame.begin() + 5);
    return frame;
}

// Expected layout, little-endian: a 16-bit field at 0 (10 here), the class byte at 2 (0 for node),
// node_id at 3, database_id at 7 to 22 and configuration_id at 23 to 30. That makes 31 bytes, and
// the 30- and 32-byte cases below are refused.
TEST(Hello, NodeHelloLayout) {
    Hello hello;
    hello.connection_class = ConnectionClass::node;
    hello.node_id = 0x01020304;
    for (uint8_t i = 0; i < 16; i++) hello.database_id[i] = uint8_t(0xa0 + i);
    hello.configuration_id = 0x1122334455667788ull;
    HelloBytes bytes = encode_hello(hello);
    EXPECT_EQ(get_u16(bytes.data()), 10);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(get_u32(bytes.data() + 3), 0x01020304u);
    EXPECT_EQ(bytes[7], 0xa0);
    EXPECT_EQ(bytes[22], 0xaf);
    EXPECT_EQ(get_u64(bytes.data() + 23), 0x1122334455667788ull);

    test::MemorySource source(hello_frame({bytes.begin(), bytes.end()}));
    BufferedReader reader(source);
    auto received = read_hello(reader);
    ASSERT_TRUE(received);
    // read_hello returns the exact received bytes as well as the decoded fields.
    EXPECT_EQ(received->bytes, bytes);
    EXPECT_EQ(received->hello.node_id, hello.node_id);
    EXPECT_EQ(received->hello.database_id, hello.database_id);
    EXPECT_EQ(received->hello.configuration_id, hello.configuration_id);
}

TEST(Hello, WrongHellosAreRefused) {
    HelloBytes good = encode_hello(Hello{});
    std::vector<uint8_t> version9(good.begin(), good.end());
    version9[0] = 9;
    std::vector<uint8_t> class3(good.begin(), good.end());
    class3[2] = 3;
    std::vector<uint8_t> cut = hello_frame({good.begin(), good.end()});
    cut.resize(20);
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        Error error;
        size_t consumed;
    };
    // A wrong size or kind is refused after only the 5 header bytes. A bad value at offset 0 or 2
    // is found only after the whole 36-byte frame is read. A stream cut at 20 bytes stops at 20.
    const Case cases[] = {
        {"30 bytes", hello_frame(std::vector<uint8_t>(30)), Error::InvalidHello, 5},
        {"32 bytes", hello_frame(std::vector<uint8_t>(32)), Error::InvalidHello, 5},
        {"another kind", hello_frame({good.begin(), good.end()}, 11), Error::InvalidHello, 5},
        {"version 9", hello_frame(version9), Error::InvalidHello, 36},
        {"class 3", hello_frame(class3), Error::InvalidHello, 36},
        {"cut inside", cut, Error::EndOfStream, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One-byte reads and a one-byte reader buffer stop read-ahead, so consumed() shows exactly
        // where read_hello stopped.
        test::MemorySource source(c.stream, 1);
        BufferedReader reader(source, 1);
        auto received = read_hello(reader);
        ASSERT_FALSE(received);
        EXPECT_EQ(error_name(received.error()), error_name(c.error));
        EXPECT_EQ(source.consumed(), c.consumed);
    }
}

}  // namespace
}  // namespace qv
