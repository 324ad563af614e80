#include "node/replication/stop_sign_learn.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "engine/journal/journal_iterator.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "node/runtime/node_runtime.h"
#include "node/links/outbox.h"
#include "node/replication/peer_session.h"

namespace qv {

namespace {

// Whether both nodes voted in the configuration, by its registry file.
bool both_voted_in(const Engine& engine, uint64_t configuration_id, uint32_t a, uint32_t b) {
    auto blob = read_registry_blob_file(engine.data_dir.fs(), engine.data_dir.root(), configuration_id);
    if (!blob) return false;
    auto registry = decode_registry_blob(*blob);
    if (!registry) return false;
    const std::vector<uint32_t> voters = registry_voter_ids(*registry);
    auto votes = [&](uint32_t id) { return std::find(voters.begin(), voters.end(), id) != voters.end(); };
    return votes(a) && votes(b);
}

constexpr size_t kStopSignsKept = 16;

// Each change moves the configuration on by one: the stop sign decided in a
// configuration starts the next id, and a later configuration's stop sign
// lies past it.
bool ends_exactly(const PaxosValue& value, uint64_t configuration_id) {
    return value.is_stop() && value.stop.next_configuration_id == configuration_id + 1;
}

// Notes the stop sign a commit carries, at whatever slot; whether it is the
// one that ended `configuration_id`.
bool met(NodeRuntime& node, const PersistRecord& record, uint64_t configuration_id) {
    if (record.kind != JournalRecordKind::commit || !record.value.is_stop()) return false;
    note_stop_sign(node, record.value.stop.next_configuration_id, record.slot);
    return ends_exactly(record.value, configuration_id);
}

// The slot of the stop sign that ended `configuration_id` as far as the
// notes tell: its own, or 0 when only a later configuration's stop sign
// noted at or before `first` shows that it lies before the range.
std::optional<uint64_t> noted_end(const NodeRuntime& node, uint64_t configuration_id, uint64_t first) {
    const auto& known = node.stop_sign_slots;
    if (auto it = known.find(configuration_id + 1); it != known.end()) return it->second;
    for (auto it = known.upper_bound(configuration_id + 1); it != known.end(); ++it)
        if (it->second <= first) return uint64_t(0);
    return std::nullopt;
}

// Reads the journal on from the range ending at `last` for the stop sign
// that ended `configuration_id`. A read that did not meet it is noted, and
// the next one for that configuration whose range ends no lower goes on from
// the segment where it ended, instead of the whole journal again: what a
// segment before that one holds past the earlier range was read already,
// whatever was appended or reclaimed since.
Result<std::optional<uint64_t>> read_on_to_stop_sign(NodeRuntime& node, uint64_t configuration_id, uint64_t last) {
    const JournalWriter& journal = *node.engine->journal;
    auto& searches = node.stop_sign_searches;
    StopSignSearch search{last, last + 1};
    if (auto it = searches.find(configuration_id); it != searches.end() && it->second.after_slot <= last)
        search = it->second;
    JournalIterator on(journal, search.segment_first_slot);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, on.next());
        if (!record) break;
        if (met(node, *record, configuration_id)) {
            searches.erase(configuration_id);
            return std::optional<uint64_t>(record->slot);
        }
    }
    search.segment_first_slot = journal.active_first_slot;
    searches[configuration_id] = search;
    if (searches.size() > kStopSignsKept) searches.erase(searches.begin());
    return std::optional<uint64_t>();
}

// The commits the learn asks for, from its first slot on and without a gap,
// through the stop sign that ended `configuration_id` at the latest; none
// unless that stop sign is known to lie at or after the first slot. A range
// that begins past it asks for the next configuration's slots, and one
// whose stop sign is not known could run into them. The range is read from
// the segments that may hold it, until every slot of it came; the notes, or
// a read on past the range (see read_on_to_stop_sign), tell where the stop
// sign lies when the range does not hold it. A range past that stop sign is
// never asked for by a member that decided it (see ask_newer_member).
Result<std::vector<PaxosMessage>> commits_through_stop_sign(NodeRuntime& node, uint64_t configuration_id,
                                                            const PaxosMessage& learn) {
    const Engine& engine = *node.engine;
    std::vector<PaxosMessage> commits;
    const uint64_t first = std::max<uint64_t>(learn.from_slot, 1);
    // Its start gone, the range could not be answered without a gap.
    if (first < engine.journal->first_retained_slot()) return commits;
    std::optional<uint64_t> end = noted_end(node, configuration_id, first);
    if (end && *end < first) return commits;
    const uint64_t count = std::min<uint64_t>(std::clamp<uint32_t>(learn.count, 1, kSlotsPerRange),
                                              UINT64_MAX - first + 1);
    const uint64_t last = first + (count - 1);
    static_assert(kSlotsPerRange <= 64);
    uint64_t missing = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    std::vector<std::optional<PaxosValue>> values(count);
    JournalIterator it(*engine.journal, first, last);
    while (missing != 0) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) break;
        if (met(node, *record, configuration_id)) end = record->slot;
        if (record->kind != JournalRecordKind::commit || record->slot < first || record->slot > last) continue;
        const uint64_t index = record->slot - first;
        values[index] = record->value;
        missing &= ~(uint64_t(1) << index);
    }
    if (!values[0]) return commits;
    if (!end && last != UINT64_MAX) {
        QV_ASSIGN_OR_RETURN(end, read_on_to_stop_sign(node, configuration_id, last));
    }
    if (!end || *end < first) return commits;
    for (uint64_t index = 0; index < count && values[index] && first + index <= *end; index++) {
        PaxosMessage m;
        m.kind = MessageKind::commit;
        m.from = engine.node_id;
        m.to = learn.from;
        m.value = *values[index];
        m.slot = first + index;
        commits.push_back(m);
    }
    return commits;
}

