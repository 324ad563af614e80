/*
 * Reads a rows answer whose cells are typed-v1 objects into a ValueTable. The answer's top-level
 * members go through read_answer_members into temporary vectors, and each cell is decoded by
 * CellReader as it is met. Text and blob bytes are copied into the table's arena right away. Only
 * after "ok", "columns" and "rows" are all checked are the names and rows copied into arena
 * arrays. A failing cell reports OutOfMemory or InvalidResponse through a captured error code,
 * because the member callback's own error is replaced.
 */
#include "client/remote/typed_answer.h"

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "util/base64.h"
#include "util/json_number.h"

namespace qv {
namespace {

// One member of a cell object, kept as it came so that the tag can decide
// which members it needs, whatever their order.
struct CellMember {
    JsonKind kind;
    std::string text;  // a number's text or a string's bytes
};

// Numbers keep their raw text so the tag can later choose integer or double conversion; a member
// of any other kind is skipped but still recorded with its kind, so a later kind check refuses it.
Result<CellMember> read_cell_member(JsonReader& reader) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    CellMember member{.kind = kind, .text = {}};
    if (kind == JsonKind::Number) {
        QV_ASSIGN_OR_RETURN(std::string_view number, reader.read_number());
        member.text = number;
    } else if (kind == JsonKind::String) {
        QV_TRY(reader.read_string(member.text));
    } else {
        QV_TRY(reader.skip_value());
    }
    return member;
}

// Needs exactly 16 hex digits, either case, most significant first: "3ff0000000000000" gives the
// bits of 1.0.
std::optional<uint64_t> parse_bits(std::string_view hex) {
    if (hex.size() != 16) return std::nullopt;
    uint64_t bits = 0;
    for (char c : hex) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        bits = bits << 4 | uint64_t(digit);
    }
    return bits;
}

// Decodes one cell, null or a tagged object, copying its bytes into the arena it holds.
class CellReader {
public:
    explicit CellReader(Arena& arena) : arena_(arena) {}

    Result<TypedValue> read(JsonReader& reader) {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (kind == JsonKind::Null) {
            QV_TRY(reader.read_null());
            return TypedValue::null();
        }
        if (kind != JsonKind::Object) return fail(Error::InvalidResponse);
        // Members can arrive in any order, so all five are gathered first; a repeated name
        // overwrites the earlier value.
        std::optional<CellMember> t, i, r, x, v;
        QV_TRY(reader.begin_object());
        std::string name;
        for (;;) {
            QV_ASSIGN_OR_RETURN(bool more, reader.next_member(name));
            if (!more) break;
            std::optional<CellMember>* slot = name == "t" ? &t : name == "i" ? &i : name == "r" ? &r
                                            : name == "x" ? &x : name == "v" ? &v : nullptr;
            if (slot == nullptr) {
                QV_TRY(reader.skip_value());
                continue;
            }
            QV_ASSIGN_OR_RETURN(*slot, read_cell_member(reader));
        }
        // The tag must be a one-byte string. Unknown members are skipped, and members the tag does
        // not use are ignored.
        if (!t || t->kind != JsonKind::String || t->text.size() != 1) return fail(Error::InvalidResponse);
        switch (t->text[0]) {
            case 'i': {
                if (!i || i->kind != JsonKind::Number) return fail(Error::InvalidResponse);
                Result<int64_t> value = json_number_to_i64(i->text);
                if (!value) return fail(Error::InvalidResponse);
                return TypedValue::of_integer(*value);
            }
            case 'r': {
                // A decimal "r" wins over the bit-exact "x" when both are present; "x" can carry
                // doubles exactly, for example {"t":"r","x":"3ff0000000000000"} is 1.0.
                if (r) {
                    if (r->kind != JsonKind::Number) return fail(Error::InvalidResponse);
                    Result<double> value = json_number_to_f64(r->text);
                    if (!value) return fail(Error::InvalidResponse);
                    return TypedValue::of_real(*value);
                }
                if (!x || x->kind != JsonKind::String) return fail(Error::InvalidResponse);
                std::optional<uint64_t> bits = parse_bits(x->text);
                if (!bits) return fail(Error::InvalidResponse);
                return TypedValue::of_real(std::bit_cast<double>(*bits));
            }
            case 't': {
                if (!v || v->kind != JsonKind::String) return fail(Error::InvalidResponse);
                // Text is copied as decoded from the JSON string, with no check that it is valid
                // UTF-8.
                QV_ASSIGN_OR_RETURN(const uint8_t* bytes, copy(v->text));
                return TypedValue::of_text(bytes, v->text.size());
            }
            case 'b': {
                if (!v || v->kind != JsonKind::String) return fail(Error::InvalidResponse);
                std::optional<std::vector<uint8_t>> decoded = base64_decode(v->text);
                if (!decoded) return fail(Error::InvalidResponse);
                std::string_view raw(reinterpret_cast<const char*>(decoded->data()), decoded->size());
                QV_ASSIGN_OR_RETURN(const uint8_t* bytes, copy(raw));
                return TypedValue::of_blob(bytes, decoded->size());
            }
            default: return fail(Error::InvalidResponse);
        }
    }

