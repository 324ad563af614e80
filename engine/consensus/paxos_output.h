// What one core step asks of the engine. The engine carries an output out in
// this order, and the order is what makes a promise or an acceptance durable
// before anything that depends on it can be seen:
//
//   1. append records() to the journal, and sync when any is a promise or an
//      accept (commit and trim-marker records ride on the next sync);
//   2. confirmWritesDurable();
//   3. messagesSlice(): send them (those addressed to this node go back into
//      the core);
//   4. apply decided() in order (consecutive, increasing slots);
//   5. serve learn_requests() from the journal.
//
// Reading the messages before the records are confirmed, or starting a new
// step (reset) over unconfirmed records, ends the process with exit code 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/consensus/paxos_message.h"
#include "engine/consensus/paxos_value.h"

namespace qv {

// The journal's record kinds; a PersistRecord uses the fields its kind names.
enum class JournalRecordKind : uint8_t {
    promise = 0,      // ballot
    accept = 1,       // value, ballot, slot
    commit = 2,       // value, slot
    trim_marker = 3,  // trim_marker
};

struct PersistRecord {
    JournalRecordKind kind = JournalRecordKind::promise;
    PaxosValue value;
    Ballot ballot;
    uint64_t slot = 0;
    TrimMarker trim_marker;
};

struct DecidedEntry {
    PaxosValue value;
    uint64_t slot = 0;
};

// Serve `requester` the commits of from_slot .. from_slot + count - 1 from the
// journal (they lie at or below the memory floor).
struct LearnRequest {
    uint64_t from_slot = 0;
    uint32_t requester = 0;
    uint32_t count = 0;
};

inline constexpr size_t kOutputRecordCapacity = 129;
inline constexpr size_t kOutputMessageCapacity = 595;
inline constexpr size_t kOutputDecidedCapacity = 2049;
inline constexpr size_t kOutputLearnCapacity = 9;

class PaxosOutput {
public:
    PaxosOutput();
    PaxosOutput(const PaxosOutput&) = delete;
    PaxosOutput& operator=(const PaxosOutput&) = delete;

    // Starts a step: empties every list. Fatal over unconfirmed records.
    void reset();
    void confirmWritesDurable() { confirmed_ = true; }
    bool confirmed() const { return confirmed_; }

    // Fatal while records are unconfirmed.
    std::span<const PaxosMessage> messagesSlice() const;
    // Every message, confirmed or not. Only for releasing accept messages
    // ahead of the leader's own sync: another voter's acceptance does not
    // depend on this node's records.
    std::span<const PaxosMessage> unconfirmed_messages() const { return {messages_.get(), message_count_}; }

    std::span<const PersistRecord> records() const { return {records_.get(), record_count_}; }
    std::span<const DecidedEntry> decided() const { return {decided_.get(), decided_count_}; }
    std::span<const LearnRequest> learn_requests() const { return {learn_.get(), learn_count_}; }

    // Appending beyond a list's capacity is a broken invariant (fatal).
    void append_record(const PersistRecord& record);
    void append_message(const PaxosMessage& message);
    void append_decided(const PaxosValue& value, uint64_t slot);
    void append_learn_request(const LearnRequest& request);

private:
    std::unique_ptr<PersistRecord[]> records_;
    std::unique_ptr<PaxosMessage[]> messages_;
    std::unique_ptr<DecidedEntry[]> decided_;
    std::unique_ptr<LearnRequest[]> learn_;
    size_t record_count_ = 0;
    size_t message_count_ = 0;
    size_t decided_count_ = 0;
    size_t learn_count_ = 0;
    bool confirmed_ = true;
};

}  // namespace qv
