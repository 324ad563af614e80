// Parameter conversion, the value record, SQLite result reading, the saved
// SQL error, UTF-8-safe cutting and the arena.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/api/arena.h"
#include "engine/api/param_list.h"
#include "engine/api/typed_value.h"
#include "util/utf8_prefix.h"
#include "engine/sql/last_sql_error.h"
#include "engine/sql/sqlite_result.h"
#include "tests/api/counting_source.h"

namespace qv {
namespace {

// Builds a byte value; type defaults to 3 (text), and 4 makes it a blob.
CValue text_value(const void* data, uint64_t length, uint32_t type = 3) {
    return CValue{.type = type, .integer = 0, .real = 0, .data = static_cast<const uint8_t*>(data),
                  .length = length};
}

TEST(ConvertCValues, OneValueByType) {
    static const uint8_t abc[] = {'a', 'b', 'c'};
    // The largest accepted text and one byte more share a buffer: the bytes
    // are borrowed, never read.
    static const std::string big(kMaxValueBytes + 1, 'x');
    struct Case {
        const char* name;
        CValue in;
        Error error;  // None: converts
        ValueType tag;
    };
    // The null case carries a non-zero integer, real and data to show type 0 ignores them and
    // stores a zeroed payload; 'size checked before data' shows an oversize length reports
    // ValueTooLarge even with null data, ahead of NullValueBytes.
    const Case cases[] = {
        {"null", CValue{.type = 0, .integer = 7, .real = 1, .data = abc, .length = 3}, Error::None, ValueType::Null},
        {"integer", CValue{.type = 1, .integer = -5, .real = 0, .data = nullptr, .length = 0}, Error::None, ValueType::Integer},
        {"real", CValue{.type = 2, .integer = 0, .real = 2.5, .data = nullptr, .length = 0}, Error::None, ValueType::Real},
        {"text", text_value(abc, 3), Error::None, ValueType::Text},
        {"blob", text_value(abc, 3, 4), Error::None, ValueType::Blob},
        {"empty text, null data", text_value(nullptr, 0), Error::None, ValueType::Text},
        {"empty blob, null data", text_value(nullptr, 0, 4), Error::None, ValueType::Blob},
        {"largest text", text_value(big.data(), kMaxValueBytes), Error::None, ValueType::Text},
        {"text one byte over", text_value(big.data(), kMaxValueBytes + 1), Error::ValueTooLarge, ValueType::Null},
        {"size checked before data", text_value(nullptr, kMaxValueBytes + 1, 4), Error::ValueTooLarge, ValueType::Null},
        {"null bytes with length", text_value(nullptr, 1, 4), Error::NullValueBytes, ValueType::Null},
        {"type 5", CValue{.type = 5, .integer = 0, .real = 0, .data = nullptr, .length = 0}, Error::InvalidValueType, ValueType::Null},
        {"type max", CValue{.type = UINT32_MAX, .integer = 0, .real = 0, .data = nullptr, .length = 0}, Error::InvalidValueType, ValueType::Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case converts a list of one value.
        auto r = convert_c_values(&c.in, 1);
        if (c.error != Error::None) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << error_name(r.error());
        ASSERT_EQ(r->count(), 1u);
        const TypedValue& v = r->values()[0];
        EXPECT_EQ(v.tag, c.tag);
        switch (c.tag) {
            case ValueType::Null: {
                static const uint8_t zero[16] = {};
                // A null value's payload must be 16 zero bytes.
                EXPECT_EQ(std::memcmp(&v.payload, zero, 16), 0);
                break;
            }
            case ValueType::Integer: EXPECT_EQ(v.payload.integer, c.in.integer); break;
            case ValueType::Real: EXPECT_EQ(v.payload.real, c.in.real); break;
            case ValueType::Text:
            case ValueType::Blob:
                EXPECT_EQ(v.payload.bytes.length, c.in.length);
                if (c.in.length == 0) {
                    // Empty, never NULL: points at the shared empty buffer.
                    EXPECT_EQ(v.payload.bytes.data, kEmptyBytes);
                } else {
                    // Pointer equality shows the bytes are borrowed, not copied.
                    EXPECT_EQ(v.payload.bytes.data, c.in.data);  // borrowed
                }
                break;
        }
    }
}

TEST(ConvertCValues, ListBounds) {
    std::vector<CValue> many(kMaxParamValues + 1, CValue{.type = 1, .integer = 3, .real = 0, .data = nullptr, .length = 0});
    struct Case {
        const char* name;
        const CValue* values;
        uint64_t count;
        Error error;
    };
    // A null array is accepted only with count 0; with too many values it still reports
    // NullValues, so the null check comes before the count limit.
    const Case cases[] = {
        {"null array, count 0", nullptr, 0, Error::None},
        {"array, count 0", many.data(), 0, Error::None},
        {"null array, count 1", nullptr, 1, Error::NullValues},
        {"largest list", many.data(), kMaxParamValues, Error::None},
        {"one value too many", many.data(), kMaxParamValues + 1, Error::TooManyValues},
        {"null array, too many", nullptr, kMaxParamValues + 1, Error::NullValues},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = convert_c_values(c.values, c.count);
        if (c.error != Error::None) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->count(), c.count);
            EXPECT_EQ(r->values().size(), c.count);
        }
    }
}

TEST(ConvertCValues, FirstBadValueDecides) {
    const CValue values[] = {
        CValue{.type = 1, .integer = 1, .real = 0, .data = nullptr, .length = 0},
        CValue{.type = 9, .integer = 0, .real = 0, .data = nullptr, .length = 0},
        text_value(nullptr, 4),
    };
    // The second value (type 9) fails before the third (null data with length 4) is looked at, so
    // the first bad value in order decides the error.
    auto r = convert_c_values(values, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::InvalidValueType);
}

// Short lists live inside the list object, longer ones on the heap; either
// kind keeps its values when the list is moved.
TEST(ConvertCValues, ListsKeepTheirValuesWhenMoved) {
    // kInline and kInline + 1 straddle the switch from inline to heap storage; each list goes
    // through the move constructor, then move assignment into a default list.
    for (uint64_t count : {uint64_t(1), ParamList::kInline, ParamList::kInline + 1, uint64_t(300)}) {
        SCOPED_TRACE(count);
        std::vector<CValue> in(count);
        for (uint64_t i = 0; i < count; i++) {
            // Values i * 3 differ by position, so a misplaced or lost element shows.
            in[i] = CValue{.type = 1, .integer = int64_t(i * 3), .real = 0, .data = nullptr, .length = 0};
        }
        auto r = convert_c_values(in.data(), count);
        ASSERT_TRUE(r.has_value());
        ParamList moved = std::move(*r);
        ParamList list;
        list = std::move(moved);
        ASSERT_EQ(list.values().size(), count);
        for (uint64_t i = 0; i < count; i++) {
            EXPECT_EQ(list.values()[i].tag, ValueType::Integer);
            EXPECT_EQ(list.values()[i].payload.integer, int64_t(i * 3));
        }
    }
}

// Success codes are 0, 100 and 101; only the exact codes 5 and 6 become SqliteBusy, so 517 and 262
// arrive as SqliteError and get their Busy category later from the saved code.
TEST(SqliteResult, ReadsEveryCodeTheSameWay) {
    const std::map<int, Error> cases = {
        {0, Error::None},           {100, Error::None},        {101, Error::None},
        {5, Error::SqliteBusy},     {6, Error::SqliteBusy},    {9, Error::SqliteInterrupted},
        {21, Error::SqliteMisuse},  {1, Error::SqliteError},   {19, Error::SqliteError},
        {2067, Error::SqliteError}, {517, Error::SqliteError}, {262, Error::SqliteError},
        {11, Error::SqliteError},
    };
    for (auto [rc, want] : cases) {
        SCOPED_TRACE(rc);
        Status s = sqlite_result(rc);
        if (want == Error::None) {
            EXPECT_TRUE(s.has_value());
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), want);
        }
    }
}