    // Empty input returns kEmptyBytes without touching the arena, so a zero-length value never
    // depends on the arena; only a null from the arena counts as OutOfMemory.
    Result<const uint8_t*> copy(std::string_view bytes) {
        if (bytes.empty()) return kEmptyBytes;
        char* p = arena_.copy(bytes, false);
        if (p == nullptr) return fail(Error::OutOfMemory);
        return reinterpret_cast<const uint8_t*>(p);
    }

private:
    Arena& arena_;
};

}  // namespace

// All temporaries live in this function, while cell bytes already sit in table.arena, so a failure
// after some cells were read simply drops the table.
Result<ValueTable> parse_typed_query_answer(std::string_view text, ServerError& kept) {
    ValueTable table;
    CellReader cells(table.arena);
    std::optional<bool> ok_true;
    std::optional<std::string> error, message;
    std::optional<std::vector<std::string>> columns;
    std::optional<std::vector<std::vector<TypedValue>>> rows;
    // The default for every read failure except a failing cell, which sets it at the point of
    // failure.
    Error failure = Error::InvalidResponse;

    Status read = read_answer_members(text, [&](const std::string& name, JsonReader& reader) -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (name == "ok") {
            // Set to false before the kind is known: a non-bool "ok" falls through to skip_value
            // and is later handled as a rejection, which then needs an "error" string.
            ok_true = false;
            if (kind == JsonKind::Bool) {
                QV_ASSIGN_OR_RETURN(bool value, reader.read_bool());
                ok_true = value;
                return ok();
            }
        } else if ((name == "error" || name == "message") && kind == JsonKind::String) {
            std::string value;
            QV_TRY(reader.read_string(value));
            (name == "error" ? error : message) = std::move(value);
            return ok();
        } else if (name == "columns" && kind == JsonKind::Array) {
            // A repeated "columns" or "rows" member replaces the earlier one through emplace.
            columns.emplace();
            QV_TRY(reader.begin_array());
            for (;;) {
                QV_ASSIGN_OR_RETURN(bool more, reader.next_element());
                if (!more) break;
                std::string column;
                // A non-string column makes read_string fail, which surfaces as InvalidResponse.
                QV_TRY(reader.read_string(column));
                columns->push_back(std::move(column));
            }
            return ok();
        } else if (name == "rows" && kind == JsonKind::Array) {
            rows.emplace();
            QV_TRY(reader.begin_array());
            for (;;) {
                QV_ASSIGN_OR_RETURN(bool more, reader.next_element());
                if (!more) break;
                std::vector<TypedValue>& row = rows->emplace_back();
                QV_TRY(reader.begin_array());
                for (;;) {
                    QV_ASSIGN_OR_RETURN(bool more_cells, reader.next_element());
                    if (!more_cells) break;
                    Result<TypedValue> cell = cells.read(reader);
                    if (!cell) {
                        // Only OutOfMemory is kept distinct; every other cell error becomes
                        // InvalidResponse.
                        failure = cell.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::InvalidResponse;
                        return fail(cell.error());
                    }
                    row.push_back(*cell);
                }
            }
            return ok();
        } else if (name == "columns" || name == "rows") {
            return fail(Error::InvalidResponse);
        }
        return reader.skip_value();
    });
    if (!read) return fail(failure);
    if (!ok_true) return fail(Error::InvalidResponse);
    // A rejection is reported even when "columns" and "rows" are missing, and "message" may be
    // absent.
    if (!*ok_true) {
        if (!error) return fail(Error::InvalidResponse);
        kept = make_server_error(*error, message);
        return fail(Error::ServerRejected);
    }
    if (!columns || !rows) return fail(Error::InvalidResponse);
    // With zero columns only empty rows pass; zero rows always pass.
    for (const auto& row : *rows) {
        if (row.size() != columns->size()) return fail(Error::InvalidResponse);
    }

    table.column_count = columns->size();
    table.column_names = table.arena.allocate_array<TextSpan>(columns->size());
    table.row_count = rows->size();
    table.rows = table.arena.allocate_array<ValueRow>(rows->size());
    // One check covers both arrays, so a failed allocation is only reported after both were tried.
    if (table.column_names == nullptr || table.rows == nullptr) return fail(Error::OutOfMemory);
    for (size_t c = 0; c < columns->size(); c++) {
        const std::string& column = (*columns)[c];
        char* copy = table.arena.copy(column, false);
        if (copy == nullptr) return fail(Error::OutOfMemory);
        table.column_names[c] = TextSpan{copy, column.size()};
    }
    for (size_t r = 0; r < rows->size(); r++) {
        const auto& row = (*rows)[r];
        TypedValue* stored = table.arena.allocate_array<TypedValue>(row.size());
        if (stored == nullptr) return fail(Error::OutOfMemory);
        // TypedValue cells are copied shallowly: their byte pointers already point into the same
        // arena.
        std::copy(row.begin(), row.end(), stored);
        table.rows[r] = ValueRow{stored, row.size()};
    }
    return table;
}

}  // namespace qv
