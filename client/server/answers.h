// The answer shapes that many ops share. Answers are appended text with keys
// in a fixed order; codes are written as they are, every free text through
// write_json_string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/server/answer_writer.h"
#include "client/server/error_codes.h"
#include "engine/sql/last_sql_error.h"
#include "util/result.h"

namespace qv {

// The leader that a not-leader answer names.
struct LeaderAddress {
    uint32_t id = 0;
    std::string host;
    uint16_t port = 0;
};

// {"ok":false,"error":"<code>","message":<message>}. The string form of the
// code is for codes of other tables (voter replacement) and must come from a
// closed set.
Status write_error_answer(AnswerWriter& writer, ClientErrorCode code, std::string_view message);
Status write_error_answer(AnswerWriter& writer, std::string_view code, std::string_view message);

// {"ok":false,"error":"not_leader","leader":{"id":N,"host":H,"port":P}} or
// "leader":null; no "message".
Status write_not_leader_answer(AnswerWriter& writer, const std::optional<LeaderAddress>& leader);

// {"ok":false,"error":"timeout","queued":true,"message":"write queue wait expired before execution"}
Status write_queued_timeout_answer(AnswerWriter& writer);

// {"ok":false,"error":"internal","message":"<the error's name>"}
Status write_internal_answer(AnswerWriter& writer, Error error);

// {"ok":false,"error":"<code>","message":"backup unavailable"}; the code is a
// client error code or an error's name.
Status write_backup_error_answer(AnswerWriter& writer, std::string_view code);

// The SQL message of an answer: the engine's saved last_sql_error when set,
// else SQLite's current message of the engine's open write connection (none
// when it is not open), else "no live database connection"; cut to 512 bytes
// at a character boundary. Taken while the node mutex is held, at the moment
// the error is raised: read later, the saved error may be another request's.
LastSqlError sql_message_for_answer(const LastSqlError& saved,
                                    std::optional<std::string_view> connection_message);

// Finds the leader a not-leader answer names. The node's implementation takes
// the node mutex, so a caller of write_error_for_code must not hold it.
class LeaderLookup {
public:
    virtual ~LeaderLookup() = default;
    // The known leader when it is another node listed in the transport
    // configuration, else nothing.
    virtual std::optional<LeaderAddress> not_leader_target() = 0;
};

// The answer for an error of a client write or of a node op. `sql_message`
// (from sql_message_for_answer) is written for SqliteError and SqliteBusy;
// `leaders` is asked only for NotLeader.
Status write_error_for_code(AnswerWriter& writer, Error error, const LastSqlError& sql_message,
                            LeaderLookup& leaders);

// The answer for a failed read; `sql_message` is read by the caller, which
// holds the node mutex (at most its first 512 bytes are written).
Status write_query_error(AnswerWriter& writer, Error error, std::string_view sql_message);

// What a client write did.
struct ExecAnswer {
    int64_t changes = 0;
    uint64_t slot = 0;
    int64_t last_insert_rowid = 0;
    bool has_rowid = false;
    bool replayed = false;
};

// {"ok":true,"format":"typed-v1","changes":N,"slot":S,"replayed":b} with
// ,"last_insert_rowid":R before the brace when there is one. "format" is
// written whether or not the request asked for typed-v1.
Status write_exec_answer(AnswerWriter& writer, const ExecAnswer& exec);

// The answer to an exec without "format": {"ok":true,"changes":N,"slot":S,"replayed":b}.
Status write_plain_exec_answer(AnswerWriter& writer, const ExecAnswer& exec);

}  // namespace qv
