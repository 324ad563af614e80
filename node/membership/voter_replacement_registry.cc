/*
 * Computes the registry side of a voter replacement from the decided registry alone: a digest of
 * the arguments, the checks a new replacement must pass, and the next registry. In the next
 * registry the old voter's slot is renamed and a history entry is appended.
 * apply_replacement_to_registry runs find_replacement_in_history first, so the same checks guard
 * both submission and derivation. The history ring is read oldest first through history_entry and
 * written at head plus count.
 */
#include "node/membership/voter_replacement_registry.h"

#include <algorithm>
#include <array>

#include "node/config/transport_config.h"
#include "platform/socket.h"
#include "util/le.h"

namespace qv {

namespace {

// Fixed in the build: every member recomputes history digests with it.
constexpr std::string_view kReplacementLabel = "qvbase voter replace";
// The label's bytes are hashed as they stand, so any change to it changes every digest.
static_assert(kReplacementLabel.size() == 20);

const RegistryMember* find_member(const Registry& registry, uint32_t node_id) {
    for (const RegistryMember& m : registry.member_list())
        if (m.node_id == node_id) return &m;
    return nullptr;
}

}  // namespace

Digest replacement_digest(const ReplacementArgs& args) {
    // 24 bytes: two u64 then two u32 at fixed offsets, giving every member the same layout.
    std::array<uint8_t, 24> fields{};
    put_u64(fields.data(), args.operation_id);
    put_u64(fields.data() + 8, args.expected_configuration_id);
    put_u32(fields.data() + 16, args.old_node_id);
    put_u32(fields.data() + 20, args.new_node_id);
    // The endpoint is hashed last with no length prefix. The fixed-size label and fields before it
    // keep the split unambiguous.
    return sha256({{reinterpret_cast<const uint8_t*>(kReplacementLabel.data()), kReplacementLabel.size()},
                   fields,
                   {reinterpret_cast<const uint8_t*>(args.endpoint.data()), args.endpoint.size()}});
}

bool same_replacement_args(const ReplacementArgs& a, const ReplacementArgs& b) { return a == b; }

uint16_t count_registry_voters(const Registry& registry) {
    uint16_t voters = 0;
    for (const RegistryMember& m : registry.member_list())
        if (role_capabilities(m.role).votes) voters++;
    return voters;
}

bool replacement_endpoint_dialable(std::string_view endpoint) {
    if (!endpoint_text_valid(endpoint)) return false;
    auto member = split_member_endpoint(endpoint);
    // Port 0 is refused before the host is parsed.
    if (!member || member->port == 0) return false;
    return platform::ip_address(member->host, member->port).has_value();
}

Result<HistoryLookup> find_replacement_in_history(const Registry& registry, const ReplacementArgs& args) {
    // A count above capacity reads only capacity entries.
    const uint32_t count = std::min<uint32_t>(registry.history_count, kMembershipHistoryCapacity);
    for (uint32_t i = 0; i < count; i++) {
        const MembershipHistoryEntry& entry = registry.history_entry(i);
        if (entry.operation_id != args.operation_id) continue;
        // The same operation id with different arguments is a conflict, not a match, e.g. a retry
        // naming another new node.
        if (entry.digest != replacement_digest(args)) return fail(Error::OperationConflict);
        return HistoryLookup{true, entry.resulting_configuration_id};
    }
    // Operation ids must grow, e.g. with newest 10, id 7 is expired and id 11 goes on. An id below
    // the newest could be an evicted entry, indistinguishable from a completed one.
    if (count != 0) {
        const uint64_t newest = registry.history_entry(count - 1).operation_id;
        // UINT64_MAX leaves no larger id to use.
        if (newest == UINT64_MAX) return fail(Error::OperationIdExhausted);
        if (newest >= args.operation_id) return fail(Error::OperationHistoryExpired);
    }
    if (args.expected_configuration_id != registry.configuration_id) return fail(Error::StaleConfiguration);
    const RegistryMember* old_member = find_member(registry, args.old_node_id);
    // Only a data-voter can be replaced; a witness or an unknown id is refused.
    if (old_member == nullptr || old_member->role != NodeRole::DataVoter) return fail(Error::UnknownVoter);
    if (registry.highest_allocated_node_id == UINT32_MAX) return fail(Error::NodeIdExhausted);
    // The new id must exceed every id ever allocated, e.g. highest 9 accepts 10 but not 9 or 4.
    if (registry.highest_allocated_node_id >= args.new_node_id) return fail(Error::NodeIdNotFresh);
    if (!replacement_endpoint_dialable(args.endpoint)) return fail(Error::InvalidEndpoint);
    for (const RegistryMember& m : registry.member_list())
        if (m.node_id != args.old_node_id && m.endpoint.view() == args.endpoint) return fail(Error::EndpointInUse);
    // Two voters are refused; three or more go on.
    if (count_registry_voters(registry) <= 2) return fail(Error::TooFewVoters);
    if (registry.configuration_id == UINT64_MAX) return fail(Error::ConfigurationIdExhausted);
    return HistoryLookup{};
}

Result<Registry> apply_replacement_to_registry(const Registry& registry, const ReplacementArgs& args) {
    QV_ASSIGN_OR_RETURN(HistoryLookup lookup, find_replacement_in_history(registry, args));
    if (lookup.found) return fail(Error::OperationConflict);
    if (args.new_node_id == 0) return fail(Error::InvalidEndpoint);
    QV_ASSIGN_OR_RETURN(Endpoint endpoint, make_endpoint(args.endpoint));

    Registry next = registry;
    // The base points back at the decided configuration, e.g. 7 becomes 8 with base 7.
    next.configuration_id = registry.configuration_id + 1;
    next.base_configuration_id = registry.configuration_id;
    next.highest_allocated_node_id = args.new_node_id;
    // Clamped, so a member_count above capacity touches only the array.
    const size_t used = std::min<size_t>(next.member_count, kMaxRegistryMembers);
    for (size_t i = 0; i < used; i++) {
        RegistryMember& m = next.members[i];
        if (m.node_id != args.old_node_id) continue;
        m.node_id = args.new_node_id;
        m.endpoint = endpoint;
    }
    // Members stay ordered by node id, e.g. replacing 4 with 9 in 2,4,6 gives 2,6,9.
    std::stable_sort(next.members.begin(), next.members.begin() + used,
                     [](const RegistryMember& a, const RegistryMember& b) { return a.node_id < b.node_id; });

    MembershipHistoryEntry entry;
    entry.operation_id = args.operation_id;
    entry.expected_configuration_id = args.expected_configuration_id;
    entry.resulting_configuration_id = next.configuration_id;
    entry.old_node_id = args.old_node_id;
    entry.new_node_id = args.new_node_id;
    entry.digest = replacement_digest(args);
    // Ring append, e.g. with capacity 8, head 3 and count 5, the entry goes to slot (3+5)%8 = 0.
    // When full, the head slot holds the oldest entry; it is overwritten and the head advances.
    if (next.history_count < kMembershipHistoryCapacity) {
        next.history[(next.history_head + next.history_count) % kMembershipHistoryCapacity] = entry;
        next.history_count++;
    } else {
        next.history[next.history_head] = entry;
        next.history_head = (next.history_head + 1) % kMembershipHistoryCapacity;
    }
    // Validated last, so the whole-registry checks cover the renamed member and the new history.
    QV_TRY(validate_registry(next));
    return next;
}

}  // namespace qv
