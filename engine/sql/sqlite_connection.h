// Every SQLite connection of the system is opened here, one way: read-write
// and create (or read-only, for the kept read connections), no SQLite mutex
// (one thread uses a connection at a time), extended result codes,
// sqlite-vec and the system's SQL functions registered, and the requested
// memory-map size applied.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>

#include "util/result.h"

namespace qv {

struct SqliteConnectionCloser {
    void operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;

// Larger maps are refused before anything is opened.
inline constexpr uint64_t kMaxMmapSize = uint64_t{1} << 30;

struct OpenedConnection {
    SqliteConnection connection;
    int64_t mmap_size;  // what "pragma mmap_size" read back
};

enum class ConnectionAccess : uint8_t { read_write, read_only };

// SqliteMisuse for an mmap size above kMaxMmapSize; SqliteError when the file
// cannot be opened or a registration fails; the mapped error of the mmap
// pragma otherwise.
Result<OpenedConnection> open_sqlite_connection(const char* path, uint64_t mmap_size,
                                                ConnectionAccess access = ConnectionAccess::read_write);

// Runs every statement of `sql` (no rows kept) and maps the result code.
Status exec_sql(sqlite3* connection, const char* sql);

// "pragma page_size"; SqliteError when it yields no row.
Result<uint32_t> read_page_size(sqlite3* connection);

// The rowid of a row that statements run between construction and
// inserted() inserted, or 0. The connection's last insert rowid is cleared
// meanwhile, so an insert whose rowid equals the previous one still counts;
// when nothing was inserted the previous value is put back.
class InsertedRowid {
public:
    explicit InsertedRowid(sqlite3* connection)
        : connection_(connection), before_(sqlite3_last_insert_rowid(connection)) {
        sqlite3_set_last_insert_rowid(connection, 0);
    }
    int64_t inserted() {
        const int64_t after = sqlite3_last_insert_rowid(connection_);
        if (after == 0) sqlite3_set_last_insert_rowid(connection_, before_);
        return after;
    }

private:
    sqlite3* connection_;
    int64_t before_;
};

}  // namespace qv
