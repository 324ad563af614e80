// A sender's pin taken in one go, for an engine that nothing else drives,
// and a look into a pinned image.
#pragma once

#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/transfer/transfer_pin.h"

namespace qv::test {

inline Result<TransferPin> pin_whole_image(Engine& e) {
    QV_ASSIGN_OR_RETURN(TransferPin pin, begin_transfer_pin(e));
    Status copied = copy_transfer_pin(*e.fs, pin);
    end_transfer_pin(e, pin);
    if (!copied) {
        release_transfer_pin(*e.fs, e.data_dir.root(), pin);
        return fail(copied.error());
    }
    return pin;
}

// What keeps a checked install waiting besides a running read: a write
// executing, or an image job, started once the install holds reads or
// before it is first tried.
struct InstallBusyCase {
    const char* name;
    bool read_first;  // the install already holds reads when it starts
    void (*busy)(Engine&, bool on);
};
inline void image_job_busy(Engine& e, bool on) { on ? begin_image_job(e) : end_image_job(e); }
inline void write_busy(Engine& e, bool on) { e.write_executing = on; }
inline constexpr InstallBusyCase kInstallBusyCases[] = {
    {"image job while reads are held", true, image_job_busy},
    {"write while reads are held", true, write_busy},
    {"image job before the install is tried", false, image_job_busy},
    {"write before the install is tried", false, write_busy},
};

inline std::string write_image_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
    return path;
}

// The first column of every row of `sql` in a database file of its own.
inline std::vector<std::string> rows_of_file(const std::string& path, const char* sql) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {"<cannot open>"};
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            rows.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

}  // namespace qv::test
