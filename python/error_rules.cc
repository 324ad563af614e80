/*
 * Builds every ErrorReport the binding raises. Each maker picks a code and a category, then hands
 * its message to the report helper, which falls back to a fixed text when the message is null or
 * empty. The helper copies the result into the report's fixed buffer. Handle-backed failures take
 * their message, and for connections their category, from the native side; opens and closed
 * capsules use fixed texts only.
 */
#include "python/error_rules.h"

#include <cstring>
#include <string_view>

#include "engine/api/native_handle.h"
#include "engine/api/qavelbase.h"
#include "util/utf8_prefix.h"

namespace qv::py {
namespace {

constexpr uint32_t kMisuse = static_cast<uint32_t>(ErrorCategory::Misuse);
constexpr uint32_t kInternal = static_cast<uint32_t>(ErrorCategory::Internal);
constexpr uint32_t kSqlError = static_cast<uint32_t>(ErrorCategory::SqlError);

ErrorReport report(uint32_t code, uint32_t category, const char* message, const char* fallback) {
    ErrorReport r{.code = code, .category = category, .message = {}};
    // An empty message counts as missing. argument_error passes "" as its fallback, so its empty
    // messages stay empty.
    std::string_view text = message != nullptr && message[0] != '\0' ? message : fallback;
    // At most 511 bytes are copied, leaving room for the NUL written after them.
    size_t n = utf8_prefix_length(text, kReportMessageSize - 1);
    std::memcpy(r.message, text.data(), n);
    r.message[n] = '\0';
    return r;
}

}  // namespace

uint32_t status_category(uint32_t status) {
    // Any status not listed, 1 included, maps to SqlError.
    switch (status) {
        case 2: return kMisuse;
        case 3: return static_cast<uint32_t>(ErrorCategory::Corrupt);
        case 4: return kInternal;
        default: return kSqlError;
    }
}

ErrorReport connection_failure(uint32_t status, const NativeHandle* handle) {
    return report(status, static_cast<uint32_t>(qavelbase_errcategory(handle)), qavelbase_errmsg(handle),
                  "qavelbase call failed");
}

ErrorReport remote_failure(uint32_t status, uint32_t category, const char* message) {
    return report(status, category, message, "qavelbase remote call failed");
}

ErrorReport cluster_call_failure(uint32_t status, const char* message) {
    return report(status, status_category(status), message, "cluster call failed");
}

ErrorReport open_failure(uint32_t status) {
    // Unlike status_category, only 4 is internal here; any other status, 3 included, is misuse.
    return report(status, status == 4 ? kInternal : kMisuse, nullptr,
                  "cannot open qavelbase data directory (it may be locked by another process)");
}

ErrorReport cluster_open_failure(uint32_t status) {
    return report(status, status_category(status), nullptr,
                  "cluster member failed to start (bad options, locked directory, or startup timeout)");
}

ErrorReport remote_open_failure(uint32_t status) {
    return report(status, status_category(status), nullptr,
                  "remote open failed (invalid options, unreachable seeds, authentication failure, or "
                  "database identity mismatch)");
}

ErrorReport closed_capsule(CapsuleKind kind) {
    switch (kind) {
        case CapsuleKind::Connection: return report(2, kMisuse, nullptr, "connection handle is closed");
        case CapsuleKind::Transaction: return report(2, kMisuse, nullptr, "transaction handle is closed");
        case CapsuleKind::Remote: return report(2, kMisuse, nullptr, "remote handle is closed");
        // A stopped member, and any value outside the enum, falls through to code 4, internal.
        // call_shared copies that code into the status, so cluster calls on a stopped member
        // report 4, not 2.
        case CapsuleKind::Cluster: break;
    }
    return report(4, kInternal, nullptr, "local cluster member is stopped");
}

ErrorReport argument_error(const char* message) { return report(2, kMisuse, message, ""); }

ErrorReport invalid_text_cell() { return report(1, kSqlError, nullptr, "TEXT result is not valid UTF-8"); }

}  // namespace qv::py
