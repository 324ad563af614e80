/*
 * Checks JsonReader through its pull interface. reread drives peek, the read_ calls,
 * begin_object/begin_array and next_member/next_element over a whole text and prints it compactly,
 * so each test compares one string or "error". The tests cover every value kind and escape, the
 * texts the grammar refuses, duplicate names at any depth, the depth bound, skip_value stopping
 * right after its value, a round trip through append_json_string, and texts that end with
 * containers still open.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/json_string.h"

#include "util/json_reader.h"

namespace qv {
namespace {

// Reads one whole JSON text generically and writes it back in a compact form
// (strings as their bytes between <>), or "error".
std::string reread(std::string_view text) {
    JsonReader reader(text);
    std::string out;
    std::string scratch;
    // value() pushes true here when it begins an object and false when it begins an array; run()
    // pops an entry as each container closes.
    std::vector<bool> first;  // per open container: nothing written yet
    // Reads one value at the current position. A scalar is written whole, while a container gets
    // only its opening bracket and a stack entry, and run()'s loop reads its contents.
    auto value = [&]() -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        switch (kind) {
            case JsonKind::Null: QV_TRY(reader.read_null()); out += "null"; break;
            case JsonKind::Bool: {
                QV_ASSIGN_OR_RETURN(bool b, reader.read_bool());
                out += b ? "true" : "false";
                break;
            }
            case JsonKind::Number: {
                QV_ASSIGN_OR_RETURN(std::string_view n, reader.read_number());
                out += n;
                break;
            }
            case JsonKind::String: QV_TRY(reader.read_string(scratch)); out += "<" + scratch + ">"; break;
            case JsonKind::Object: QV_TRY(reader.begin_object()); out += "{"; first.push_back(true); break;
            case JsonKind::Array: QV_TRY(reader.begin_array()); out += "["; first.push_back(false); break;
        }
        return ok();
    };
    // Objects are marked by `true` in a parallel stack.
    std::vector<bool> is_object;
    // Walks the text iteratively with one stack entry per open container, so nesting costs no C++
    // recursion. Once every opened container is closed, finish() decides whether anything but
    // whitespace is left.
    auto run = [&]() -> Status {
        size_t depth_before = first.size();
        QV_TRY(value());
        // A top-level scalar opens nothing, so the loop is skipped and finish() comes next; for
        // "[1]", is_object becomes {false} and the loop reads the 1.
        if (first.size() > depth_before) is_object.push_back(first.back());
        while (!is_object.empty()) {
            bool more = false;
            std::string name;
            if (is_object.back()) {
                QV_ASSIGN_OR_RETURN(more, reader.next_member(name));
            } else {
                QV_ASSIGN_OR_RETURN(more, reader.next_element());
            }
            // No more members or elements: the reader has consumed the closing bracket, so both
            // stacks drop that level.
            if (!more) {
                out += is_object.back() ? "}" : "]";
                is_object.pop_back();
                first.pop_back();
                continue;
            }
            // A comma is needed unless the container was just opened, because output after a value
            // ends in '>', '}', ']', a digit or a letter, never in an opening bracket.
            if (out.back() != '{' && out.back() != '[') out += ",";
            if (is_object.back()) out += "<" + name + ">:";
            size_t before = first.size();
            QV_TRY(value());
            if (first.size() > before) is_object.push_back(first.back());
        }
        return reader.finish();
    };
    // A failing Status from any step turns the whole text into "error", and the partial output is
    // dropped.
    if (!run()) return "error";
    return out;
}

TEST(JsonReaderTest, ReadsEveryKindOfValue) {
    struct Case { std::string text, out; };
    const Case cases[] = {
        {" {\"a\" : [1, -2.5e3, true, false, null, \"x\"], \"b\":{}} ",
         "{<a>:[1,-2.5e3,true,false,null,<x>],<b>:{}}"},
        {"[]", "[]"},
        {"\t\r\n[ [ ] , { } ]\n", "[[],{}]"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "<\"\\/\b\f\n\r\t>"},
        {"\"\\u0041\\u00e9\\u20AC\\ud83d\\ude00\"", "<A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80>"},
        {std::string("\"a\\u0000b\"", 10), std::string("<a\0b>", 5)},
        // Bytes above 0x7f pass through as written, checked or not.
        {"\"\xc3\xa9\xff\x80\"", "<\xc3\xa9\xff\x80>"},
        {"0", "0"},
        {"-0.0E+1", "-0.0E+1"},
    };
    for (const Case& c : cases) EXPECT_EQ(reread(c.text), c.out) << c.text;
}

TEST(JsonReaderTest, RefusesWhatTheGrammarRefuses) {
    // The list covers trailing and leading commas, unquoted or single-quoted names, leading zeros,
    // bare dots and signs, NaN and Infinity, bad escapes, raw control bytes in strings, lone or
    // reversed surrogates, mismatched brackets, a byte-order mark and a second value after the
    // first.
    const std::string bad[] = {
        "", " ", "{", "}", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{'a':1}",
        "[1 2]", "[1]x", "[1] [2]", "{} {}", "nul", "nullx", "True", "[01]", "[1.]",
        "[.5]", "[+1]", "[-]", "[1e]", "[NaN]", "[Infinity]", "\"abc", "\"\\x\"", "\"\\u12\"",
        "\"\\u12g4\"", "\"a\tb\"", std::string("\"a\0b\"", 5), "\"\\ud800\"", "\"\\udc00\"",
        "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\"\\ude00\\ud83d\"", "[1}", "{\"a\":1]",
        "\xef\xbb\xbf{}",
    };
    for (const std::string& text : bad) EXPECT_EQ(reread(text), "error") << text;
}

TEST(JsonReaderTest, RefusesADuplicateNameInAnyObject) {
    EXPECT_EQ(reread("{\"a\":1,\"a\":1}"), "error");
    EXPECT_EQ(reread("{\"a\":1,\"\\u0061\":2}"), "error");  // equal once decoded
    EXPECT_EQ(reread("[{\"x\":{\"b\":1,\"b\":2}}]"), "error");
    // The same name in two different objects, or at two depths, is accepted, because names are
    // checked within each object.
    EXPECT_EQ(reread("{\"a\":{\"a\":1},\"b\":{\"a\":1}}"), "{<a>:{<a>:1},<b>:{<a>:1}}");

    // skip_value applies the same duplicate check inside what it skips, two levels down in this
    // text.
    JsonReader reader("{\"skip\":{\"n\":[{\"c\":1,\"c\":2}]}}");
    ASSERT_TRUE(reader.begin_object());
    std::string name;
    ASSERT_TRUE(reader.next_member(name).value());
    EXPECT_EQ(reader.skip_value().error(), Error::InvalidJson);
}

TEST(JsonReaderTest, NestingIsBoundedWithoutRecursion) {
    // Exactly kJsonMaxDepth nested arrays are read, and one more is refused.
    std::string deep_ok(kJsonMaxDepth, '[');
    deep_ok.append(kJsonMaxDepth, ']');
    EXPECT_NE(reread(deep_ok), "error");
    std::string too_deep(kJsonMaxDepth + 1, '[');
    too_deep.append(kJsonMaxDepth + 1, ']');
    EXPECT_EQ(reread(too_deep), "error");

    // A million brackets: refused by the bound, and skip_value never recurses.
    std::string million(1'000'000, '[');
    JsonReader reader(million);
    EXPECT_EQ(reader.skip_value().error(), Error::InvalidJson);
    std::string objects;
    // Each "{\"a\":" opens an object and a member, so the bound also holds for nesting through
    // member values.
    for (int i = 0; i < 200'000; i++) objects += "{\"a\":";
    JsonReader object_reader(objects);
    EXPECT_EQ(object_reader.skip_value().error(), Error::InvalidJson);
}

TEST(JsonReaderTest, SkipsAnyValueAndStopsAfterIt) {
    const std::string values[] = {"1", "\"s\"", "null", "true", "[1,[2,{\"a\":[]}]]",
                                  "{\"a\":{\"b\":[null,{}]},\"c\":\"}\"}"};
    for (const std::string& v : values) {
        // Reading the 7 after the skipped value shows the reader stopped just past it, even when a
        // string inside the value holds "}".
        const std::string text = "[" + v + ",7]";
        JsonReader reader(text);
        ASSERT_TRUE(reader.begin_array());
        ASSERT_TRUE(reader.next_element().value());
        ASSERT_TRUE(reader.skip_value()) << v;
        ASSERT_TRUE(reader.next_element().value()) << v;
        EXPECT_EQ(reader.read_number().value(), "7");
        // After the 7 the array is closed, and finish() finds nothing left.
        EXPECT_FALSE(reader.next_element().value());
        EXPECT_TRUE(reader.finish());
    }
}

TEST(JsonReaderTest, ReadsBackAnyBytesThatWriteJsonStringWrote) {
    // Text cells and messages may hold any bytes, valid UTF-8 or not.
    std::mt19937 rng(7);
    // The fixed seed makes every run draw the same 2000 byte strings, each 0 to 39 bytes long.
    for (int round = 0; round < 2000; round++) {
        std::string bytes(rng() % 40, '\0');
        for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
        std::string text;
        append_json_string(text, bytes);
        JsonReader reader(text);
        std::string back;
        ASSERT_TRUE(reader.read_string(back));
        ASSERT_TRUE(reader.finish());
        EXPECT_EQ(back, bytes);
    }
}

TEST(JsonReaderTest, ContainersMustBeClosedBeforeTheEnd) {
    JsonReader reader("[1");
    ASSERT_TRUE(reader.begin_array());
    ASSERT_TRUE(reader.next_element().value());
    ASSERT_TRUE(reader.read_number());
    // next_element fails rather than answering false, because the input ends where a comma or a
    // closing bracket must come.
    EXPECT_FALSE(reader.next_element());
    JsonReader open_object("{");
    ASSERT_TRUE(open_object.begin_object());
    // finish() refuses while an object is still open, even with no input left.
    EXPECT_FALSE(open_object.finish());
}

}  // namespace
}  // namespace qv
