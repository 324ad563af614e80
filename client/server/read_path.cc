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

// A refusal the level's checks found, answered by write_error_for_code.
struct Refusal {
    Error error;
};

// The leader has applied every slot it inherited on election.
std::optional<Refusal> wait_inherited_applied(NodeRuntime& node, Lock& lock) {
    const uint64_t t0 = node.tick;
    std::optional<Refusal> refusal;
    wait_applied(node.client_waits, lock, [&] {
        const PaxosCore& core = *node.engine->core;
        if (node_down(node))
            refusal = Refusal{Error::Unavailable};
        else if (!paxos_is_leader(core))
            refusal = Refusal{Error::NotLeader};
        else if (node.engine->applied.applied_slot + 1 >= core.catch_up_mark)
            return true;
        else if (client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs)
            refusal = Refusal{Error::LeaderNotReady};
        return refusal.has_value();
    });
    return refusal;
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

// The write path commits into the WAL before the write is decided: while a
// write is in flight a new snapshot could hold a row a new leader later
// replaces. A checkpoint waiting for the running reads holds new ones back
// too. Waits until a read may fix its snapshot; false with the refusal. A
// read that needs the leader stops waiting as soon as this node stops
// leading: the undecided write may never be settled here.
std::optional<std::string_view> wait_snapshot_allowed(NodeRuntime& node, Lock& lock, ReadLevel level) {
    ClientWaits& waits = node.client_waits;
    const uint64_t t0 = node.tick;
    const uint64_t losses = waits.leadership_losses;
    std::optional<std::string_view> refusal;
    wait_applied(waits, lock, [&] {
        const bool undecided = undecided_write_visible(*node.engine);
        if (!undecided && !node.engine->sql.read_pool.holding()) return true;
        if (level != ReadLevel::any && (!paxos_is_leader(*node.engine->core) || losses != waits.leadership_losses))
            refusal = "leadership changed";
        else if (node_down(node) || client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs)
            refusal = undecided ? "a write is still being decided" : hold_refusal(node.engine->sql.read_pool);
        return refusal.has_value();
    });
    return refusal;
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
    std::optional<uint64_t> t0;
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
        if (!t0) t0 = node.tick;
        auto refuse = [&](Error error) {
            lock.unlock();
            return write_node_error(node, error, LastSqlError{}, writer);
        };
        if (node_down(node)) return refuse(Error::Unavailable);
        if (*level != ReadLevel::any) {
            if (!paxos_is_leader(*node.engine->core)) return refuse(Error::NotLeader);
            if (std::optional<Refusal> refusal = wait_inherited_applied(node, lock)) return refuse(refusal->error);
        }
        if (request.freshness_ms && *level != ReadLevel::any)
            return bad_request(writer, "freshness_ms requires level any");
        if (request.freshness_ms) {
            if (std::optional<std::string_view> stale = freshness_refusal(node, *request.freshness_ms))
                return write_error_answer(writer, ClientErrorCode::Stale, *stale);
        }
        auto refuse_snapshot = [&](std::string_view refusal) {
            if (node_down(node)) return refuse(Error::Unavailable);
            return write_error_answer(writer, ClientErrorCode::Retry, refusal);
        };
        if (std::optional<std::string_view> refusal = wait_snapshot_allowed(node, lock, *level))
            return refuse_snapshot(*refusal);
        if (*level == ReadLevel::linearizable && !node.engine->standalone) {
            if (Status fenced = read_fence(node, lock); !fenced) {
                switch (fenced.error()) {
                    case Error::ReadFenceLeadershipChanged:
                        return write_error_answer(writer, ClientErrorCode::Retry, "leadership changed during fence");
                    case Error::ReadFenceTimeout:
                        return write_error_answer(writer, ClientErrorCode::Timeout, "fence timed out");
                    case Error::Unavailable: return refuse(Error::Unavailable);
                    default: return fail(fenced.error());
                }
            }
            // A write may have started while the fence waited without the mutex.
            if (std::optional<std::string_view> refusal = wait_snapshot_allowed(node, lock, *level))
                return refuse_snapshot(*refusal);
        }

        // The snapshot is fixed under the mutex; the statement runs without it.
        Result<bool> leased = begin_pooled_read(*node.engine, connection, spare, sql_error);
        if (leased && !*leased) {
            // No idle connection, and the spare (if any) was opened before
            // the image last changed: open another and start over.
            if (unopened) {
                leased = fail(*unopened);
            } else if (client_wait_elapsed_ms(node, *t0) > kClientWaitBudgetMs) {
                return refuse_snapshot("the image kept changing while a connection opened");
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
