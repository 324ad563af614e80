// The parent side of the crash test: what one child announced and
// acknowledged before it was killed, and what every earlier round left
// settled, checked against the rows found after reopening.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/crash/ack_lines.h"

namespace qv::test {

struct AnnouncedWrite {
    WriteKind kind = WriteKind::Plain;
    uint64_t session = 0;
    uint64_t sequence = 0;
    std::vector<int64_t> keys;
    bool acknowledged = false;
};

// The lines of one child, fed as they arrive.
class RoundLog {
public:
    // The first malformed line or stray acknowledgement among them, a fault
    // of its own; the lines after it are still taken.
    std::optional<std::string> feed(std::string_view bytes);

    bool ready() const { return ready_; }
    const std::optional<std::string>& child_failure() const { return child_failure_; }
    const std::vector<AnnouncedWrite>& writes() const { return writes_; }
    // The last write of the kind, acknowledged or not.
    const AnnouncedWrite* last_of_kind(WriteKind kind) const;

private:
    std::optional<std::string> take_line(std::string_view line);

    std::string partial_;
    bool ready_ = false;
    std::optional<std::string> child_failure_;
    std::vector<AnnouncedWrite> writes_;
};

struct ObservedRow {
    std::string value;
    int64_t copies = 0;
};

// Every key ever announced, settled as present or absent once a reopen
// showed which.
class Ledger {
public:
    // The faults of the rows found after a crash, given this round's writes.
    std::vector<std::string> check(const std::map<int64_t, ObservedRow>& rows,
                                   const std::vector<AnnouncedWrite>& writes) const;
    // Takes the round's outcome as the truth from now on.
    void settle(const std::map<int64_t, ObservedRow>& rows, const std::vector<AnnouncedWrite>& writes);
    void add_present(int64_t key) { settled_[key] = true; }

private:
    std::map<int64_t, bool> settled_;
};

}  // namespace qv::test
