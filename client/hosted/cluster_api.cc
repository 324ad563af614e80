// The qavelbase_cluster_* functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "client/hosted/cluster_handle.h"
#include "node/config/node_config.h"

namespace qv {
namespace {

// Answer buffers are never smaller than 8 bytes, so an empty answer still gets an 8-byte
// allocation holding only the NUL.
constexpr size_t kMinAnswerAllocation = 8;
// The text given when the node finished with a Failed start status but recorded no failure message
// of its own.
constexpr std::string_view kNodeFailed = "LocalNodeFailed";

// Under the member mutex, so two calls failing at once do not write the
// buffer together.
void store_message(ClusterHandle& handle, std::string_view text) {
    std::lock_guard lock(handle.member->member_mutex);
    // The text is cut to fit the buffer with its NUL: a 600-byte name keeps its first 511 bytes.
    size_t n = std::min(text.size(), kClusterMessageSize - 1);
    std::memcpy(handle.message, text.data(), n);
    handle.message[n] = '\0';
}

void copy_text(std::string_view text, char* buffer, size_t length) {
    // A null buffer or a zero length writes nothing. Otherwise the text is cut to length - 1
    // bytes, so a length of 4 turns "LocalNodeFailed" into "Loc".
    if (buffer == nullptr || length == 0) return;
    size_t n = std::min(text.size(), length - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace
}  // namespace qv

using namespace qv;

extern "C" {

StatusCode qavelbase_cluster_open(const CClusterOptions* options, ClusterHandle** out) {
    if (options == nullptr) return StatusCode::Misuse;
    return cluster_open_checked(*options, out);
}

void qavelbase_cluster_close(ClusterHandle* handle) {
    if (handle == nullptr) return;
    // The node thread runs from the member record, so it is stopped and joined before the handle
    // and record are deleted.
    stop_hosted_member(*handle->member);
    delete handle;
}

uint32_t qavelbase_cluster_state(const ClusterHandle* handle, char* buffer, size_t length) {
    constexpr auto state = [](HostedMemberState s) { return static_cast<uint32_t>(s); };
    // A null buffer with a nonzero length is refused: it reports Stopped and writes nothing. A
    // null buffer with zero length is accepted and only skips the text.
    if (handle == nullptr || (buffer == nullptr && length != 0)) return state(HostedMemberState::Stopped);
    if (buffer != nullptr && length != 0) buffer[0] = '\0';
    const NodeOutcome& outcome = handle->member->config.outcome;
    // A recorded failure message takes precedence over every other state, even while the node
    // thread is still running.
    if (outcome.failure_message_len.load(std::memory_order_acquire) != 0) {
        copy_text(node_failure_message(outcome), buffer, length);
        return state(HostedMemberState::Failed);
    }
    // While the node runs, the stop flag tells Stopping apart from Running.
    if (!node_done(outcome))
        return state(outcome.stop_requested.load() != 0 ? HostedMemberState::Stopping : HostedMemberState::Running);
    // A finished node reads as Stopped unless its start status is Failed.
    if (node_status(outcome) != NodeStartStatus::Failed) return state(HostedMemberState::Stopped);
    copy_text(kNodeFailed, buffer, length);
    return state(HostedMemberState::Failed);
}

StatusCode qavelbase_cluster_call(ClusterHandle* handle, const char* request, bool leader, char** out) {
    if (handle == nullptr || request == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    Result<std::string> answer = call_hosted_member(*handle->member, request, leader);
    if (!answer) {
        // Only a failed call overwrites the handle's message, which qavelbase_cluster_errmsg then
        // returns.
        store_message(*handle, error_name(answer.error()));
        return StatusCode::Failure;
    }
    // The answer is allocated with malloc, so the caller releases it with free.
    auto* text = static_cast<char*>(std::malloc(std::max(answer->size() + 1, kMinAnswerAllocation)));
    // If the allocation fails, *out stays null and the stored message is left unchanged.
    if (text == nullptr) return StatusCode::Failure;
    std::memcpy(text, answer->data(), answer->size());
    text[answer->size()] = '\0';
    *out = text;
    return StatusCode::Ok;
}

const char* qavelbase_cluster_errmsg(const ClusterHandle* handle) {
    return handle == nullptr ? "invalid cluster handle" : handle->message;
}

}  // extern "C"
