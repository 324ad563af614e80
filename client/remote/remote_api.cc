// The qavelbase_remote_* functions: argument checks, then the pool's
// operations, and every failure reported through set_remote_error.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "client/remote/qavelbase_remote.h"
#include "client/remote/remote_errors.h"
#include "client/remote/remote_pool.h"
#include "client/remote/remote_read.h"
#include "client/remote/remote_write.h"
#include "client/remote/seeds.h"
#include "engine/api/native_handle.h"
#include "engine/api/param_list.h"
#include "engine/api/result_set.h"
#include "platform/fs.h"

namespace qv {
namespace {

// Upper bound of 64 MiB on each search byte buffer (text and embedding).
constexpr uint64_t kMaxSearchBytes = uint64_t(64) << 20;
constexpr uint64_t kMaxMetadataColumns = 64;

// handle.object holds the RemotePool that open released into it; close takes it back.
RemotePool& pool_of(NativeHandle& handle) { return *static_cast<RemotePool*>(handle.object); }

// Installed as handle->caller_category, so a category lookup through the handle returns the
// calling thread's own record.
ErrorCategory caller_category(const NativeHandle& handle) { return remote_thread_category(handle); }

// Open has no handle to store a message in, so the pool's error becomes the status alone:
// configuration faults are Misuse, a database id mismatch is CheckFailed, and anything else is
// Failure.
StatusCode open_status(Error error) {
    switch (error) {
        case Error::DatabaseMismatch: return StatusCode::CheckFailed;
        case Error::NoSeeds:
        case Error::TooManySeeds:
        case Error::DuplicateSeed:
        case Error::InvalidEndpoint:
        case Error::UnixSeedNotAlone:
        case Error::SecretTooShort:
        case Error::DevPskWithUnixSocket:
        case Error::DevPskNeedsSecret:
        case Error::DevPskWithTls:
        case Error::DevPskNeedsLoopback:
        case Error::TlsWithUnixSocket:
        case Error::TcpNeedsTls: return StatusCode::Misuse;
        default: return StatusCode::Failure;
    }
}

void fill_outcome(CExecResult* out, const WriteOutcome& outcome) {
    if (out == nullptr) return;
    // With no insert row id, 0 is written and has_rowid is 0, so a caller must read has_rowid
    // rather than trust a 0 row id.
    out->changes = uint64_t(outcome.changes);
    out->last_insert_rowid = outcome.last_insert_rowid.value_or(0);
    out->has_rowid = outcome.last_insert_rowid ? 1 : 0;
    out->replayed = outcome.replayed ? 1 : 0;
}

StatusCode exec_result(NativeHandle& handle, const Result<WriteOutcome>& outcome, const ServerError& kept,
                       CExecResult* out) {
    // On failure *out keeps the zeroed record the caller set before the call.
    if (!outcome) return set_remote_error(handle, outcome.error(), kept);
    fill_outcome(out, *outcome);
    return StatusCode::Ok;
}

// Callers pass only a table that holds a value. A failed conversion returns Failure without
// storing a message, with *out still null.
StatusCode hand_out_table(Result<ValueTable>&& table, CResultSet** out) {
    Result<CResultSet*> result = make_c_result_set(std::move(*table));
    if (!result) return StatusCode::Failure;
    *out = *result;
    return StatusCode::Ok;
}

StatusCode invalid_search(NativeHandle& handle, std::string_view message) {
    return store_remote_error(handle, StatusCode::Misuse, ErrorCategory::InvalidSearch, message);
}

bool bad_search_bytes(const void* data, uint64_t length) {
    // A null pointer is accepted only with a zero length.
    return length > kMaxSearchBytes || (data == nullptr && length != 0);
}

}  // namespace
}  // namespace qv

using namespace qv;

