/*
 * Reads and checks the bookkeeping kept inside the SQLite image, current.db. connect_image opens
 * the image, either through the engine's write connection or through a temporary connection. The
 * other functions use it to create the meta schema when it is missing, read meta rows as text or
 * as integers, and compare the image's batch id and search-feature level with the engine's applied
 * state. Search-feature levels are cached in e.sql, tagged with the batch id of the last applied
 * write. read_vec_version asks a separate in-memory connection for the vector extension's version.
 */
#include "engine/image_checks.h"

#include <charconv>
#include <cstring>

#include "engine/sql/sqlite_statement.h"
#include "engine/sql/write_path.h"
#include "engine/store/data_dir.h"
#include "engine/store/database_id.h"
#include "util/hex.h"

namespace qv {

namespace {

// check_search_feature_version refuses an image whose level is above this. A missing meta table or
// a missing row counts as level 0.
constexpr int64_t kSupportedSearchFeatureVersion = 1;
// Longest vec_version text kept. A longer result is cut to this many bytes.
constexpr size_t kMaxVecVersion = 32;
constexpr const char* kSearchFeatureTooNew = "image search-feature version is newer than this binary";

// Creates the meta key/value table and the sessions table, and seeds five meta rows. The database
// id is spliced in as text. The seeded search_feature_version of 1 equals
// kSupportedSearchFeatureVersion.
std::string meta_schema_script(const DatabaseId& database_id) {
    return "create table main.__qavel_meta(key text primary key, value) without rowid;\n"
           "create table main.__qavel_sessions(\n"
           "  id integer primary key,\n"
           "  next_sequence integer not null,\n"
           "  last_sequence integer,\n"
           "  last_changes integer,\n"
           "  last_activity_slot integer not null default 0);\n"
           "insert into main.__qavel_meta(key, value) values\n"
           "  ('schema_version', '1'),\n"
           "  ('search_feature_version', '1'),\n"
           "  ('database_id', '" +
           database_id_text(database_id) +
           "'),\n"
           "  ('session_counter', '0'),\n"
           "  ('write_seq', '0');\n";
}

// Unlike the query in meta_table_exists, this one also requires type 'table'.
constexpr const char* kMetaTablePresent =
    "select 1 from main.sqlite_master where type = 'table' and name = '__qavel_meta'";
constexpr const char* kSearchFeatureRow = "select value from main.__qavel_meta where key = 'search_feature_version'";

// from_chars must consume the whole text. "12" gives 12, while "12a", "", "+3" and anything beyond
// int64 give MetaMissing.
Result<int64_t> parse_meta_integer(std::string_view text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return fail(Error::MetaMissing);
    return value;
}

// The first column of the statement's first row as text; none without a row.
Result<std::optional<std::string>> step_text(sqlite3_stmt* statement) {
    int rc = sqlite3_step(statement);
    QV_TRY(sqlite_result(rc));
    // Errors have already returned through sqlite_result, so a step without a row gives an empty
    // optional.
    if (rc != SQLITE_ROW) return std::optional<std::string>();
    const unsigned char* text = sqlite3_column_text(statement, 0);
    int n = sqlite3_column_bytes(statement, 0);
    // A NULL value becomes an empty string, not a missing row. This keeps a NULL value apart from
    // a missing key.
    if (text == nullptr) return std::optional<std::string>(std::string());
    return std::optional<std::string>(std::string(reinterpret_cast<const char*>(text), size_t(n)));
}

Result<StatementRun> kept_statement(sqlite3* connection, StatementCache* cache, const char* text) {
    return cached_statement(cache, text, 0, [&] { return prepare_statement(connection, text); });
}

}  // namespace

// The write connection is used when the engine has one. Otherwise a missing current.db yields an
// empty optional rather than an error. An existing file gets a temporary connection, and the mmap
// size that open settled on is recorded.
Result<std::optional<ImageConnection>> connect_image(Engine& e) {
    ImageConnection c;
    QV_ASSIGN_OR_RETURN(c.connection, e.sql.write_connection());
    if (c.connection != nullptr) return std::optional<ImageConnection>(std::move(c));
    auto info = e.fs->stat_at(e.data_dir.root(), data_dir_name::kCurrentDb);
    if (!info) {
        if (info.error() == Error::FileNotFound) return std::optional<ImageConnection>();
        return fail(info.error());
    }
    QV_ASSIGN_OR_RETURN(OpenedConnection opened, e.sql.open_image_connection(e.sql.mmap_size));
    e.sql.effective_mmap_size = opened.mmap_size;
    c.temporary = std::move(opened.connection);
    // connection points into temporary, so the ImageConnection must stay alive while connection is
    // in use.
    c.connection = c.temporary.get();
    return std::optional<ImageConnection>(std::move(c));
}

Result<bool> meta_table_exists(Engine& e) {
    auto image = connect_image(e);
    if (!image) {
        // An image that cannot be opened has no table to find.
        if (image.error() == Error::SqliteError) return false;
        return fail(image.error());
    }
    // Without current.db there is no table either.
    if (!*image) return false;
    QV_ASSIGN_OR_RETURN(SqliteStatement statement,
                        prepare_statement((*image)->connection,
                                          "select 1 from main.sqlite_master where name = '__qavel_meta'"));
    int rc = sqlite3_step(statement.get());
    QV_TRY(sqlite_result(rc));
    return rc == SQLITE_ROW;
}

// Nothing is written while the table exists, and an empty outcome is returned. Otherwise the
// script goes through execute_write like any other write.
Result<WriteOutcome> create_meta_schema(Engine& e) {
    QV_ASSIGN_OR_RETURN(bool present, meta_table_exists(e));
    if (present) return WriteOutcome{};
    std::string script = meta_schema_script(e.database_id);
    return execute_write(e, false, WriteRequest::of_script(script.c_str()), SessionKey{}, nullptr);
}

Result<std::optional<std::string>> read_meta_text(Engine& e, std::string_view key) {
    QV_ASSIGN_OR_RETURN(std::optional<ImageConnection> image, connect_image(e));
    // Unlike in meta_table_exists, a missing image is an error here.
    if (!image) return fail(Error::NoDatabaseImage);
    QV_ASSIGN_OR_RETURN(SqliteStatement statement,
                        prepare_statement(image->connection, "select value from main.__qavel_meta where key = ?1"));
    // SQLITE_TRANSIENT makes SQLite copy the key, because the string_view's bytes are only
    // borrowed.
    QV_TRY(sqlite_result(sqlite3_bind_text(statement.get(), 1, key.data(), int(key.size()), SQLITE_TRANSIENT)));
    return step_text(statement.get());
}

Result<std::optional<int64_t>> read_meta_integer(Engine& e, std::string_view key) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> text, read_meta_text(e, key));
    // A missing key stays empty. A present but non-numeric value fails with MetaMissing.
    if (!text) return std::optional<int64_t>();
    QV_ASSIGN_OR_RETURN(int64_t value, parse_meta_integer(*text));
    return std::optional<int64_t>(value);
}

