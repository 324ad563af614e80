#include "client/server/read_path.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client/server/node_answers.h"
#include "client/server/request_format.h"
#include "client/server/typed_v1.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/search_sql.h"
#include "engine/sql/text_table.h"
#include "node/runtime/node_runtime.h"
#include "node/client_hooks/read_fence.h"
#include "util/base64.h"

namespace qv {

namespace {

using Lock = std::unique_lock<NodeMutex>;

enum class ReadLevel : uint8_t { any = 0, leader = 1, linearizable = 2 };

std::optional<ReadLevel> parse_level(const std::optional<std::string>& level) {
    if (!level) return ReadLevel::linearizable;
    if (*level == "any") return ReadLevel::any;
    if (*level == "leader") return ReadLevel::leader;
    if (*level == "linearizable") return ReadLevel::linearizable;
    return std::nullopt;
}

std::string_view level_name(ReadLevel level) {
    switch (level) {
        case ReadLevel::any: return "any";
        case ReadLevel::leader: return "leader";
        default: return "linearizable";
    }
}

Status bad_request(AnswerWriter& writer, std::string_view message) {
    return write_error_answer(writer, ClientErrorCode::BadRequest, message);
}

// Why a read is not served: a node error (write_node_error answers it, with
// the leader's address for NotLeader), or else an answer of the read's own.
struct Refusal {
    Error error = Error::None;
    ClientErrorCode code = ClientErrorCode::Retry;
    std::string_view message;
};

Refusal node_refusal(Error error) { return {error, ClientErrorCode::Retry, {}}; }
Refusal answer_refusal(ClientErrorCode code, std::string_view message) { return {Error::None, code, message}; }

// What the read promises, and when it began: the tick its budget counts
// from and, at levels other than "any", the ballot it is served under.
struct ReadAsk {
    ReadLevel level = ReadLevel::linearizable;
    std::optional<uint64_t> freshness_ms;
    uint64_t t0 = 0;
    Ballot ballot;
    bool fenced = false;  // the read fence passed under `ballot`
};

// Node mutex held: the freshness bound of "any" on a node that is not the
// leader. A voter cut off from its leader is as stale as a learner.
std::optional<std::string_view> freshness_refusal(const NodeRuntime& node, uint64_t bound_ms) {
    if (paxos_is_leader(*node.engine->core)) return std::nullopt;
    if (!node.leader_contact_tick) return "learner has not contacted a leader";
    const uint64_t ticks = node.tick > *node.leader_contact_tick ? node.tick - *node.leader_contact_tick : 0;
    if (ticks * node.settings.tick_ms > bound_ms || node.engine->applied.applied_slot < node.leader_commit)
        return "learner exceeds the requested freshness bound";
    return std::nullopt;
}

// Node mutex held: a promise the read can no longer keep. Looked at before
// each wait and again after it, since a wait leaves the mutex: meanwhile
// the member may go down, stop leading, or fall behind the bound.
std::optional<Refusal> broken_promise(const NodeRuntime& node, const ReadAsk& ask) {
    if (node_down(node)) return node_refusal(Error::Unavailable);
    const PaxosCore& core = *node.engine->core;
    if (ask.level == ReadLevel::any) {
        if (!ask.freshness_ms) return std::nullopt;
        if (std::optional<std::string_view> stale = freshness_refusal(node, *ask.freshness_ms))
            return answer_refusal(ClientErrorCode::Stale, *stale);
        return std::nullopt;
    }
    if (!paxos_is_leader(core)) return node_refusal(Error::NotLeader);
    if (core.ballot != ask.ballot) return answer_refusal(ClientErrorCode::Retry, "leadership changed");
    if (ask.freshness_ms) return answer_refusal(ClientErrorCode::BadRequest, "freshness_ms requires level any");
    return std::nullopt;
}

// The leader has applied every slot it inherited on election.
bool inherited_applied(const NodeRuntime& node) {
    return node.engine->applied.applied_slot + 1 >= node.engine->core->catch_up_mark;
}

// The write path commits into the WAL before the write is decided: while a
// write is in flight a new snapshot could hold a row a new leader later
// replaces. A step that needs the reads idle holds new ones back too.
bool snapshot_allowed(const NodeRuntime& node) {
    return !undecided_write_visible(*node.engine) && !node.engine->sql.read_pool.holding();
}

// What held new reads back past the wait's budget.
std::string_view hold_refusal(const ReadPool& reads) {
    static constexpr std::pair<ReadHold, std::string_view> kRefusals[] = {
        {ReadHold::checkpoint, "a checkpoint is waiting for running reads"},
        {ReadHold::image_job, "the image is being folded or rewritten"},
        {ReadHold::apply, "an apply is waiting for running reads"},
        {ReadHold::rebuild, "a rebuild is waiting for running reads"},
        {ReadHold::install, "a state transfer install is waiting for running reads"},
        {ReadHold::anchor, "an anchor is waiting for running reads"},
        {ReadHold::transfer_pin, "a state transfer's snapshot is waiting for running reads"},
    };
    for (const auto& [hold, refusal] : kRefusals)
        if (reads.holding(hold)) return refusal;
    return "reads are held back";
}

Refusal snapshot_refusal(const NodeRuntime& node) {
    if (undecided_write_visible(*node.engine))
        return answer_refusal(ClientErrorCode::Retry, "a write is still being decided");
    return answer_refusal(ClientErrorCode::Retry, hold_refusal(node.engine->sql.read_pool));
}

// Node mutex held through `lock`: waits without it until `ready()` or a
// broken promise (which the caller's next look finds); past the read's
// budget, the refusal `late()`.
template <class Ready, class Late>
std::optional<Refusal> wait_read(NodeRuntime& node, Lock& lock, const ReadAsk& ask, Ready ready, Late late) {
    std::optional<Refusal> refusal;
    wait_applied(node.client_waits, lock, [&] {
        if (ready() || broken_promise(node, ask)) return true;
        if (client_wait_elapsed_ms(node, ask.t0) > kClientWaitBudgetMs) refusal = late();
        return refusal.has_value();
    });
    return refusal;
}

// Node mutex held through `lock`: the fence's refusal, if any.
Result<std::optional<Refusal>> pass_read_fence(NodeRuntime& node, Lock& lock) {
    const Status fenced = read_fence(node, lock);
    if (fenced) return std::optional<Refusal>();
    switch (fenced.error()) {
        case Error::ReadFenceLeadershipChanged:
            return std::optional(answer_refusal(ClientErrorCode::Retry, "leadership changed during fence"));
        case Error::ReadFenceTimeout: return std::optional(answer_refusal(ClientErrorCode::Timeout, "fence timed out"));
        case Error::Unavailable: return std::optional(node_refusal(Error::Unavailable));
        default: return fail(fenced.error());
    }
}

// Node mutex held through `lock`: waits until the read may fix its
// snapshot (none) or gives the reason it may not. At most one wait a round,
// and every round first looks at each promise the read makes, so the last
// look follows the last wait and nothing between them leaves the mutex.
Result<std::optional<Refusal>> wait_until_readable(NodeRuntime& node, Lock& lock, ReadAsk& ask) {
    for (;;) {
        if (std::optional<Refusal> broken = broken_promise(node, ask)) return broken;
        std::optional<Refusal> refusal;
        if (ask.level != ReadLevel::any && !inherited_applied(node)) {
            refusal = wait_read(node, lock, ask, [&] { return inherited_applied(node); },
                                [] { return node_refusal(Error::LeaderNotReady); });
        } else if (!snapshot_allowed(node)) {
            refusal = wait_read(node, lock, ask, [&] { return snapshot_allowed(node); },
                                [&] { return snapshot_refusal(node); });
        } else if (ask.level == ReadLevel::linearizable && !node.engine->standalone && !ask.fenced) {
            QV_ASSIGN_OR_RETURN(refusal, pass_read_fence(node, lock));
            ask.fenced = !refusal;
        } else {
            return std::optional<Refusal>();
        }
        if (refusal) return refusal;
    }
}

Status write_columns(AnswerWriter& writer, const TextSpan* names, uint64_t count) {
    QV_TRY(writer.append("\"columns\":["));
    for (uint64_t i = 0; i < count; i++) {
        if (i != 0) QV_TRY(writer.append(","));
        QV_TRY(writer.append_string({names[i].data, names[i].length}));
    }
    return writer.append("],\"rows\":[");
}

Status write_read_answer_tail(AnswerWriter& writer, ReadLevel level) {
    QV_TRY(writer.append("],\"level\":\""));
    QV_TRY(writer.append(level_name(level)));
    return writer.append("\"}");
}

Status write_typed_rows(AnswerWriter& writer, const ValueTable& table, ReadLevel level) {
    QV_TRY(writer.append("{\"ok\":true,\"format\":\"typed-v1\","));
    QV_TRY(write_columns(writer, table.column_names, table.column_count));
    for (uint64_t r = 0; r < table.row_count; r++) {
        QV_TRY(writer.append(r == 0 ? "[" : ",["));
        const ValueRow& row = table.rows[r];
        for (uint64_t c = 0; c < row.count; c++) {
            if (c != 0) QV_TRY(writer.append(","));
            QV_TRY(write_typed_cell(writer, row.cells[c]));
        }
        QV_TRY(writer.append("]"));
    }
    return write_read_answer_tail(writer, level);
}

Status write_text_rows(AnswerWriter& writer, const TextTable& table, ReadLevel level) {
    QV_TRY(writer.append("{\"ok\":true,"));
    QV_TRY(write_columns(writer, table.column_names, table.column_count));
    for (uint64_t r = 0; r < table.row_count; r++) {
        QV_TRY(writer.append(r == 0 ? "[" : ",["));
        const TextRow& row = table.rows[r];
        for (uint64_t c = 0; c < row.count; c++) {
            if (c != 0) QV_TRY(writer.append(","));
            const TextSpan& cell = row.cells[c];
            QV_TRY(cell.data == nullptr ? writer.append("null") : writer.append_string({cell.data, cell.length}));
        }
        QV_TRY(writer.append("]"));
    }
    return write_read_answer_tail(writer, level);
}

}  // namespace

Status serve_read_query(NodeRuntime& node, const ClientRequest& request, std::string_view sql,
                        std::span<const TypedValue> parameters, AnswerWriter& writer) {
    const std::optional<ReadLevel> level = parse_level(request.level);
    if (!level) return bad_request(writer, "unknown level");
    QV_ASSIGN_OR_RETURN(RequestFormat format, check_request_format(request, writer));
    if (!format.proceed) return ok();

    const QueryLimits limits{node.settings.query_max_rows, node.settings.query_max_bytes,
                             node.settings.query_max_vm_steps};
    LastSqlError sql_error;
    ReadConnection connection;
    // Opened before the mutex is taken when the pool has no idle
    // connection: opening one waits on SQLite's process-wide locks, which a
    // running read may keep.
    SpareConnection spare;
    ReadAsk ask;
    ask.level = *level;
    ask.freshness_ms = request.freshness_ms;
    bool began = false;
    for (;;) {
        std::optional<Error> unopened;
        if (!spare.connection) {
            Result<SpareConnection> opened = open_read_spare(*node.engine, sql_error);
            if (opened) {
                spare = std::move(*opened);
            } else {
                unopened = opened.error();
            }
        }
        Lock lock(node.mutex);
        if (!began) {
            began = true;
            ask.t0 = node.tick;
            ask.ballot = node.engine->core->ballot;
        }
        auto refuse = [&](const Refusal& refusal) {
            lock.unlock();
            if (refusal.error != Error::None) return write_node_error(node, refusal.error, LastSqlError{}, writer);
            return write_error_answer(writer, refusal.code, refusal.message);
        };
        QV_ASSIGN_OR_RETURN(std::optional<Refusal> refusal, wait_until_readable(node, lock, ask));
        if (refusal) return refuse(*refusal);

        // The snapshot is fixed under the mutex; the statement runs without it.
        Result<bool> leased = begin_pooled_read(*node.engine, connection, spare, sql_error);
        if (leased && !*leased) {
            // No idle connection, and the spare (if any) was opened before
            // the image last changed: open another and start over.
            if (unopened) {
                leased = fail(*unopened);
            } else if (client_wait_elapsed_ms(node, ask.t0) > kClientWaitBudgetMs) {
                return refuse(
                    answer_refusal(ClientErrorCode::Retry, "the image kept changing while a connection opened"));
            } else {
                continue;
            }
        }
        lock.unlock();
        const Status begun = leased ? ok() : Status(fail(leased.error()));
        Result<ValueTable> table = begun ? run_read_query(connection, sql_error, heap_memory(), sql, parameters, limits)
                                         : Result<ValueTable>(fail(begun.error()));
        // Back before the answer goes out: a slow client must not keep a
        // connection, nor a rebuild or an install waiting for it.
        connection.release();
        if (!table) return write_query_error(writer, table.error(), sql_message_for_answer(sql_error, {}).message());
        if (format.typed) return write_typed_rows(writer, *table, *level);
        Result<TextTable> text = to_text_table(std::move(*table));
        if (!text) return write_query_error(writer, text.error(), sql_message_for_answer(sql_error, {}).message());
        return write_text_rows(writer, *text, *level);
    }
}

Status handle_query(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    if (!request.sql) return bad_request(writer, "query needs sql");
    if (request.sql->size() > kMaxQuerySqlBytes)
        return write_error_answer(writer, ClientErrorCode::TooLarge, "query SQL exceeds 1 MiB");
    // A span, not a copy: the decoded texts point into the request's own list.
    Result<TypedParams> params = decode_typed_params(request.params ? std::span<const WireTypedValue>(*request.params)
                                                                   : std::span<const WireTypedValue>());
    if (!params) return bad_request(writer, "invalid params");
    return serve_read_query(node, request, *request.sql, params->values(), writer);
}

namespace {

std::string_view search_error_message(Error error) {
    switch (error) {
        case Error::InvalidWeight: return "weights must be finite and nonnegative";
        case Error::NoRetriever: return "search needs text with fts_table, embedding with vec_table, or both";
        case Error::MissingText: return "fts_table requires text";
        case Error::MissingEmbedding: return "vec_table requires embedding";
        case Error::InvalidIdentifier: return "table names must be plain identifiers outside reserved namespaces";
        case Error::InvalidK: return "k must be between 1 and 4096";
        case Error::InvalidCandidateCount: return "candidate_count must be between 1 and 4096";
        case Error::InvalidEmbedding: return "embedding must be float32 with a dimension divisible by eight";
        case Error::InvalidMetadata: return "metadata needs a table and 1 to 16 plain identifier columns";
        default: return {};
    }
}

std::string_view optional_view(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

Status handle_search(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    std::vector<uint8_t> embedding;
    if (request.embedding) {
        std::optional<std::vector<uint8_t>> decoded =
            request.embedding->size() % 4 == 0 ? base64_decode(*request.embedding) : std::nullopt;
        if (!decoded) return bad_request(writer, "embedding is not valid base64");
        embedding = std::move(*decoded);
    }
    SearchRequest search;
    if (!request.fusion || *request.fusion == "rrf") {
        search.fusion = Fusion::Rrf;
    } else if (*request.fusion == "dbsf") {
        search.fusion = Fusion::Dbsf;
    } else {
        return bad_request(writer, "unknown fusion");
    }
    search.fts_table = optional_view(request.fts_table);
    search.vec_table = optional_view(request.vec_table);
    search.text = optional_view(request.text);
    // An empty decoded embedding is still given: it must not read as absent.
    static constexpr char kEmpty = 0;
    if (request.embedding)
        search.embedding = embedding.empty() ? std::string_view(&kEmpty, 0)
                                             : std::string_view(reinterpret_cast<const char*>(embedding.data()),
                                                                embedding.size());
    search.metadata_table = optional_view(request.metadata_table);
    search.metadata_id_column = optional_view(request.metadata_id_column);
    std::vector<std::string_view> columns;
    if (request.metadata_columns)
        for (const std::string& column : *request.metadata_columns) columns.push_back(column);
    search.metadata_columns = columns;
    search.k = request.k.value_or(10);
    search.text_weight = request.text_weight.value_or(1.0);
    search.vector_weight = request.vector_weight.value_or(1.0);
    if (request.candidate_count) {
        search.candidate_count = *request.candidate_count;
        search.has_candidate_count = true;
    }
    Result<SearchSql> built = build_search_sql(heap_memory(), search);
    if (!built) {
        std::string_view message = search_error_message(built.error());
        if (message.empty()) return fail(built.error());
        return bad_request(writer, message);
    }
    return serve_read_query(node, request, built->text, built->bound(), writer);
}

}  // namespace qv
