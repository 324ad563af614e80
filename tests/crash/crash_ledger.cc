/*
 * Checks a crash round against what the child process said it did. RoundLog takes the child's
 * bytes as they arrive, splits them into lines and turns them into a list of announced writes,
 * each marked acknowledged or not. Ledger remembers, across rounds, whether each key turned out
 * present or absent. After a reopen, check compares the rows found with that memory and with this
 * round's writes. settle then records the round's outcome, so check has to run before settle.
 */
#include "tests/crash/crash_ledger.h"

#include <set>

#include "tests/crash/crash_rows.h"

namespace qv::test {

// Any bytes after the last newline stay in partial_ and are joined with the next feed. For
// example, "A p 0 0 2" followed by "2\n" makes one line with key 22. Only the first fault is
// returned, but every complete line is still taken.
std::optional<std::string> RoundLog::feed(std::string_view bytes) {
    partial_ += bytes;
    std::optional<std::string> first_fault;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        auto fault = take_line(std::string_view(partial_).substr(start, end - start));
        if (fault && !first_fault) first_fault = fault;
    }
    // Drops the consumed lines and keeps only the unfinished tail.
    partial_.erase(0, start);
    return first_fault;
}

// 'S' lines change nothing, since each 'A' line carries its own session. A later 'E' replaces an
// earlier child failure.
std::optional<std::string> RoundLog::take_line(std::string_view line) {
    std::optional<AckLine> decoded = decode_ack_line(line);
    if (!decoded) return "malformed line from the child: " + std::string(line);
    switch (decoded->tag) {
        case 'R': ready_ = true; break;
        case 'S': break;
        case 'E': child_failure_ = decoded->text; break;
        case 'K':
            // A 'K' belongs to the most recent write. If there is no write yet, or that write is
            // already acknowledged, it is reported and nothing is marked.
            if (writes_.empty() || writes_.back().acknowledged) return std::string("acknowledgement of nothing");
            writes_.back().acknowledged = true;
            break;
        case 'A':
            writes_.push_back({decoded->kind, decoded->session, decoded->sequence, decoded->keys, false});
            break;
    }
    return std::nullopt;
}

// Searches from the back, so the latest write of that kind wins.
const AnnouncedWrite* RoundLog::last_of_kind(WriteKind kind) const {
    for (auto it = writes_.rbegin(); it != writes_.rend(); ++it) {
        if (it->kind == kind) return &*it;
    }
    return nullptr;
}

std::vector<std::string> Ledger::check(const std::map<int64_t, ObservedRow>& rows,
                                       const std::vector<AnnouncedWrite>& writes) const {
    std::vector<std::string> faults;
    std::set<int64_t> announced;
    for (const AnnouncedWrite& w : writes) announced.insert(w.keys.begin(), w.keys.end());

    for (const auto& [key, row] : rows) {
        std::string name = "key " + std::to_string(key);
        auto settled = settled_.find(key);
        // A settled key is allowed only if it was settled as present. That holds even when this
        // round announced it again. An unsettled key is allowed only if this round announced it.
        if (settled != settled_.end() ? !settled->second : !announced.contains(key))
            faults.push_back(name + " is present but was never written");
        if (row.copies != 1) faults.push_back(name + " is present " + std::to_string(row.copies) + " times");
        if (row.value != row_value(key)) faults.push_back(name + " has a wrong value");
    }
    for (const auto& [key, present] : settled_) {
        if (present && !rows.contains(key)) faults.push_back("key " + std::to_string(key) + " was lost");
    }
    // An acknowledged write must have all of its rows. An unacknowledged write may have all or
    // none, but not part. For example, unacknowledged keys {20, 21} with only 21 found gives "1 of
    // 2 rows".
    for (const AnnouncedWrite& w : writes) {
        size_t found = 0;
        for (int64_t k : w.keys) found += rows.contains(k) ? 1 : 0;
        // keys.front() relies on every write having at least one key, which decode_ack_line
        // enforces for 'A' lines.
        std::string name = std::string("write '") + char(w.kind) + "' of key " + std::to_string(w.keys.front());
        if (w.acknowledged && found != w.keys.size())
            faults.push_back(name + " was acknowledged but " + std::to_string(w.keys.size() - found) +
                             " of its rows are missing");
        if (!w.acknowledged && found != 0 && found != w.keys.size())
            faults.push_back(name + " is partly present: " + std::to_string(found) + " of " +
                             std::to_string(w.keys.size()) + " rows");
    }
    return faults;
}

// Each key of the round is set to whether it was found. Keys from earlier rounds that are not in
// writes keep their old entry.
void Ledger::settle(const std::map<int64_t, ObservedRow>& rows, const std::vector<AnnouncedWrite>& writes) {
    for (const AnnouncedWrite& w : writes) {
        for (int64_t k : w.keys) settled_[k] = rows.contains(k);
    }
}

}  // namespace qv::test