// Returns the byte length of the longest prefix of at most max bytes that does not end inside a
// character, e.g. 'a' plus a three-byte character with max 3: the character would end at byte 4,
// so 1 is returned.
TEST(Utf8Prefix, NeverEndsInsideACharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        size_t want;
    };
    const Case cases[] = {
        {"shorter than the budget", "abc", 5, 3},
        {"exact fit", "abcd", 4, 4},
        {"ascii cut", "abcdef", 4, 4},
        {"two-byte char across the cut", "abc\xC3\xA9", 4, 3},
        {"two-byte char ends at the cut", "ab\xC3\xA9z", 4, 4},
        {"three-byte char across the cut", "a\xE2\x82\xAC", 3, 1},
        {"four-byte char, cut after its lead", "a\xF0\x9F\x98\x80", 2, 1},
        {"four-byte char, cut before its last byte", "a\xF0\x9F\x98\x80", 4, 1},
        {"invalid run of continuation bytes", "a\x80\x80\x80\x80\x80", 4, 4},
        {"empty budget", "abc", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_prefix_length(c.text, c.max), c.want);
    }
}

TEST(LastSqlError, KeepsAtMost512BytesWholeCharacters) {
    LastSqlError e;
    EXPECT_FALSE(e.is_set());
    // The last character would need bytes 512 and 513, so both go and 511 remain; 600 ASCII bytes
    // keep exactly 512.
    e.set(std::string(511, 'a') + "\xC3\xA9", 2067);  // 513 bytes, the last character across 512
    EXPECT_TRUE(e.is_set());
    EXPECT_EQ(e.message(), std::string(511, 'a'));
    EXPECT_EQ(e.code, 2067);
    e.set(std::string(600, 'b'), 1);
    EXPECT_EQ(e.message(), std::string(512, 'b'));
    // Clearing resets the code to 0 as well as the message.
    e.clear();
    EXPECT_FALSE(e.is_set());
    EXPECT_EQ(e.code, 0);
}

