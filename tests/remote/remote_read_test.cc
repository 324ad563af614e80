/*
 * Checks the typed-v1 answer parser cell by cell and shape by shape, and the server-error record
 * it fills on a refusal. It also checks the JSON texts built for query and search requests, and
 * which pool slot each read level takes. The parser tests feed literal answers to
 * parse_typed_query_answer; the last test runs real reads against one fake node with three slots.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "client/remote/remote_read.h"
#include "client/remote/typed_answer.h"
#include "tests/remote/remote_test_support.h"

namespace qv {
namespace {

// Wraps cell as the only cell of a one-column, one-row answer.
std::string one_cell(const std::string& cell) {
    return R"({"ok":true,"format":"typed-v1","columns":["c"],"rows":[[)" + cell + R"(]],"level":"any"})";
}

TEST(TypedAnswer, CellsAcceptedAndRefused) {
    struct Case {
        std::string cell;
        bool accepted;
        ValueType type = ValueType::Null;
    };
    // Cases the parser must take: an integral real 5.0 as an integer, an integer 3 as a real, the
    // exact-bits form with 16 hex digits, and unknown extra members even when nested. Cases it
    // must refuse: 15 digits, a non-hex digit, a quoted real, a missing payload, a non-string
    // text, a repeated member, a missing or unknown tag, and bare scalars.
    const Case cases[] = {
        {"null", true, ValueType::Null},
        {R"({"t":"i","i":-9223372036854775808})", true, ValueType::Integer},
        {R"({"t":"i","i":5.0})", true, ValueType::Integer},
        {R"({"t":"r","r":3})", true, ValueType::Real},
        {R"({"t":"r","x":"7ff8000000000001"})", true, ValueType::Real},
        {R"({"t":"r","x":"7ff800000000001"})", false},
        {R"({"t":"r","x":"7ff8000000000g01"})", false},
        {R"({"t":"r","r":"3"})", false},
        {R"({"t":"r"})", false},
        {R"({"t":"t","v":"h\u00e9"})", true, ValueType::Text},
        {R"({"t":"t","v":5})", false},
        {R"({"t":"b","v":"AQID"})", true, ValueType::Blob},
        {R"({"t":"b","v":"AQI"})", false},
        {R"({"t":"i","i":1,"extra":[1,{"a":2}]})", true, ValueType::Integer},
        {R"({"i":1})", false},
        {R"({"t":"int","i":1})", false},
        {R"({"t":5})", false},
        {R"({"t":"i","i":1,"i":2})", false},
        {"5", false},
        {R"("text")", false},
    };
    for (const Case& c : cases) {
        ServerError kept;
        auto table = parse_typed_query_answer(one_cell(c.cell), kept);
        // ASSERT, so a wrong acceptance stops before the table is read.
        ASSERT_EQ(table.has_value(), c.accepted) << c.cell;
        if (!c.accepted) {
            EXPECT_EQ(table.error(), Error::InvalidResponse) << c.cell;
            continue;
        }
        ASSERT_EQ(table->row_count, 1u);
        EXPECT_EQ(table->rows[0].cells[0].tag, c.type) << c.cell;
    }
    ServerError kept;
    auto real = parse_typed_query_answer(one_cell(R"({"t":"r","r":3})"), kept);
    EXPECT_EQ(real->rows[0].cells[0].payload.real, 3.0);
    auto nan = parse_typed_query_answer(one_cell(R"({"t":"r","x":"7ff8000000000001"})"), kept);
    // The x form is compared as raw bits through bit_cast, so the exact pattern is checked, not
    // just the kind of value.
    EXPECT_EQ(std::bit_cast<uint64_t>(nan->rows[0].cells[0].payload.real), 0x7ff8000000000001u);
    auto blob = parse_typed_query_answer(one_cell(R"({"t":"b","v":"AQID"})"), kept);
    const TypedValue& b = blob->rows[0].cells[0];
    ASSERT_EQ(b.payload.bytes.length, 3u);
    EXPECT_EQ(b.payload.bytes.data[2], 3);
    auto text = parse_typed_query_answer(one_cell(R"({"t":"t","v":""})"), kept);
    EXPECT_EQ(text->rows[0].cells[0].payload.bytes.length, 0u);
    // An empty text has length 0 but a data pointer that is not null.
    EXPECT_NE(text->rows[0].cells[0].payload.bytes.data, nullptr);
}

TEST(TypedAnswer, AnswerShapes) {
    struct Case {
        std::string answer;
        Error error;  // None: accepted
    };
    // Rules shown here: every row has as many cells as there are columns; rows and a string-only
    // columns array must be present; ok is required. A refusal needs an error code to count as
    // ServerRejected, and trailing text after the object is refused.
    const Case cases[] = {
        {R"({"ok":true,"columns":["a","b"],"rows":[[null,null],[null,null]]})", Error::None},
        {R"({"ok":true,"columns":[],"rows":[]})", Error::None},
        {R"({"ok":true,"columns":["a","b"],"rows":[[null]]})", Error::InvalidResponse},
        {R"({"ok":true,"columns":["a"]})", Error::InvalidResponse},
        {R"({"ok":true,"columns":[1],"rows":[]})", Error::InvalidResponse},
        {R"({"ok":true,"columns":["a"],"rows":[null]})", Error::InvalidResponse},
        {R"({"columns":["a"],"rows":[]})", Error::InvalidResponse},
        {R"({"ok":false,"message":"m"})", Error::InvalidResponse},
        {R"({"ok":false,"error":"stale","message":"learner has not contacted a leader"})", Error::ServerRejected},
        {R"([])", Error::InvalidResponse},
        {R"({"ok":true,"columns":["a"],"rows":[]} x)", Error::InvalidResponse},
    };
    for (const Case& c : cases) {
        ServerError kept;
        auto table = parse_typed_query_answer(c.answer, kept);
        if (c.error == Error::None) {
            EXPECT_TRUE(table) << c.answer;
        } else {
            ASSERT_FALSE(table) << c.answer;
            EXPECT_EQ(table.error(), c.error) << c.answer;
        }
    }
    ServerError kept;
    auto stale = parse_typed_query_answer(R"({"ok":false,"error":"stale","message":"too old"})", kept);
    EXPECT_EQ(kept.code, "stale");
    EXPECT_EQ(kept.message, "too old");
    auto bare = parse_typed_query_answer(R"({"ok":false,"error":"sql"})", kept);
    // With no message, the code itself becomes the message.
    EXPECT_EQ(kept.message, "sql");
    std::string long_message(300, 'm');
    auto cut = parse_typed_query_answer(R"({"ok":false,"error":"sql","message":")" + long_message + "\"}", kept);
    // A 300-byte message is cut to kServerMessageMax.
    EXPECT_EQ(kept.message.size(), kServerMessageMax);
    // Cut at a character boundary: the two-byte character that would
    // straddle byte 256 goes whole.
    ServerError split = make_server_error("sql", std::string(255, 'a') + "\xc3\xa9");
    // 255 bytes plus a two-byte character make 257; the character would end past the limit, so it
    // is dropped whole and 255 bytes remain.
    EXPECT_EQ(split.message, std::string(255, 'a'));
    // A 70-byte code is cut to kServerCodeMax.
    EXPECT_EQ(make_server_error(std::string(70, 'c'), std::nullopt).code.size(), kServerCodeMax);
}

TEST(RemoteRequests, QueryTexts) {
    // Members appear in a fixed order. params appears only when values are given, and freshness_ms
    // only when it is nonzero.
    EXPECT_EQ(*query_request_text("select 1", {}, ReadLevel::linearizable, 0),
              R"({"op":"query","sql":"select 1","format":"typed-v1","level":"linearizable"})");
    std::vector<TypedValue> one_null = {TypedValue::null()};
    EXPECT_EQ(*query_request_text("select ?", one_null, ReadLevel::any, 250),
              R"({"op":"query","sql":"select ?","format":"typed-v1","params":[{"t":"null"}],"level":"any",)"
              R"("freshness_ms":250})");
    std::vector<TypedValue> nan = {TypedValue::of_real(NAN)};
    // A non-finite real is refused while the text is built, so no request exists to send.
    EXPECT_EQ(query_request_text("select ?", nan, ReadLevel::leader, 0).error(), Error::NonFiniteReal);
}

TEST(RemoteRequests, SearchTexts) {
    const float vector[2] = {1.0f, 0.5f};
    const char* columns[] = {"title", "body"};
    CSearchOptions options{};
    options.vec_table = "vecs";
    options.embedding = reinterpret_cast<const uint8_t*>(vector);
    options.embedding_length = sizeof vector;
    options.k = 3;
    options.fusion = 1;
    options.text_weight = 1;
    options.vector_weight = 0.25;
    // fusion 1 is written as dbsf and the default 0 as rrf. The embedding member carries the bytes
    // of the float array, and members for unset tables are left out.
    EXPECT_EQ(search_request_text(options, ReadLevel::leader, 0),
              R"({"op":"search","format":"typed-v1","vec_table":"vecs","embedding":"AACAPwAAAD8=","k":3,)"
              R"("fusion":"dbsf","text_weight":1,"vector_weight":0.25,"level":"leader"})");
    CSearchOptions full{};
    full.fts_table = "docs";
    full.text = "a\"b";
    // text_length counts three bytes (a, quote, b); the quote comes out escaped.
    full.text_length = 3;
    full.k = 10;
    full.text_weight = 2;
    full.vector_weight = 1;
    full.candidate_count = 40;
    full.has_candidate_count = 1;
    full.metadata_table = "meta";
    full.metadata_id_column = "doc_id";
    full.metadata_columns = columns;
    full.metadata_column_count = 2;
    EXPECT_EQ(search_request_text(full, ReadLevel::any, 9),
              R"({"op":"search","format":"typed-v1","fts_table":"docs","text":"a\"b","k":10,"fusion":"rrf",)"
              R"("text_weight":2,"vector_weight":1,"candidate_count":40,"metadata_table":"meta",)"
              R"("metadata_id_column":"doc_id","metadata_columns":["title","body"],"level":"any","freshness_ms":9})");
    CSearchOptions empty_text{};
    empty_text.fts_table = "docs";
    empty_text.text = "";
    // An empty text is still sent, as an empty string.
    EXPECT_NE(search_request_text(empty_text, ReadLevel::any, 0).find(R"("text":"")"), std::string::npos);
}

TEST(RemoteReads, LevelsPickTheirSlots) {
    test::PskFixture psk;
    std::atomic<int> reads{0};
    // reads counts every request that is not a status check.
    test::FakeNode node(test::with_status([&](const std::string&) {
                            reads++;
                            return test::Reply::answer(one_cell(R"({"t":"i","i":1})"));
                        }),
                        psk.node_options());
    RemotePoolConfig config = psk.config({node.seed()});
    config.pool_size = 3;
    auto pool = create_remote_pool(config);
    ASSERT_TRUE(pool);
    // Hold the primary: reads at every level still run on the read slots.
    auto primary = acquire_pool_slot(**pool, SlotMode::primary);
    ASSERT_TRUE(primary);
    EXPECT_EQ(*primary, &(*pool)->slots[0]);
    for (ReadLevel level : {ReadLevel::any, ReadLevel::leader, ReadLevel::linearizable}) {
        ServerError kept;
        EXPECT_TRUE(remote_query(**pool, "select 1", {}, level, 0, kept));
    }
    // The reads verified both read slots.
    EXPECT_TRUE((*pool)->slots[1].verified);
    EXPECT_TRUE((*pool)->slots[2].verified);
    release_pool_slot(**pool, **primary);
    // Round robin over the read slots; "any" never takes the primary, the
    // other levels fall back to it.
    auto r1 = acquire_pool_slot(**pool, SlotMode::read);
    auto r2 = acquire_pool_slot(**pool, SlotMode::read);
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(*r1, *r2);
    EXPECT_NE(*r1, &(*pool)->slots[0]);
    // Both read slots are held, so read_then_primary falls back to slot 0.
    auto fallback = acquire_pool_slot(**pool, SlotMode::read_then_primary);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, &(*pool)->slots[0]);
    for (RemoteSlot* s : {*r1, *r2, *fallback}) release_pool_slot(**pool, *s);
    close_remote_pool(std::move(*pool));
    // Three queries reached the node, one per level; the slots' status checks are not counted.
    EXPECT_EQ(reads.load(), 3);
}

}  // namespace
}  // namespace qv
