/*
 * Reads the revocation file, parses it into node ids, and acts on the list. The file is read whole
 * up to kRevocationFileLimit, opened through its directory with nofollow on the final name.
 * cut_revoked_peers shuts the inbound sockets of revoked peers and wakes their links, whose writer
 * threads then wait while the peer stays revoked.
 */
#include "node/links/revocation.h"

#include <algorithm>
#include <charconv>

#include "node/runtime/node_runtime.h"
#include "platform/fs.h"

namespace qv {

namespace {

// A line of blanks only trims to empty.
std::string_view trim(std::string_view s) {
    const std::string_view blanks = " \t\r";
    size_t start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(blanks) - start + 1);
}

// The whole file, refused (StreamTooLong) past the limit.
Result<std::string> read_revocation_text(std::string_view path) {
    platform::Fs& fs = platform::posix_fs();
    size_t slash = path.rfind('/');
    // "/x" gives directory "/" and name "x"; "a/b" gives "a" and "b"; "x" gives "." and "x".
    std::string_view dir_path = slash == std::string_view::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_path(dir_path, false));
    auto file = fs.open_at(dir, name, platform::OpenFlags{.nofollow = true});
    fs.close(dir);
    if (!file) return fail(file.error());
    // One byte past the limit: a file that fills the whole buffer is too long.
    std::string text(kRevocationFileLimit + 1, '\0');
    size_t used = 0;
    Status status;
    while (used < text.size()) {
        auto got = fs.pread(*file, used, {reinterpret_cast<uint8_t*>(text.data()) + used, text.size() - used});
        if (!got) {
            status = fail(got.error());
            break;
        }
        // A zero-byte read is end of file.
        if (*got == 0) break;
        used += *got;
    }
    fs.close(*file);
    if (!status) return fail(status.error());
    if (used > kRevocationFileLimit) return fail(Error::StreamTooLong);
    text.resize(used);
    return text;
}

}  // namespace

Result<std::vector<uint32_t>> parse_revocation_list(std::string_view text, uint32_t own_id) {
    std::vector<uint32_t> ids;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The comment goes before trimming: "7  # old" becomes "7".
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        uint32_t id = 0;
        // Needs digits to the end of the line: "12x", "-3" and values above 32 bits all fail.
        auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc() || stop != line.data() + line.size() || id == 0 || id == own_id ||
            std::find(ids.begin(), ids.end(), id) != ids.end() ||
            ids.size() == kMaxRevokedIds)
            return fail(Error::InvalidRevocationFile);
        ids.push_back(id);
    }
    return ids;
}

Status load_revocation_file(NodeRuntime& node) {
    if (node.settings.revocation_path.empty()) return ok();
    QV_ASSIGN_OR_RETURN(std::string text, read_revocation_text(node.settings.revocation_path));
    // Assigned only after the whole parse succeeded; on any error the previous list stays.
    QV_ASSIGN_OR_RETURN(node.revoked_ids, parse_revocation_list(text, node.settings.node_id));
    return ok();
}

void cut_revoked_peers(NodeRuntime& node) {
    for (const InboundConnection& record : node.inbound)
        if (record.peer && node.revoked(*record.peer)) platform::shutdown_socket(record.stream);
    for (auto& link : node.links)
        if (node.revoked(link->peer_id)) link_wake(*link);
}

}  // namespace qv
