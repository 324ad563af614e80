/*
 * Writes a simulated member's journal records into a real journal in a scratch folder, opens that
 * journal again as recovery does, and compares the result with the simulator's own replay of the
 * same member. reopen makes and closes the folder, check_in appends the records and reopens,
 * compare_windows checks the rebuilt acceptor window and compare_commits checks what the journal
 * iterator reads as commits. The two entry points differ only in whether the rebuilt acceptor
 * state is copied out. File system and journal errors are turned into text, so one string carries
 * every kind of failure and empty means agreement.
 */
#include "tests/consensus/journal_rule_check.h"

#include <map>

#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_recovery.h"
#include "tests/platform/temp_dir.h"

namespace qv::sim {

namespace {

// Both opens in check_in pass this same id, so the reopen finds the journal the first open
// created.
DatabaseId database_id() {
    DatabaseId id{};
    id[0] = 7;
    return id;
}

std::string at(uint64_t slot) { return " at slot " + std::to_string(slot); }

// Ballot and value are compared only for a part that is set, so leftover fields behind an unset
// accepted or decided flag never count as a difference.
bool same_entry(const WindowSlot& a, const WindowSlot& b) {
    if (a.slot != b.slot || a.accepted != b.accepted || a.decided != b.decided) return false;
    if (a.accepted && (a.accepted_ballot != b.accepted_ballot || !paxos_value_equal(a.accepted_value, b.accepted_value)))
        return false;
    return !a.decided || paxos_value_equal(a.decided_value, b.decided_value);
}

std::string compare_windows(const Member& m, const AcceptorState& journal) {
    auto expected = make_acceptor_state();
    std::string why;
    if (!replay_journal(m, *expected, why)) return "the simulator refuses the journal: " + why;
    // Past the stop sign ending the member's configuration, what it
    // accepted before it knew of it belongs to no configuration: recovery
    // may drop it.
    const uint64_t end = journal_ranges(m).back().through;
    // Positions are compared one to one, so recovery must put each slot at the same window
    // position as the replay.
    for (size_t p = 0; p < kWindowSlots; p++) {
        const WindowSlot& want = expected->window[p];
        const WindowSlot& got = journal.window[p];
        // A slot past the configuration's last slot that recovery left empty is allowed; any other
        // expected slot must match exactly.
        if (want.slot > end && got.slot == 0) continue;
        if (want.slot != 0 && !same_entry(want, got))
            return "recovery rebuilt another entry" + at(want.slot) + " (found slot " + std::to_string(got.slot) + ")";
        // What an earlier configuration left is harmless only at or below
        // the applied slot, where the core drops or keeps it as decided.
        if (want.slot == 0 && got.slot > m.applied)
            return "recovery kept an earlier configuration's entry" + at(got.slot);
    }
    return "";
}

// Every commit record is read from the start of the journal; repeats at one slot must agree, then
// the read and expected sets must match in both directions, so both a missing and an extra commit
// are reported.
Result<std::string> compare_commits(const Member& m, const JournalWriter& writer) {
    std::map<uint64_t, const PaxosValue*> expected;
    std::string why;
    if (!journal_commits(m, 1, UINT64_MAX, expected, why)) return "the simulator refuses the commits: " + why;
    std::map<uint64_t, PaxosValue> read;
    JournalIterator it(writer, 0);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> r, it.next());
        if (!r) break;
        if (r->kind != JournalRecordKind::commit) continue;
        // emplace keeps the first value read at a slot, and later records at that slot are only
        // compared with it.
        auto [found, fresh] = read.emplace(r->slot, r->value);
        if (!fresh && !paxos_value_equal(found->second, r->value)) return "two commits read" + at(r->slot);
    }
    for (const auto& [slot, value] : expected) {
        auto found = read.find(slot);
        if (found == read.end()) return "the reader passed over the commit" + at(slot);
        if (!paxos_value_equal(found->second, *value)) return "the reader yields another commit" + at(slot);
    }
    for (const auto& [slot, value] : read)
        if (!expected.count(slot)) return "the reader yields a commit that does not count" + at(slot);
    return std::string();
}

Result<std::string> check_in(platform::Fs& fs, platform::Dir dir, const Member& m, AcceptorState* recovered) {
    {
        QV_ASSIGN_OR_RETURN(OpenedJournal created, open_journal(fs, dir, database_id()));
        QV_TRY(created.writer->append(m.journal));
    }
    QV_ASSIGN_OR_RETURN(OpenedJournal opened, open_journal(fs, dir, database_id()));
    // The rebuilt state is copied before any comparison, so the caller gets it even when the check
    // reports a difference.
    if (recovered) *recovered = *opened.acceptor;
    std::string differs = compare_windows(m, *opened.acceptor);
    if (!differs.empty()) return differs;
    return compare_commits(m, *opened.writer);
}

std::string reopen(const Member& m, AcceptorState* recovered) {
    platform::Fs& fs = platform::posix_fs();
    test::TempDir scratch;
    auto dir = fs.open_dir_path(scratch.path(), false);
    if (!dir) return "scratch folder: " + std::string(error_name(dir.error()));
    Result<std::string> checked = check_in(fs, *dir, m, recovered);
    // The folder is closed on every path once check_in returns, whether it failed or not.
    fs.close(*dir);
    if (!checked) return "the journal failed: " + std::string(error_name(checked.error()));
    return *checked;
}

}  // namespace

// Empty string when recovery and its reader agree with the simulator, else the first difference
// found.
std::string check_journal_rule(const Member& m) { return reopen(m, nullptr); }

std::string reopen_checked(const Member& m, AcceptorState& recovered) { return reopen(m, &recovered); }

}  // namespace qv::sim
