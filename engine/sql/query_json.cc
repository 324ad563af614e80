/*
 * Renders a TextTable as JSON in two passes over one walk. The first pass only adds up the length
 * of every piece. The second copies the pieces into a buffer of exactly that length plus a NUL.
 * Both passes must produce identical pieces, so the walk depends on nothing but the table.
 */
#include "engine/sql/query_json.h"

#include <cstdlib>
#include <cstring>

#include "util/json_string.h"

namespace qv {
namespace {

// Writes the whole document through `write` (a callable taking a
// string_view), so the same walk can first measure and then fill.
template <class Write>
void walk_table(const TextTable& table, Write&& write) {
    // The writer write_json_string expects returns a Status. This one never fails, so put_text
    // drops the result.
    auto put = [&](std::string_view s) -> Status {
        write(s);
        return ok();
    };
    auto put_text = [&](const TextSpan& text) {
        (void)write_json_string(put, std::string_view(text.data, text.length));
    };
    write("{\"columns\":[");
    for (uint64_t i = 0; i < table.column_count; i++) {
        if (i > 0) write(",");
        put_text(table.column_names[i]);
    }
    write("],\"rows\":[");
    for (uint64_t r = 0; r < table.row_count; r++) {
        if (r > 0) write(",");
        write("[");
        const TextRow& row = table.rows[r];
        for (uint64_t c = 0; c < row.count; c++) {
            if (c > 0) write(",");
            // A cell with a null data pointer becomes JSON null; any other cell, even one of
            // length 0, becomes a string.
            if (row.cells[c].data == nullptr) {
                write("null");
            } else {
                put_text(row.cells[c]);
            }
        }
        write("]");
    }
    write("]}");
}

}  // namespace

StatusCode write_table_json(const TextTable& table, char** out) {
    *out = nullptr;
    size_t length = 0;
    walk_table(table, [&](std::string_view s) { length += s.size(); });
    // One extra byte for the terminating NUL.
    char* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return StatusCode::Failure;
    size_t at = 0;
    walk_table(table, [&](std::string_view s) {
        std::memcpy(text + at, s.data(), s.size());
        at += s.size();
    });
    text[at] = '\0';
    *out = text;
    return StatusCode::Ok;
}

}  // namespace qv