TEST(Arena, AllocatesAlignedAndFreesEverything) {
    CountingSource source;
    {
        Arena arena(source);
        std::vector<void*> seen;
        // Sizes run from 1 byte to 2u << 20 (2097152 bytes), each one 8-aligned, to cover both
        // small and large requests.
        for (size_t size : {1u, 3u, 16u, 4000u, 100000u, 7u, 2u << 20}) {
            void* p = arena.allocate(size, 8);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            std::memset(p, 0xAB, size);  // ASan catches an overlap or overrun
            seen.push_back(p);
        }
        // A zero-byte request still gives a non-null pointer.
        EXPECT_NE(arena.allocate(0), nullptr);
        // A size near SIZE_MAX, and SIZE_MAX / 4 elements of 8 bytes whose byte count overflows,
        // must both give null.
        EXPECT_EQ(arena.allocate(SIZE_MAX - 8), nullptr);
        EXPECT_EQ(arena.allocate_array<uint64_t>(SIZE_MAX / 4), nullptr);
        // true adds a terminator, so the copy reads as a C string.
        char* copy = arena.copy("name", true);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, "name");
        EXPECT_GT(source.live(), 0);

        // After the move, releasing the old arena frees nothing, so blocks stay live until moved
        // goes out of scope.
        Arena moved(std::move(arena));
        arena.release();  // the moved-from arena owns nothing
        EXPECT_GT(source.live(), 0);
    }
    EXPECT_EQ(source.live(), 0);
}

TEST(Arena, FailingSourceGivesNull) {
    CountingSource source;
    // One block is allowed: allocate(10) gets it, and 1 << 16 = 65536 bytes needs another block,
    // which the source refuses, so the arena returns null.
    source.fail_after(1);
    Arena arena(source);
    EXPECT_NE(arena.allocate(10), nullptr);
    EXPECT_EQ(arena.allocate(1 << 16), nullptr);
    // Release gives back the one block taken, leaving nothing live.
    arena.release();
    EXPECT_EQ(source.live(), 0);
}

}  // namespace
}  // namespace qv
