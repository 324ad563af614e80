/*
 * Tests the pending-operation record. The writer emits a fixed seven-line text that the reader
 * decodes back unchanged. The writer refuses endpoints that would make that text ambiguous and
 * leaves any earlier record in place. The decoder is driven by a table of texts, and the phase
 * parser and reader are checked at their edges. Every decode rejection is CorruptPendingOperation,
 * and an oversize file is StreamTooLong.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/store/pending_operation.h"
#include "temp_data_dir.h"

namespace qv {
namespace {

using test::TempDataDir;

ReplacementArgs sample_args() {
    // Extremes: operation id at the uint64 maximum, new node id at the uint32 maximum, and a
    // bracketed IPv6 endpoint whose inner colons must still be accepted.
    return {18446744073709551615u, 41, 3, 4294967295u, "[fd00::7]:7100"};
}

TEST(PendingOperation, BothPhasesWrittenExactlyAndReadBack) {
    for (PendingPhase phase : {PendingPhase::Prepared, PendingPhase::Proposed}) {
        TempDataDir d;
        ASSERT_TRUE(write_pending_operation(d.fs(), d.dir(), sample_args(), phase).has_value());
        EXPECT_EQ(d.get("PENDING-OP"),
                  "format=1\n"
                  "operation_id=18446744073709551615\n"
                  "expected_configuration_id=41\n"
                  "old_node_id=3\n"
                  "new_node_id=4294967295\n"
                  "endpoint=[fd00::7]:7100\n"
                  "phase=" + std::string(phase == PendingPhase::Prepared ? "prepared" : "proposed") +
                      "\n");
        auto back = read_pending_operation(d.fs(), d.dir());
        ASSERT_TRUE(back.has_value() && back->has_value());
        EXPECT_EQ(**back, (PendingOperation{sample_args(), phase}));
    }
}

TEST(PendingOperation, WriterRefusesEndpointsThatWouldBreakTheFile) {
    TempDataDir d;
    ASSERT_TRUE(write_pending_operation(d.fs(), d.dir(), sample_args(), PendingPhase::Prepared).has_value());
    // Refused, each as InvalidEndpoint: a newline that would inject a phase line, a CR, an empty
    // endpoint, an inner space, no colon, and 65 bytes (one over the 64 the reader also allows).
    for (std::string ep : {std::string("a:1\nphase=proposed"), std::string("a:1\r"), std::string(""),
                           std::string("a b:1"), std::string("noport"), std::string(65, ':')}) {
        ReplacementArgs args = sample_args();
        args.endpoint = ep;
        EXPECT_EQ(write_pending_operation(d.fs(), d.dir(), args, PendingPhase::Prepared).error(),
                  Error::InvalidEndpoint)
            << ep;
    }
    // The earlier record is untouched.
    auto back = read_pending_operation(d.fs(), d.dir());
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->args, sample_args());
    EXPECT_EQ((*back)->phase, PendingPhase::Prepared);
}

TEST(PendingOperation, ReadTable) {
    // Builds a valid record in the writer's key order, with the given endpoint and phase; tail is
    // appended after the phase line.
    auto text = [](const std::string& endpoint, const std::string& phase, const std::string& tail = "") {
        return "format=1\noperation_id=7\nexpected_configuration_id=2\nold_node_id=1\nnew_node_id=5\n"
               "endpoint=" + endpoint + "\nphase=" + phase + "\n" + tail;
    };
    struct Row {
        const char* what;
        std::string text;
        std::optional<PendingPhase> phase;  // nothing: CorruptPendingOperation
    };
    std::string crlf = text("h:1", "proposed");
    // The same CRLF conversion as in the join test: each search resumes two bytes on, past the
    // newline that the insert shifted.
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
        crlf.insert(at, "\r");
    }
    // Blanks around values are trimmed, but the phase must match exactly in lower case, and the
    // endpoint rules match the writer's. Unlike the identity file, a wrong format is
    // CorruptPendingOperation here.
    const Row rows[] = {
        {"prepared", text("h:1", "prepared"), PendingPhase::Prepared},
        {"proposed", text("h:1", "proposed"), PendingPhase::Proposed},
        {"carriage returns", crlf, PendingPhase::Proposed},
        {"blanks around values", text(" h:1 ", "proposed "), PendingPhase::Proposed},
        {"phase in upper case", text("h:1", "PROPOSED"), std::nullopt},
        {"phase unknown", text("h:1", "complete"), std::nullopt},
        {"phase as a number", text("h:1", "1"), std::nullopt},
        {"endpoint with a space inside", text("h :1", "prepared"), std::nullopt},
        {"endpoint without colon", text("h1", "prepared"), std::nullopt},
        {"endpoint empty", text("", "prepared"), std::nullopt},
        {"endpoint of 65 bytes", text(std::string(65, ':'), "prepared"), std::nullopt},
        {"format 2", "format=2" + text("h:1", "prepared").substr(8), std::nullopt},
        {"no phase", text("h:1", "prepared").substr(0, text("h:1", "prepared").rfind("phase")),
         std::nullopt},
        {"old node above u32",
         "format=1\noperation_id=7\nexpected_configuration_id=2\nold_node_id=4294967296\n"
         "new_node_id=5\nendpoint=h:1\nphase=prepared\n",
         std::nullopt},
        {"operation id not decimal",
         "format=1\noperation_id=x7\nexpected_configuration_id=2\nold_node_id=1\n"
         "new_node_id=5\nendpoint=h:1\nphase=prepared\n",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = decode_pending_operation(
            {reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size()});
        if (row.phase) {
            ASSERT_TRUE(r.has_value()) << error_name(r.error());
            EXPECT_EQ(r->phase, *row.phase);
            EXPECT_EQ(r->args, (ReplacementArgs{7, 2, 1, 5, "h:1"}));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), Error::CorruptPendingOperation);
        }
    }
}

TEST(PendingOperation, PhaseNamesNeedExactlyEightBytes) {
    EXPECT_EQ(parse_pending_phase("prepared"), PendingPhase::Prepared);
    EXPECT_EQ(parse_pending_phase("proposed"), PendingPhase::Proposed);
    // The phase parser matches exactly: no trimming, no prefixes, no longer text, no other case.
    for (const char* t : {"", "prepare", "prepared ", "proposedx", "Prepared"}) {
        EXPECT_FALSE(parse_pending_phase(t).has_value()) << t;
    }
}

TEST(PendingOperation, AbsentAndOversize) {
    TempDataDir d;
    auto none = read_pending_operation(d.fs(), d.dir());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // 513 newlines are refused for size before any decoding.
    d.put("PENDING-OP", std::string(513, '\n'));
    EXPECT_EQ(read_pending_operation(d.fs(), d.dir()).error(), Error::StreamTooLong);
}

}  // namespace
}  // namespace qv