// Uses the caller's connection and statement cache, not connect_image. Without a meta table the
// level is 0 and the row is never looked up.
Result<int64_t> read_search_feature_level(sqlite3* connection, StatementCache* cache) {
    std::optional<std::string> row;
    {
        QV_ASSIGN_OR_RETURN(StatementRun present, kept_statement(connection, cache, kMetaTablePresent));
        QV_ASSIGN_OR_RETURN(row, step_text(present.get()));
    }
    if (!row) return int64_t{0};
    QV_ASSIGN_OR_RETURN(StatementRun value, kept_statement(connection, cache, kSearchFeatureRow));
    QV_ASSIGN_OR_RETURN(row, step_text(value.get()));
    // A missing row is an image from before search features had levels.
    if (!row) return int64_t{0};
    return parse_meta_integer(*row);
}

// A level is known only when it was recorded for the last applied write's batch id. For example,
// with search_feature after batch A, a proposal after B, and B applied last, the proposal replaces
// search_feature and B's version is returned.
std::optional<int64_t> known_search_feature_level(Engine& e) {
    SqlState& sql = e.sql;
    const BatchId& last_write = e.applied.last_write_batch_id;
    // The leader's own write is applied now: the level it left is the image's.
    if (!(sql.search_feature.present && sql.search_feature.after_write == last_write) &&
        sql.search_feature_proposed.present && sql.search_feature_proposed.after_write == last_write)
        sql.search_feature = sql.search_feature_proposed;
    if (sql.search_feature.present && sql.search_feature.after_write == last_write) return sql.search_feature.version;
    return std::nullopt;
}

void note_search_feature_level(Engine& e, sqlite3* connection, StatementCache* cache) {
    if (known_search_feature_level(e)) return;
    // Left unknown on a failure: status keeps the level it knew before.
    if (Result<int64_t> level = read_search_feature_level(connection, cache); level)
        e.sql.search_feature = {e.applied.last_write_batch_id, *level, true};
}

// With no write applied (slot 0) there is nothing to compare. Otherwise the image's batch_id row
// must equal the hex of the last applied batch id, and a missing row counts as a mismatch.
Status check_image_batch_id(Engine& e) {
    if (e.applied.last_write_slot == 0) return ok();
    QV_ASSIGN_OR_RETURN(std::optional<std::string> row, read_meta_text(e, "batch_id"));
    if (!row || *row != hex_bytes_in_order(e.applied.last_write_batch_id)) return fail(Error::StateMismatch);
    return ok();
}

Status check_search_feature_version(Engine& e) {
    QV_ASSIGN_OR_RETURN(bool present, meta_table_exists(e));
    int64_t version = 0;
    if (present) {
        // A missing row is an image from before search features had levels.
        QV_ASSIGN_OR_RETURN(std::optional<int64_t> row, read_meta_integer(e, "search_feature_version"));
        version = row.value_or(0);
    }
    // The level is recorded even when it is too new, so known_search_feature_level still reports
    // it.
    e.sql.search_feature = {e.applied.last_write_batch_id, version, true};
    if (version > kSupportedSearchFeatureVersion) {
        std::strncpy(e.message, kSearchFeatureTooNew, sizeof e.message - 1);
        return fail(Error::SearchFeatureTooNew);
    }
    return ok();
}

// vec_version is cleared first, so a failing open, prepare or step leaves it empty.
void read_vec_version(Engine& e) {
    e.vec_version.clear();
    auto opened = open_sqlite_connection(":memory:", 0);
    if (!opened) return;
    auto statement = prepare_statement(opened->connection.get(), "select vec_version()");
    if (!statement || sqlite3_step(statement->get()) != SQLITE_ROW) return;
    const unsigned char* text = sqlite3_column_text(statement->get(), 0);
    if (text == nullptr) return;
    size_t n = size_t(sqlite3_column_bytes(statement->get(), 0));
    e.vec_version.assign(reinterpret_cast<const char*>(text), std::min(n, kMaxVecVersion));
}

}  // namespace qv
