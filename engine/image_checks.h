// The image checks of engine open: the reserved tables, the batch id of the
// last applied write, the search feature level, and the sqlite-vec version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// The write connection, or a temporary connection on current.db (without
// the authorizer) that closes with this record.
struct ImageConnection {
    SqliteConnection temporary;
    sqlite3* connection = nullptr;
};

// None when current.db does not exist. WriteInFlight while an image job owns
// it (SqlState::image_usable).
Result<std::optional<ImageConnection>> connect_image(Engine& engine);

// "select 1 from sqlite_master where name = '__qavel_meta'" on the write
// connection, or on a temporary one; no current.db counts as absent.
Result<bool> meta_table_exists(Engine& engine);

// When the image has no meta table, creates the reserved tables and their
// first rows as one replicated write (no session, no capture guard).
Result<WriteOutcome> create_meta_schema(Engine& engine);

// With a write applied, the image's "batch_id" row must name it: otherwise
// StateMismatch. NoDatabaseImage without current.db.
Status check_image_batch_id(Engine& engine);

// SearchFeatureTooNew (with the engine's message set) for an image of a
// newer search feature level than this binary.
Status check_search_feature_version(Engine& engine);

// The "search_feature_version" meta row read on `connection`, whose
// authorizer's guard is clear, keeping its statements in `cache` (may be
// null): 0 without the meta table or the row, MetaMissing when the row holds
// anything but a whole number.
Result<int64_t> read_search_feature_level(sqlite3* connection, StatementCache* cache);

// The level as the last applied write left it, when it was read after that
// write (at open, in a read's snapshot, or on the leader's write connection
// as its own write committed); none otherwise. Touches no SQLite.
std::optional<int64_t> known_search_feature_level(Engine& engine);

// `connection` holds a snapshot fixed under the lock that serializes the
// engine, which is still held, and its guard is clear: reads the level there
// when it is not known for the last applied write. Opens nothing.
void note_search_feature_level(Engine& engine, sqlite3* connection, StatementCache* cache);

// The sqlite-vec version text, cut to 32 bytes; left empty on any failure.
void read_vec_version(Engine& engine);

// The meta row `key` as text; none when the row is absent. Uses the write
// connection, or a temporary one on current.db (NoDatabaseImage without it).
Result<std::optional<std::string>> read_meta_text(Engine& engine, std::string_view key);

// The meta row `key` as a decimal integer; none when the row is absent,
// MetaMissing when it holds anything but a whole number.
Result<std::optional<int64_t>> read_meta_integer(Engine& engine, std::string_view key);

}  // namespace qv
