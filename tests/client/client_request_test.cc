/*
 * Checks `parse_client_request`, which reads exactly one JSON object into the fields of a
 * `ClientRequest`, and checks the closed table of op names. Parsing refuses trailing text,
 * duplicate members, wrong types, numbers out of range, deep nesting, lone surrogates and a NUL in
 * SQL. A number may come as a JSON number or as a string, in integral, exponent or fractional
 * form, and null counts as absent. `request_op_is` skips every member but `op`, yet still fails on
 * any text the parser would refuse.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/server/client_request.h"

namespace qv {
namespace {

// On failure, records the input and the error name, then returns a default request so the test can
// go on to report its own checks.
ClientRequest parse_ok(std::string_view text) {
    Result<ClientRequest> r = parse_client_request(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : error_name(r.error()));
    return r ? std::move(*r) : ClientRequest{};
}

TEST(ClientRequestTest, MalformedInputIsRefused) {
    // Deep nesting is refused both at the top level and inside an unknown member, so skipping a
    // member does not escape the depth check.
    std::string million(1'000'000, '[');
    std::string nested_member = "{\"op\":\"status\",\"x\":" + std::string(100'000, '[') + "}";
    // Numbers: 7.5 is not integral, -1 is negative, and string forms must not carry a sign, a
    // space or be empty. 1e400 overflows a double, and 18446744073709551616 is one past the
    // largest 64-bit value. For `k`, 4294967296 is one past the largest 32-bit value. `leader`
    // must be a JSON boolean.
    const std::string bad[] = {
        "{\"op\":\"status\"} {\"op\":\"status\"}",  // trailing object
        "{\"op\":\"status\"}x",                     // trailing byte
        std::string("{\"op\":\"status\"}\0", 16),   // trailing NUL
        "{\"op\":\"status\",\"op\":\"status\"}",   // duplicate op
        "{\"op\":\"status\",\"x\":1,\"x\":1}",     // duplicate unknown member
        "{\"op\":null}",
        "{\"op\":5}",
        "{\"op\":\"wait\",\"applied\":7.5}",
        "{\"op\":\"wait\",\"applied\":-1}",
        "{\"op\":\"wait\",\"applied\":\"-1\"}",
        "{\"op\":\"wait\",\"applied\":\"7.5\"}",
        "{\"op\":\"wait\",\"applied\":\" 7\"}",
        "{\"op\":\"wait\",\"applied\":\"\"}",
        "{\"op\":\"wait\",\"applied\":1e400}",
        "{\"op\":\"wait\",\"applied\":18446744073709551616}",
        "{\"op\":\"wait\",\"applied\":true}",
        "{\"op\":\"search\",\"k\":4294967296}",
        "{\"op\":\"search\",\"text_weight\":1e400}",
        "{\"op\":\"wait\",\"leader\":\"true\"}",
        "{\"op\":\"wait\",\"leader\":1}",
        million,
        nested_member,
        "{\"op\":\"exec\",\"sql\":\"\\ud800\"}",      // lone high surrogate
        "{\"op\":\"exec\",\"sql\":\"\\udc00x\"}",     // lone low surrogate
        "{\"op\":\"exec\",\"sql\":\"select 1;\\u0000drop table t\"}",
        "{\"op\":\"exec\",\"sql\":5}",
        "{\"op\":\"search\",\"metadata_columns\":[\"a\",null]}",
        "{\"op\":\"search\",\"metadata_columns\":\"a\"}",
        "[{\"op\":\"status\"}]",
        "\"status\"",
        "",
        "{\"op\":\"status\"",
    };
    // Only the first 80 bytes are printed, since one input is a million bytes long.
    for (const std::string& text : bad) {
        Result<ClientRequest> r = parse_client_request(text);
        EXPECT_FALSE(r) << text.substr(0, 80);
    }
}

TEST(ClientRequestTest, NumbersTakeEveryAllowedForm) {
    struct Case { std::string_view member; uint64_t value; };
    // An exponent or a zero fraction is accepted when the value is integral, "-0" reads as 0, and
    // the largest 64-bit value is reachable both as digits and as a scientific string.
    const Case cases[] = {
        {"7", 7}, {"\"7\"", 7}, {"5e0", 5}, {"\"5e0\"", 5}, {"5.0", 5}, {"-0", 0},
        {"18446744073709551615", 18446744073709551615u}, {"\"1.8446744073709551615e19\"", 18446744073709551615u},
    };
    for (const Case& c : cases) {
        std::string text = "{\"op\":\"wait\",\"applied\":" + std::string(c.member) + "}";
        ClientRequest r = parse_ok(text);
        ASSERT_TRUE(r.applied) << text;
        EXPECT_EQ(*r.applied, c.value) << text;
    }
    // A request without `op` still parses. `node_id` takes the largest 32-bit value, and `k` and
    // `text_weight` come from strings while `vector_weight` comes from an integer.
    ClientRequest r = parse_ok("{\"node_id\":4294967295,\"k\":\"10\",\"text_weight\":\"0.25\",\"vector_weight\":2}");
    EXPECT_EQ(r.node_id, 4294967295u);
    EXPECT_EQ(r.k, 10u);
    EXPECT_EQ(r.text_weight, 0.25);
    EXPECT_EQ(r.vector_weight, 2.0);
}

TEST(ClientRequestTest, ReadsEveryMember) {
    // A single request that sets every member, so a field the parser leaves unread shows up below.
    ClientRequest r = parse_ok(R"({
        "op":"search","sql":"select 1","session":1,"sequence":2,"level":"any","applied":3,
        "timeout_ms":4,"leader":true,"delay_ms":5,"freshness_ms":6,"retain":7,"name":"fp",
        "node_id":8,"ttl_seconds":9,"operation":10,"expected_config":11,"old_node":12,
        "new_node":13,"endpoint":"127.0.0.1:7000","fts_table":"f","vec_table":"v","text":"t",
        "embedding":"AAAAAA==","k":14,"candidate_count":15,"fusion":"dbsf","text_weight":0.5,
        "vector_weight":1.5,"metadata_table":"m","metadata_id_column":"id",
        "metadata_columns":["a","b"],"format":"typed-v1","params":[{"t":"null"}],
        "param_batch":[[{"t":"int","i":1}],[]]})");
    EXPECT_EQ(r.op, "search");
    EXPECT_EQ(r.client_op(), ClientOp::Search);
    EXPECT_EQ(r.sql, "select 1");
    EXPECT_EQ(r.session, 1u);
    EXPECT_EQ(r.sequence, 2u);
    EXPECT_EQ(r.level, "any");
    EXPECT_EQ(r.applied, 3u);
    EXPECT_EQ(r.timeout_ms, 4u);
    EXPECT_EQ(r.leader, true);
    EXPECT_EQ(r.delay_ms, 5u);
    EXPECT_EQ(r.freshness_ms, 6u);
    EXPECT_EQ(r.retain, 7u);
    EXPECT_EQ(r.name, "fp");
    EXPECT_EQ(r.node_id, 8u);
    EXPECT_EQ(r.ttl_seconds, 9u);
    EXPECT_EQ(r.operation, 10u);
    EXPECT_EQ(r.expected_config, 11u);
    EXPECT_EQ(r.old_node, 12u);
    EXPECT_EQ(r.new_node, 13u);
    EXPECT_EQ(r.endpoint, "127.0.0.1:7000");
    EXPECT_EQ(r.fts_table, "f");
    EXPECT_EQ(r.vec_table, "v");
    EXPECT_EQ(r.text, "t");
    EXPECT_EQ(r.embedding, "AAAAAA==");
    EXPECT_EQ(r.k, 14u);
    EXPECT_EQ(r.candidate_count, 15u);
    EXPECT_EQ(r.fusion, "dbsf");
    EXPECT_EQ(r.text_weight, 0.5);
    EXPECT_EQ(r.vector_weight, 1.5);
    EXPECT_EQ(r.metadata_table, "m");
    EXPECT_EQ(r.metadata_id_column, "id");
    EXPECT_EQ(r.metadata_columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.format, "typed-v1");
    ASSERT_TRUE(r.params);
    ASSERT_EQ(r.params->size(), 1u);
    EXPECT_EQ((*r.params)[0].t, "null");
    ASSERT_TRUE(r.param_batch);
    ASSERT_EQ(r.param_batch->size(), 2u);
    // An empty parameter list inside `param_batch` is kept as an empty entry, not dropped.
    EXPECT_EQ((*r.param_batch)[0][0].i, 1);
    EXPECT_TRUE((*r.param_batch)[1].empty());
}

TEST(ClientRequestTest, NullIsAbsentAndUnknownMembersAreSkipped) {
    // Null on each optional member leaves it absent. Unknown members with nested objects, arrays
    // and nulls are skipped whole.
    ClientRequest r = parse_ok(
        "{\"op\":\"status\",\"sql\":null,\"applied\":null,\"leader\":null,\"params\":null,"
        "\"param_batch\":null,\"metadata_columns\":null,"
        "\"extra\":{\"deep\":[1,{\"x\":[true,null,\"s\"]}]},\"more\":[[[]]]}");
    EXPECT_EQ(r.client_op(), ClientOp::Status);
    EXPECT_FALSE(r.sql);
    EXPECT_FALSE(r.applied);
    EXPECT_FALSE(r.leader);
    EXPECT_FALSE(r.params);
    EXPECT_FALSE(r.param_batch);
    EXPECT_FALSE(r.metadata_columns);

    // Whitespace around the object is allowed. An empty object gives an empty op, which maps to
    // `Unknown`.
    ClientRequest empty = parse_ok(" \n{}\t");
    EXPECT_EQ(empty.op, "");
    EXPECT_EQ(empty.client_op(), ClientOp::Unknown);
    // Member names are compared byte for byte after decoding.
    EXPECT_EQ(parse_ok("{\"\\u006fp\":\"hash\"}").client_op(), ClientOp::Hash);
    EXPECT_EQ(parse_ok("{\"OP\":\"hash\"}").client_op(), ClientOp::Unknown);
    EXPECT_EQ(parse_ok("{\"op\":\"STATUS\"}").client_op(), ClientOp::Unknown);
}

TEST(ClientRequestTest, StringsAreTheirDecodedBytes) {
    ClientRequest r = parse_ok("{\"sql\":\"select '\\u00e9\\t\\\"'\",\"text\":\"a\\u0000b\"}");
    EXPECT_EQ(r.sql, "select '\xc3\xa9\t\"'");
    EXPECT_EQ(r.text, std::string("a\0b", 3));  // only SQL text refuses a NUL
}

TEST(ClientRequestTest, OpNamesAreTheClosedSet) {
    const std::pair<std::string_view, ClientOp> ops[] = {
        {"status", ClientOp::Status}, {"members", ClientOp::Members}, {"leader", ClientOp::Leader},
        {"exec", ClientOp::Exec}, {"query", ClientOp::Query}, {"search", ClientOp::Search},
        {"session", ClientOp::Session}, {"wait", ClientOp::Wait}, {"anchor", ClientOp::Anchor},
        {"enable-search-feature", ClientOp::EnableSearchFeature}, {"integrity", ClientOp::Integrity},
        {"hash", ClientOp::Hash}, {"expire-sessions", ClientOp::ExpireSessions},
        {"issue-enrollment-token", ClientOp::IssueEnrollmentToken}, {"membership", ClientOp::Membership},
        {"replace-voter", ClientOp::ReplaceVoter}, {"failpoint", ClientOp::Failpoint},
        {"test-vote-delay", ClientOp::TestVoteDelay}, {"stop", ClientOp::Stop}, {"backup", ClientOp::Backup},
    };
    // Each name maps to its op and back, so the two directions of the table agree.
    for (const auto& [name, op] : ops) {
        EXPECT_EQ(client_op_from_name(name), op) << name;
        EXPECT_EQ(client_op_name(op), name);
    }
    EXPECT_EQ(client_op_from_name(""), ClientOp::Unknown);
    // The whole name must match: a trailing space or an embedded NUL makes it unknown.
    EXPECT_EQ(client_op_from_name("status "), ClientOp::Unknown);
    EXPECT_EQ(client_op_from_name(std::string_view("stop\0", 5)), ClientOp::Unknown);
}

TEST(ClientRequestTest, RequestOpIsReadsOnlyTheOp) {
    EXPECT_TRUE(request_op_is("{\"op\":\"backup\"}", "backup"));
    // Other members are only skipped, so their types do not matter.
    EXPECT_TRUE(request_op_is("{\"sql\":5,\"op\":\"backup\",\"x\":[{}]}", "backup"));
    EXPECT_FALSE(request_op_is("{\"op\":\"backup \"}", "backup"));
    EXPECT_FALSE(request_op_is("{\"op\":\"stop\"}", "backup"));
    EXPECT_FALSE(request_op_is("{}", "backup"));
    // A request that does not read is another op.
    EXPECT_FALSE(request_op_is("{\"op\":\"backup\"}x", "backup"));
    EXPECT_FALSE(request_op_is("{\"op\":\"backup\",\"op\":\"backup\"}", "backup"));
    EXPECT_FALSE(request_op_is("{\"op\":null}", "backup"));
    // Nesting too deep to parse gives false rather than a match.
    EXPECT_FALSE(request_op_is(std::string(1'000'000, '['), "backup"));
}

}  // namespace
}  // namespace qv
