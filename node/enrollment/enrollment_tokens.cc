#include "node/enrollment/enrollment_tokens.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "engine/store/durable_file.h"
#include "platform/random.h"
#include "util/hash.h"
#include "util/hex.h"

namespace qv {
namespace {

using platform::Dir;
using platform::File;
using platform::Fs;

// The token directory, closed on every way out.
class TokenDir {
public:
    TokenDir(Fs& fs, Dir dir) : fs_(fs), dir_(dir) {}
    ~TokenDir() { fs_.close(dir_); }
    TokenDir(const TokenDir&) = delete;
    TokenDir& operator=(const TokenDir&) = delete;
    Dir get() const { return dir_; }

private:
    Fs& fs_;
    Dir dir_;
};

// Wipes a secret or a record copy however the function leaves.
class WipeOnExit {
public:
    WipeOnExit(void* p, size_t n) : p_(p), n_(n) {}
    ~WipeOnExit() { wipe(p_, n_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* p_;
    size_t n_;
};

Status reopen_and_sync(Fs& fs, Dir dir, std::string_view name) {
    QV_ASSIGN_OR_RETURN(File f, fs.open_at(dir, name, platform::OpenFlags{}));
    Status st = fs.sync(f);
    fs.close(f);
    return st;
}

Result<std::string> scratch_name() {
    std::array<uint8_t, 8> b;
    QV_TRY(platform::random_bytes(b));
    return ".issue-" + hex_bytes_in_order(b) + ".tmp";
}

bool all_zero(const DatabaseId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// Writes the record under the scratch name and moves it to `final_name`;
// the scratch file is gone afterwards whatever happened.
Status write_token_file(Fs& fs, Dir dir, std::string_view final_name,
                        std::span<const uint8_t> record) {
    QV_ASSIGN_OR_RETURN(std::string scratch, scratch_name());
    platform::OpenFlags create;
    create.write = true;
    create.create = true;
    create.exclusive = true;
    QV_ASSIGN_OR_RETURN(File f, fs.open_at(dir, scratch, create));
    Status st = fs.pwrite(f, 0, record);
    if (st) st = fs.sync(f);
    fs.close(f);
    // The content is synced before the rename, so the final name never
    // shows a partial record.
    if (st) st = move_noreplace_durably(fs, dir, scratch, dir, final_name);
    if (!st) {
        (void)fs.unlink(dir, scratch);
        return fail(st.error() == Error::PathAlreadyExists ? Error::InvalidToken : st.error());
    }
    return reopen_and_sync(fs, dir, final_name);
}

}  // namespace

bool enrollment_ttl_allowed(uint64_t ttl_seconds) {
    return ttl_seconds >= 1 && ttl_seconds <= kMaxEnrollmentTtlSeconds;
}

Result<IssuedEnrollmentToken> issue_enrollment_token(Fs& fs, Dir data_dir,
                                                     const EnrollmentTokenOrder& order,
                                                     uint64_t now_unix_seconds) {
    if (order.target_node_id == 0 || order.issuer_node_id == 0 || all_zero(order.database_id) ||
        now_unix_seconds < 1 || !enrollment_ttl_allowed(order.ttl_seconds))
        return fail(Error::InvalidToken);
    QV_ASSIGN_OR_RETURN(Dir opened, fs.open_dir_at(data_dir, kEnrollmentTokensDir, true, 0700));
    TokenDir dir(fs, opened);

    EnrollmentToken token;
    WipeOnExit wipe_token(token.data(), token.size());
    QV_TRY(platform::random_bytes(token));
    EnrollmentTokenRecord record;
    record.target_node_id = order.target_node_id;
    record.issuer_node_id = order.issuer_node_id;
    record.database_id = order.database_id;
    record.expires_unix_seconds = now_unix_seconds + order.ttl_seconds;
    record.token_id = enrollment_token_id(token);
    auto bytes = encode_enrollment_token_record(record);
    QV_TRY(write_token_file(fs, dir.get(), token_file_name(record.token_id, kPendingTokenSuffix),
                            bytes));

    IssuedEnrollmentToken issued;
    issued.target_node_id = record.target_node_id;
    issued.issuer_node_id = record.issuer_node_id;
    issued.database_id = record.database_id;
    issued.expires_unix_seconds = record.expires_unix_seconds;
    std::string hex = hex_bytes_in_order(token);
    issued.token_hex = SecretBytes(std::vector<uint8_t>(hex.begin(), hex.end()));
    wipe(hex.data(), hex.size());
    return issued;
}

Status consume_enrollment_token(Fs& fs, Dir data_dir,
                                std::span<const uint8_t, kEnrollmentTokenBytes> token,
                                uint32_t requester_node_id, uint32_t issuer_node_id,
                                const DatabaseId& database_id, uint64_t now_unix_seconds) {
    const Digest token_id = enrollment_token_id(token);
    const std::string pending = token_file_name(token_id, kPendingTokenSuffix);
    const std::string used = token_file_name(token_id, kUsedTokenSuffix);

    auto opened = fs.open_dir_at(data_dir, kEnrollmentTokensDir, false);
    if (!opened) {
        return fail(opened.error() == Error::FileNotFound ? Error::InvalidToken : opened.error());
    }
    TokenDir dir(fs, *opened);

    // One byte past the record, so a longer file reads as damaged rather
    // than as too long to read.
    auto bytes = read_small_file(fs, dir.get(), pending, kEnrollmentTokenFileBytes + 1);
    if (!bytes) {
        if (bytes.error() == Error::FileNotFound) {
            bool consumed = fs.stat_at(dir.get(), used).has_value();
            return fail(consumed ? Error::TokenUsed : Error::InvalidToken);
        }
        return fail(bytes.error() == Error::StreamTooLong ? Error::InvalidToken : bytes.error());
    }
    WipeOnExit wipe_bytes(bytes->data(), bytes->size());
    auto decoded = decode_enrollment_token_record(*bytes);
    if (!decoded) return fail(decoded.error());
    EnrollmentTokenRecord& record = *decoded;
    WipeOnExit wipe_record(&record, sizeof record);
    if (!equal_constant_time(record.token_id, token_id)) return fail(Error::InvalidToken);
    if (record.database_id != database_id || record.target_node_id != requester_node_id ||
        record.issuer_node_id != issuer_node_id)
        return fail(Error::TokenIdentityMismatch);
    if (now_unix_seconds >= record.expires_unix_seconds) return fail(Error::TokenExpired);

    // The rename is the consumption: it either wins or finds the token taken
    // (the target already there, or the source already moved away). Only the
    // directory sync makes it survive a crash, so a certificate is never
    // issued on a consumption that a power cut could undo.
    if (Status st = move_noreplace_durably(fs, dir.get(), pending, dir.get(), used); !st) {
        Error e = st.error();
        if (e == Error::PathAlreadyExists || e == Error::FileNotFound) return fail(Error::TokenUsed);
        return fail(e);
    }
    return reopen_and_sync(fs, dir.get(), used);
}

}  // namespace qv
