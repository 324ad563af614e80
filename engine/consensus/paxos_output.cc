/*
 * Collects one step's output in four fixed-capacity lists and holds its messages back until the
 * journal is durable: appending any record clears the confirmation, and reading messages or
 * resetting before confirmWritesDurable ends the process.
 */
#include "engine/consensus/paxos_output.h"

#include "engine/consensus/core_fatal.h"

namespace qv {

// Each list is allocated once at its full capacity and never grown, so an append past that
// capacity is fatal rather than reallocating.
PaxosOutput::PaxosOutput()
    : records_(new PersistRecord[kOutputRecordCapacity]),
      messages_(new PaxosMessage[kOutputMessageCapacity]),
      decided_(new DecidedEntry[kOutputDecidedCapacity]),
      learn_(new LearnRequest[kOutputLearnCapacity]) {}

void PaxosOutput::reset() {
    // Dropping records nobody made durable would let their messages be lost
    // or, worse, a later step send messages that depend on them.
    if (!confirmed_) paxos_fatal("paxos: reset discarded unconfirmed writes");
    record_count_ = message_count_ = decided_count_ = learn_count_ = 0;
    confirmed_ = true;
}

std::span<const PaxosMessage> PaxosOutput::messagesSlice() const {
    if (!confirmed_) paxos_fatal("paxos: messagesSlice before confirmWritesDurable");
    return {messages_.get(), message_count_};
}

void PaxosOutput::append_record(const PersistRecord& record) {
    if (record_count_ == kOutputRecordCapacity)
        paxos_fatal("paxos: broken invariant: output records full");
    records_[record_count_++] = record;
    // Any record, even one appended after an earlier confirmation, makes every message of the step
    // wait again for confirmWritesDurable.
    confirmed_ = false;
}

void PaxosOutput::append_message(const PaxosMessage& message) {
    if (message_count_ == kOutputMessageCapacity)
        paxos_fatal("paxos: broken invariant: output messages full");
    // Messages leave the confirmation as it is: a step that appended no record can have its
    // messages read at once.
    messages_[message_count_++] = message;
}

void PaxosOutput::append_decided(const PaxosValue& value, uint64_t slot) {
    if (decided_count_ == kOutputDecidedCapacity)
        paxos_fatal("paxos: broken invariant: output decided entries full");
    decided_[decided_count_++] = DecidedEntry{value, slot};
}

void PaxosOutput::append_learn_request(const LearnRequest& request) {
    if (learn_count_ == kOutputLearnCapacity)
        paxos_fatal("paxos: broken invariant: output learn requests full");
    learn_[learn_count_++] = request;
}

}  // namespace qv
