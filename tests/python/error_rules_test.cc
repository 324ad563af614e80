// What the binding's errors carry: code, category and message chosen by call.
#include <gtest/gtest.h>

#include <string>

#include "engine/api/handle_error.h"
#include "python/error_rules.h"

namespace qv::py {
namespace {

// Compares all three fields. The message is copied into a std::string so that it is compared by
// content, not by address.
void expect_report(const ErrorReport& r, uint32_t code, uint32_t category, const std::string& message) {
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.category, category);
    EXPECT_EQ(std::string(r.message), message);
}

TEST(StatusCategory, ByStatus) {
    // Pins the status-to-category table: statuses 2, 3 and 4 give categories 4, 6 and 7. Every
    // other status tried (0, 1, 5 and UINT32_MAX) falls to 9.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 9}, {1, 9}, {2, 4}, {3, 6}, {4, 7}, {5, 9}, {UINT32_MAX, 9}};
    for (auto [status, category] : cases) {
        // The loop body is shared by every row, so the trace labels a failure with the status that
        // caused it.
        SCOPED_TRACE(status);
        EXPECT_EQ(status_category(status), category);
    }
}

TEST(ErrorRules, NativeFailuresKeepTheStatusAndFallBackOnEmptyMessages) {
    NativeHandle fresh;  // nothing stored yet: empty message, category 0
    // After set_handle_error, this handle's message reads as the error's name with category 4, as
    // the first case expects.
    NativeHandle failed;
    set_handle_error(failed, Error::ParameterCountMismatch);
    // Keeps category 2 with an empty text, so the third case can show that an empty message brings
    // in the fallback text but not a fallback category.
    NativeHandle busy;
    store_handle_error(busy, ErrorCategory::Busy, "");

    // remote_failure has its own fallback text, different from connection_failure's. It is held
    // here because two cases use it.
    const std::string remote_fallback = "qavelbase remote call failed";
    struct Case {
        const char* name;
        ErrorReport report;
        uint32_t code, category;
        std::string message;
    };
    // connection_failure keeps the status as the code but takes the category and message from the
    // handle; status 1 yields category 2 from busy, not 9. remote_failure takes code and category
    // as given. cluster_call_failure derives the category from the status (3 gives 6, 1 gives 9, 2
    // gives 4). For all three, an empty or null message gives the function's fixed text.
    const Case cases[] = {
        {"connection with a message", connection_failure(2, &failed), 2, 4, "ParameterCountMismatch"},
        {"connection without a message", connection_failure(4, &fresh), 4, 0, "qavelbase call failed"},
        {"empty message keeps its category", connection_failure(1, &busy), 1, 2, "qavelbase call failed"},
        {"remote with a message", remote_failure(3, 10, "identity differs"), 3, 10, "identity differs"},
        {"remote, empty message", remote_failure(4, 7, ""), 4, 7, remote_fallback},
        {"remote, null message", remote_failure(1, 9, nullptr), 1, 9, remote_fallback},
        {"cluster call, status 3", cluster_call_failure(3, "boom"), 3, 6, "boom"},
        {"cluster call, status 1", cluster_call_failure(1, ""), 1, 9, "cluster call failed"},
        {"cluster call, null message", cluster_call_failure(2, nullptr), 2, 4, "cluster call failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(c.report, c.code, c.category, c.message);
    }
}

TEST(ErrorRules, OpenFailuresUseFixedTexts) {
    const std::string open = "cannot open qavelbase data directory (it may be locked by another process)";
    const std::string cluster =
        "cluster member failed to start (bad options, locked directory, or startup timeout)";
    const std::string remote =
        "remote open failed (invalid options, unreachable seeds, authentication failure, or database "
        "identity mismatch)";
    struct Case {
        const char* name;
        ErrorReport report;
        uint32_t code, category;
        // A reference to one of the three locals above, so the case table must not outlive them.
        const std::string& message;
    };
    // The text never depends on the status; only the category does. open_failure(1) gives category
    // 4, unlike status_category's 9, while remote_open_failure(1) keeps 9.
    const Case cases[] = {
        {"open, status 2", open_failure(2), 2, 4, open},
        {"open, status 4", open_failure(4), 4, 7, open},
        {"open, status 1", open_failure(1), 1, 4, open},
        {"cluster open, status 2", cluster_open_failure(2), 2, 4, cluster},
        {"cluster open, status 4", cluster_open_failure(4), 4, 7, cluster},
        {"remote open, status 3", remote_open_failure(3), 3, 6, remote},
        {"remote open, status 1", remote_open_failure(1), 1, 9, remote},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_report(c.report, c.code, c.category, c.message);
    }
}

TEST(ErrorRules, BindingOwnErrors) {
    // Closed connection, transaction and remote handles all give code 2 and category 4. Only a
    // stopped cluster member gives 4 and 7.
    expect_report(closed_capsule(CapsuleKind::Connection), 2, 4, "connection handle is closed");
    expect_report(closed_capsule(CapsuleKind::Transaction), 2, 4, "transaction handle is closed");
    expect_report(closed_capsule(CapsuleKind::Remote), 2, 4, "remote handle is closed");
    expect_report(closed_capsule(CapsuleKind::Cluster), 4, 7, "local cluster member is stopped");
    // argument_error passes its text through unchanged under code 2, category 4.
    expect_report(argument_error("parameters must be passed as a tuple"), 2, 4,
                  "parameters must be passed as a tuple");
    expect_report(invalid_text_cell(), 1, 9, "TEXT result is not valid UTF-8");
}

TEST(ErrorRules, LongMessagesAreCutAtACharacter) {
    // 510 ASCII bytes, then a two-byte UTF-8 sequence, then a tail. The result is exactly the 510
    // ASCII bytes: truncation backs off to the start of the whole sequence instead of splitting
    // it, and the tail goes too.
    std::string message = std::string(510, 'm') + "\xC3\xA9" + "tail";
    expect_report(remote_failure(4, 7, message.c_str()), 4, 7, std::string(510, 'm'));
}

}  // namespace
}  // namespace qv::py