void answer_old_learn(NodeRuntime& node, uint32_t sender, uint64_t configuration_id, const PaxosMessage& learn,
                      std::deque<Digest>* answered) {
    const Engine& engine = *node.engine;
    if (!both_voted_in(engine, configuration_id, sender, engine.node_id)) return;
    std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
    if (!link) return;
    auto commits = commits_through_stop_sign(node, configuration_id, learn);
    if (!commits) return;
    for (const PaxosMessage& m : *commits) {
        const PayloadRef ref = message_payload_ref(m);
        if (ref) {
            if (answered != nullptr) {
                answered->push_back(*ref);
                if (answered->size() > kDepartedPayloadsKept) answered->pop_front();
            }
            auto sent = send_payload_ahead(*link, m.value.command.write);
            if (!sent || !*sent) return;
        }
        auto frame = consensus_message_frame(configuration_id, m);
        if (!frame) return;
        const bool queued =
            ref ? link_send_naming_payload(*link, *ref, std::move(*frame)) : link_send(*link, std::move(*frame));
        if (!queued) return;
    }
}

// Who answers a learn framed in this member's configuration: only a member
// that voted in it (answer_old_learn). The sender when it did; else, as the
// sender may have joined after it (a new leader, in a settled group the only
// one sending), the configuration's other voters in turn, the cursor moving
// on at every ask so that one down or behind as well does not hold it.
std::shared_ptr<PeerLink> link_to_answering_voter(NodeRuntime& node, uint32_t sender) {
    const Engine& engine = *node.engine;
    const VoterSet& voters = engine.core->voters;
    if (paxos_voter_index(*engine.core, sender) >= 0) return find_peer_link(node, sender);
    for (uint16_t tried = 0; tried < voters.count; tried++) {
        const uint32_t voter = voters.ids[node.stop_sign_voter_cursor++ % voters.count];
        if (voter == engine.node_id) continue;
        if (std::shared_ptr<PeerLink> link = find_peer_link(node, voter)) return link;
    }
    return nullptr;
}

void ask_newer_member(NodeRuntime& node, uint32_t sender) {
    const Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    // With its stop sign decided this member moves on by itself; slots past
    // the stop sign, framed in its configuration, would be applied past the
    // configuration's end.
    if (core.decided_stop_present && core.decided_slot >= core.decided_stop_slot) return;
    std::shared_ptr<PeerLink> link = link_to_answering_voter(node, sender);
    if (!link) return;
    PaxosMessage learn;
    learn.kind = MessageKind::learn;
    learn.from = engine.node_id;
    learn.to = link->peer_id;
    learn.from_slot = engine.core->decided_slot + 1;
    learn.count = kSlotsPerRange;
    learn.decided_slot = engine.core->decided_slot;
    if (auto frame = consensus_message_frame(engine.configuration_id, learn)) link_send(*link, std::move(*frame));
}

}  // namespace

void note_stop_sign(NodeRuntime& node, uint64_t next_configuration_id, uint64_t slot) {
    auto& known = node.stop_sign_slots;
    known.emplace(next_configuration_id, slot);
    if (known.size() > kStopSignsKept) known.erase(known.begin());
}

void learn_across_configurations(NodeRuntime& node, uint32_t sender, uint64_t configuration_id,
                                 const PaxosMessage& message, std::deque<Digest>* answered) {
    const uint64_t own = node.engine->configuration_id;
    if (configuration_id > own) {
        ask_newer_member(node, sender);
    } else if (configuration_id < own && message.kind == MessageKind::learn) {
        answer_old_learn(node, sender, configuration_id, message, answered);
    }
}

}  // namespace qv
