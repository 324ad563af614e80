// A running hosted member: its stop, its close and the calls through its
// client slot.
#include "client/hosted/hosted_member.h"

#include "platform/clock.h"
#include "platform/socket.h"

namespace qv {
namespace {

constexpr uint64_t kGatewayWakeMs = 1'000;

// A gateway waits in accept and has no ticker: a connect of its own lets the
// loop see the stop at once. Failures are ignored; the loop sees the stop at
// its next accept anyway.
void wake_gateway(const HostedMember& member) {
    auto address = platform::ip_address(member.own_endpoint.host, member.own_endpoint.port);
    if (!address) return;
    auto socket = platform::connect_socket(*address, platform::monotonic_ns() + kGatewayWakeMs * 1'000'000);
    if (socket) platform::close_socket(*socket);
}

}  // namespace

void request_member_stop(HostedMember& member) {
    member.config.outcome.stop_requested.store(1);
    if (member.config.outcome.gateway_mode && !node_done(member.config.outcome)) wake_gateway(member);
}

void stop_hosted_member(HostedMember& member) {
    if (member.node_thread.joinable()) {
        request_member_stop(member);
        member.node_thread.join();
    }
    std::lock_guard lock(member.member_mutex);
    close_slot_connection(member.client_slot);
}

Result<std::string> call_hosted_member(HostedMember& member, std::string_view request, bool leader) {
    const NodeOutcome& outcome = member.config.outcome;
    if (outcome.failure_message_len.load(std::memory_order_acquire) != 0) return fail(Error::LocalNodeFailed);
    if (node_done(outcome))
        return fail(node_status(outcome) == NodeStartStatus::Failed ? Error::LocalNodeFailed : Error::LocalNodeStopped);
    std::lock_guard lock(member.member_mutex);
    return remote_roundtrip(member.client_slot, request, leader);
}

}  // namespace qv
