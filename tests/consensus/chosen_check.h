// What was chosen in each configuration, counted from the accept records the
// voters journal: a value is chosen at a slot once a majority of the voters
// of the configuration it was accepted in took it under one ballot. Decided
// and applied values say what members learned; this says what the acceptors
// settled, which a member reopened with a stale window can contradict
// before anyone decides it.
//
// Broken when: two values are accepted under one ballot at one slot of a
// configuration, two values are chosen at one slot (in any configurations),
// a value is chosen past a stop sign chosen in its configuration, or a
// value of one configuration is accepted in another (a stop sign in any
// configuration but the one it ends, or a proposal of one carried into the
// next), or a member decides a value that was not chosen.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/consensus/paxos_core.h"

namespace qv::sim {

class ChosenCheck {
public:
    // The accept record `r`, journaled by `voter` while it served
    // `configuration`, whose voters are `voters`. Returns what it breaks,
    // empty when nothing.
    std::string accepted(uint64_t configuration, const VoterSet& voters, uint32_t voter, const PersistRecord& r);
    // A member decided `value` at `slot`: it must be the value chosen there.
    std::string decided(uint64_t slot, const PaxosValue& value) const;

private:
    struct Tally {
        Ballot ballot;
        PaxosValue value;
        std::vector<uint32_t> voters;
    };
    struct Chosen {
        PaxosValue value;
        uint64_t configuration = 0;
    };
    struct Ends {
        uint64_t stop = UINT64_MAX;  // lowest slot of a chosen stop sign ending it
        uint64_t highest = 0;        // highest slot chosen in it
    };
    std::string chose(uint64_t configuration, uint64_t slot, const PaxosValue& value);

    std::map<std::pair<uint64_t, uint64_t>, std::vector<Tally>> tallies_;  // (configuration, slot)
    std::map<uint64_t, Chosen> chosen_;  // slot -> first value chosen there
    std::map<uint64_t, Ends> ends_;      // configuration -> what bounds it
    std::map<std::pair<int, uint64_t>, uint64_t> first_accepted_;  // proposal -> its configuration
};

}  // namespace qv::sim
