/*
 * Checks consensus safety in the simulator from journal records. accepted tallies each voter's
 * accept by configuration, slot and ballot. When a ballot gathers a majority, accepted calls
 * chose, which keeps one chosen value per slot; decided then compares what a node decided against
 * that record. Each method returns an empty string when all holds, and otherwise a message naming
 * the break.
 */
#include "tests/consensus/chosen_check.h"

#include <algorithm>
#include <optional>

#include "util/le.h"

namespace qv::sim {

namespace {

std::string ballot_text(const Ballot& b) {
    return "(" + std::to_string(b.round) + "," + std::to_string(b.priority) + "," + std::to_string(b.node) + ")";
}

std::string where(uint64_t configuration, uint64_t slot) {
    return " at slot " + std::to_string(slot) + " in configuration " + std::to_string(configuration);
}

std::string value_text(const PaxosValue& v) {
    if (v.is_stop()) return "stop sign to " + std::to_string(v.stop.next_configuration_id);
    return "command kind " + std::to_string(int(v.command.kind));
}

bool votes_in(const VoterSet& voters, uint32_t id) {
    const auto ids = voters.members();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::string ChosenCheck::accepted(uint64_t configuration, const VoterSet& voters, uint32_t voter,
                                  const PersistRecord& r) {
    // Records of other kinds, and accepts by nodes outside the configuration's voters, count for
    // nothing.
    if (r.kind != JournalRecordKind::accept || !votes_in(voters, voter)) return "";
    const PaxosValue& v = r.value;
    // A stop sign accepted in configuration c must start c + 1; in configuration 3, for example,
    // it must name 4.
    if (v.is_stop() && v.stop.next_configuration_id != configuration + 1)
        return "node " + std::to_string(voter) + " accepted a stop sign ending configuration " +
               std::to_string(v.stop.next_configuration_id - 1) + where(configuration, r.slot);
    // The simulator's proposals are told apart by its proposal counter (a
    // write's batch id begins with it), a stop sign by the configuration it
    // starts (an operator's retry is the same stop sign).
    std::optional<std::pair<int, uint64_t>> key;
    // The 0 or 1 in the key keeps stop signs and commands apart, so a stop sign for 5 never
    // matches a command numbered 5.
    if (v.is_stop()) key = {0, v.stop.next_configuration_id};
    if (v.is_command(CommandKind::pair)) key = {1, v.command.pair.second};
    if (v.is_command(CommandKind::write)) key = {1, get_u64(v.command.write.batch_id.data())};
    if (key) {
        // The first configuration to accept a proposal owns it, and the same proposal accepted in
        // another configuration is flagged.
        auto [first, fresh] = first_accepted_.emplace(*key, configuration);
        if (!fresh && first->second != configuration)
            return "node " + std::to_string(voter) + " accepted a value of configuration " +
                   std::to_string(first->second) + " (" + value_text(v) + ")" + where(configuration, r.slot);
    }
    std::vector<Tally>& tallies = tallies_[{configuration, r.slot}];
    auto t = std::find_if(tallies.begin(), tallies.end(), [&](const Tally& x) { return x.ballot == r.ballot; });
    if (t == tallies.end()) {
        tallies.push_back({r.ballot, v, {}});
        t = tallies.end() - 1;
    } else if (!paxos_value_equal(t->value, v)) {
        return "two values accepted under ballot " + ballot_text(r.ballot) + where(configuration, r.slot);
    }
    if (std::find(t->voters.begin(), t->voters.end(), voter) != t->voters.end()) return "";
    t->voters.push_back(voter);
    // The test is equality, so chose runs once per tally: with a count of 5 it runs at the third
    // distinct voter and not again at the fourth or fifth.
    if (t->voters.size() != size_t(voters.count / 2 + 1)) return "";
    return chose(configuration, r.slot, v);
}

std::string ChosenCheck::chose(uint64_t configuration, uint64_t slot, const PaxosValue& value) {
    auto [first, fresh] = chosen_.emplace(slot, Chosen{value, configuration});
    if (!fresh && !paxos_value_equal(first->second.value, value))
        return "two values chosen at slot " + std::to_string(slot) + ": " + value_text(first->second.value) +
               " in configuration " + std::to_string(first->second.configuration) + ", " + value_text(value) +
               " in configuration " + std::to_string(configuration);
    Ends& ends = ends_[configuration];
    if (value.is_stop() && value.stop.next_configuration_id > configuration) ends.stop = std::min(ends.stop, slot);
    ends.highest = std::max(ends.highest, slot);
    // The order of choosing does not matter. With a stop sign chosen at slot 7 and slot 9 chosen
    // in the same configuration, highest 9 exceeds stop 7 whichever came first.
    if (ends.highest > ends.stop)
        return "slot " + std::to_string(ends.highest) + " chosen in configuration " + std::to_string(configuration) +
               ", past its stop sign chosen at slot " + std::to_string(ends.stop);
    return "";
}

std::string ChosenCheck::decided(uint64_t slot, const PaxosValue& value) const {
    auto chosen = chosen_.find(slot);
    // A decided slot must already have been chosen through accepted, with the same value.
    if (chosen == chosen_.end()) return "slot " + std::to_string(slot) + " decided (" + value_text(value) + ") but never chosen";
    if (!paxos_value_equal(chosen->second.value, value))
        return "slot " + std::to_string(slot) + " decided as " + value_text(value) + ", chosen as " +
               value_text(chosen->second.value) + " in configuration " + std::to_string(chosen->second.configuration);
    return "";
}

}  // namespace qv::sim
