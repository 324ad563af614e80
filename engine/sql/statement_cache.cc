/*
 * Keeps prepared statements in a small vector that is scanned linearly. find and keep stamp each
 * entry from a shared use counter, so the lowest stamp marks the least recently used entry when
 * one must be evicted. StatementRun holds either a borrowed cached statement, which is reset and
 * unbound when the run ends, or an owned one, which is finalized. A move hands over both handles
 * and nulls the source, so only one run ends a given statement.
 */
#include "engine/sql/statement_cache.h"

#include <algorithm>
#include <new>

namespace qv {

sqlite3_stmt* StatementCache::find(std::string_view sql, uint32_t key) {
    for (Entry& e : entries_) {
        if (e.key == key && e.sql == sql) {
            e.last_use = ++uses_;
            return e.statement.get();
        }
    }
    return nullptr;
}

sqlite3_stmt* StatementCache::keep(std::string_view sql, uint32_t key, SqliteStatement& statement) {
    sqlite3_stmt* raw = statement.get();
    // Text that is too long is not kept; the statement stays in `statement`, and the caller
    // finalizes it later.
    if (sql.size() > kMaxKeptText) return raw;
    try {
        // Evicting the oldest entry finalizes its statement, which is why a borrowed run must end
        // before the next lookup.
        if (entries_.size() >= kCapacity) {
            auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                           [](const Entry& a, const Entry& b) { return a.last_use < b.last_use; });
            entries_.erase(oldest);
        }
        // The entry is pushed with a null statement, and the statement is moved in only after
        // every allocation has succeeded, so on bad_alloc the caller still owns it.
        entries_.push_back(Entry{std::string(sql), key, ++uses_, nullptr});
    } catch (const std::bad_alloc&) {
        return raw;
    }
    entries_.back().statement = std::move(statement);
    return raw;
}

void StatementCache::clear() { entries_.clear(); }

StatementRun::StatementRun(StatementRun&& other) noexcept
    : borrowed_(other.borrowed_), owned_(std::move(other.owned_)) {
    other.borrowed_ = nullptr;
}

StatementRun& StatementRun::operator=(StatementRun&& other) noexcept {
    if (this != &other) {
        // The current run ends before it takes the other's handles, so a borrowed statement is
        // reset rather than left mid-step.
        end();
        borrowed_ = other.borrowed_;
        owned_ = std::move(other.owned_);
        other.borrowed_ = nullptr;
    }
    return *this;
}

StatementRun StatementRun::borrowed(sqlite3_stmt* statement) {
    StatementRun run;
    run.borrowed_ = statement;
    return run;
}

StatementRun StatementRun::owned(SqliteStatement statement) {
    StatementRun run;
    run.owned_ = std::move(statement);
    return run;
}

void StatementRun::end() {
    if (borrowed_ != nullptr) {
        sqlite3_reset(borrowed_);
        sqlite3_clear_bindings(borrowed_);
        borrowed_ = nullptr;
    }
    owned_.reset();
}

}  // namespace qv