extern "C" {

StatusCode qavelbase_remote_open(const CRemoteOptions* options, NativeHandle** out) {
    if (options == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    if (options->seed_count < 1 || options->seed_count > kMaxSeeds || options->seeds == nullptr)
        return StatusCode::Misuse;
    RemotePoolConfig config;
    for (uint64_t i = 0; i < options->seed_count; i++) {
        if (options->seeds[i] == nullptr) return StatusCode::Misuse;
        config.seeds.emplace_back(options->seeds[i]);
    }
    bool has_ca = options->tls_ca != nullptr;
    // The three TLS paths must be all set or all null: each is compared with tls_ca.
    if (has_ca != (options->tls_cert != nullptr) || has_ca != (options->tls_key != nullptr))
        return StatusCode::Misuse;
    if (has_ca) config.tls = TlsFiles{options->tls_cert, options->tls_key, options->tls_ca};
    if (options->auth_file != nullptr) config.auth_file = options->auth_file;
    config.allow_psk = options->allow_psk != 0;
    config.pool_size = options->pool_size;
    config.connect_timeout_ms = options->connect_timeout_ms;
    config.operation_timeout_ms = options->operation_timeout_ms;
    config.write_queue_timeout_ms = options->write_queue_timeout_ms;
    if (options->has_expected_database_id != 0) {
        DatabaseIdBytes id;
        // The 16 id bytes are copied as given, so a node with a different id fails the open with
        // DatabaseMismatch, which maps to CheckFailed.
        std::memcpy(id.data(), options->expected_database_id, id.size());
        config.expected_database_id = id;
    }

    // Allocation failure returns Failure. If pool creation fails later, the unique_ptr frees the
    // handle.
    std::unique_ptr<NativeHandle> handle(new (std::nothrow) NativeHandle);
    if (!handle) return StatusCode::Failure;
    handle->fs = &platform::posix_fs();
    Result<std::unique_ptr<RemotePool>> pool = create_remote_pool(config);
    if (!pool) return open_status(pool.error());
    // From here the handle owns the pool until qavelbase_remote_close.
    handle->object = pool->release();
    handle->caller_category = caller_category;
    *out = handle.release();
    return StatusCode::Ok;
}

void qavelbase_remote_close(NativeHandle* handle) {
    if (handle == nullptr) return;
    // The pool is closed and freed before the handle itself is deleted.
    close_remote_pool(std::unique_ptr<RemotePool>(static_cast<RemotePool*>(handle->object)));
    delete handle;
}

StatusCode qavelbase_remote_exec(NativeHandle* handle, const char* sql, const CValue* params, uint64_t param_count,
                                 CExecResult* out) {
    // out is zeroed before any check, so every failure path leaves a zeroed record.
    if (out != nullptr) *out = CExecResult{};
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    Result<ParamList> converted = convert_c_values(params, param_count);
    // A conversion error goes through the usual mapping; for example, a non-finite real becomes
    // Misuse.
    if (!converted) return set_remote_error(*handle, converted.error());
    // kept receives this call's own server refusal, if any, so the message stored later is never
    // another thread's.
    ServerError kept;
    return exec_result(*handle, remote_exec(pool_of(*handle), sql, converted->values(), kept), kept, out);
}

StatusCode qavelbase_remote_exec_batch(NativeHandle* handle, const char* sql, const CValue* values,
                                       uint64_t values_per_row, uint64_t row_count, CExecResult* out) {
    if (out != nullptr) *out = CExecResult{};
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    if (row_count < 1 || row_count > kMaxBatchRows)
        return store_remote_error(*handle, StatusCode::Misuse, ErrorCategory::Misuse, "invalid batch row count");
    // This guards the product values_per_row * row_count against overflow. With values_per_row 0
    // the check is skipped (no division by zero) and every row is empty.
    if (values_per_row != 0 && row_count > UINT64_MAX / values_per_row)
        return store_remote_error(*handle, StatusCode::Misuse, ErrorCategory::Misuse, "batch value count overflow");
    Result<ParamList> converted = convert_c_values(values, values_per_row * row_count);
    if (!converted) return set_remote_error(*handle, converted.error());
    // Each row is a span into converted's storage, which lives until this function returns.
    std::vector<std::span<const TypedValue>> rows;
    try {
        rows.reserve(row_count);
    } catch (const std::bad_alloc&) {
        return StatusCode::Failure;
    }
    // Row r covers values r*values_per_row up to (r+1)*values_per_row - 1; with 3 per row, row 2
    // is values 6 to 8.
    for (uint64_t r = 0; r < row_count; r++) rows.push_back(converted->values().subspan(r * values_per_row, values_per_row));
    ServerError kept;
    return exec_result(*handle, remote_exec_batch_send(pool_of(*handle), sql, rows, kept), kept, out);
}

StatusCode qavelbase_remote_query(NativeHandle* handle, const char* sql, const CValue* params, uint64_t param_count,
                                  int32_t level, uint64_t freshness_ms, CResultSet** out) {
    if (handle == nullptr || sql == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    // The level is range-checked before it is cast to ReadLevel.
    if (level < 0 || level > 2)
        return store_remote_error(*handle, StatusCode::Misuse, ErrorCategory::Misuse, "invalid read level");
    Result<ParamList> converted = convert_c_values(params, param_count);
    if (!converted) return set_remote_error(*handle, converted.error());
    ServerError kept;
    Result<ValueTable> table =
        remote_query(pool_of(*handle), sql, converted->values(), ReadLevel(level), freshness_ms, kept);
    if (!table) return set_remote_error(*handle, table.error(), kept);
    return hand_out_table(std::move(table), out);
}

StatusCode qavelbase_remote_search(NativeHandle* handle, const CSearchOptions* options, int32_t level,
                                   uint64_t freshness_ms, CResultSet** out) {
    if (handle == nullptr || options == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    if (level < 0 || level > 2)
        return store_remote_error(*handle, StatusCode::Misuse, ErrorCategory::Misuse, "invalid read level");
    // Both byte buffers are checked before any column checks, so a bad buffer reports first.
    if (bad_search_bytes(options->text, options->text_length) ||
        bad_search_bytes(options->embedding, options->embedding_length))
        return invalid_search(*handle, "invalid search byte buffer");
    if (options->metadata_column_count > kMaxMetadataColumns) return invalid_search(*handle, "too many metadata columns");
    if (options->metadata_column_count > 0 && options->metadata_columns == nullptr)
        return invalid_search(*handle, "metadata columns are missing");
    for (uint64_t i = 0; i < options->metadata_column_count; i++) {
        if (options->metadata_columns[i] == nullptr) return invalid_search(*handle, "metadata column is null");
    }
    // Dbsf is the largest fusion value accepted.
    if (options->fusion > uint32_t(Fusion::Dbsf)) return invalid_search(*handle, "invalid fusion");
    if (!std::isfinite(options->text_weight) || !std::isfinite(options->vector_weight))
        return set_remote_error(*handle, Error::InvalidWeight);
    ServerError kept;
    Result<ValueTable> table = remote_search(pool_of(*handle), *options, ReadLevel(level), freshness_ms, kept);
    if (!table) {
        // A node's "bad_request" on a search is reported as InvalidSearch with the node's message;
        // other refusals go through map_server_code.
        if (table.error() == Error::ServerRejected && kept.code == "bad_request")
            return invalid_search(*handle, kept.message);
        return set_remote_error(*handle, table.error(), kept);
    }
    return hand_out_table(std::move(table), out);
}

StatusCode qavelbase_remote_resolve_pending(NativeHandle* handle, CExecResult* out) {
    if (out != nullptr) *out = CExecResult{};
    if (handle == nullptr) return StatusCode::Misuse;
    ServerError kept;
    // With no pending write, remote_resolve_pending's NoPendingWrite becomes Misuse, "no pending
    // write".
    return exec_result(*handle, remote_resolve_pending(pool_of(*handle), kept), kept, out);
}

StatusCode qavelbase_remote_status_json(NativeHandle* handle, char** out) {
    if (handle == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    Result<std::string> answer = remote_status_text(pool_of(*handle));
    if (!answer) return set_remote_error(*handle, answer.error());
    // At least 8 bytes are allocated, enough for the answer plus its terminator. A malloc failure
    // returns Failure without a message.
    char* text = static_cast<char*>(std::malloc(std::max<size_t>(answer->size() + 1, 8)));
    if (text == nullptr) return StatusCode::Failure;
    std::memcpy(text, answer->data(), answer->size());
    text[answer->size()] = '\0';
    *out = text;
    return StatusCode::Ok;
}

const char* qavelbase_remote_errmsg(const NativeHandle* handle) {
    // A thread that never failed on this handle, or whose record was evicted, gets "".
    return handle == nullptr ? "invalid remote handle" : remote_thread_message(*handle);
}

}  // extern "C"
