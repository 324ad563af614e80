// Prepared statements kept on one connection so that a text run again is
// bound and stepped rather than compiled again. The key is the SQL text and
// the bits that were in force when it was prepared (the capture guard, the
// plan-stability setting): SQLite's authorizer decides at prepare time, so a
// statement prepared under one guard must never run under another. SQLite
// compiles a kept statement again by itself when the schema changed.
//
// A borrowed statement's run ends before the next statement is taken from
// the same cache, which may finalize it to make room.
//
// Bounded: at most kCapacity statements of at most kMaxKeptText bytes each;
// the least recently used one goes first.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/sqlite_statement.h"
#include "util/result.h"

namespace qv {

class StatementCache {
public:
    static constexpr size_t kCapacity = 64;
    static constexpr size_t kMaxKeptText = 16384;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The statement kept for (sql, key), or null.
    sqlite3_stmt* find(std::string_view sql, uint32_t key);
    // Keeps the statement under (sql, key) unless the text is too long to
    // keep or memory runs out: then it stays with the caller. Returns the
    // statement either way.
    sqlite3_stmt* keep(std::string_view sql, uint32_t key, SqliteStatement& statement);
    // Finalizes every kept statement; needed before the connection closes.
    void clear();
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string sql;
        uint32_t key = 0;
        uint64_t last_use = 0;
        SqliteStatement statement;
    };
    std::vector<Entry> entries_;
    uint64_t uses_ = 0;
};

// A statement for one run: borrowed from a cache (reset, with its bindings
// cleared, when the run ends, since the bound bytes belong to the caller) or
// owned (finalized).
class StatementRun {
public:
    StatementRun() = default;
    StatementRun(const StatementRun&) = delete;
    StatementRun& operator=(const StatementRun&) = delete;
    StatementRun(StatementRun&& other) noexcept;
    StatementRun& operator=(StatementRun&& other) noexcept;
    ~StatementRun() { end(); }

    static StatementRun borrowed(sqlite3_stmt* statement);
    static StatementRun owned(SqliteStatement statement);

    sqlite3_stmt* get() const { return borrowed_ != nullptr ? borrowed_ : owned_.get(); }
    explicit operator bool() const { return get() != nullptr; }
    // Resets and unbinds a borrowed statement, finalizes an owned one.
    void end();

private:
    sqlite3_stmt* borrowed_ = nullptr;
    SqliteStatement owned_;
};

// The statement for `sql` under `key`: the kept one, or one prepared by
// `prepare` and then kept. `cache` may be null (nothing is kept).
template <class Prepare>
Result<StatementRun> cached_statement(StatementCache* cache, std::string_view sql, uint32_t key, Prepare&& prepare) {
    if (cache != nullptr) {
        if (sqlite3_stmt* kept = cache->find(sql, key)) return StatementRun::borrowed(kept);
    }
    Result<SqliteStatement> prepared = prepare();
    if (!prepared) return fail(prepared.error());
    if (cache == nullptr) return StatementRun::owned(std::move(*prepared));
    sqlite3_stmt* statement = cache->keep(sql, key, *prepared);
    if (*prepared) return StatementRun::owned(std::move(*prepared));
    return StatementRun::borrowed(statement);
}

}  // namespace qv
