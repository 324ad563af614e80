/*
 * Serves a backup. Under the node mutex it checks leadership and a read fence, marks one stream as
 * running, and builds a scratch image through make_scratch_image. It then sends that image as
 * header, chunk and end frames and retakes the mutex to clear the mark. A refusal is sent as a
 * client_response frame carrying a backup error answer.
 */
#include "client/server/backup_stream.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/server/answers.h"
#include "client/server/scratch_image.h"
#include "node/runtime/node_runtime.h"
#include "node/client_hooks/read_fence.h"
#include "platform/random.h"
#include "util/le.h"

namespace qv {

namespace {

Status send_backup_error(Connection& connection, std::string_view code) {
    AnswerWriter writer;
    QV_TRY(write_backup_error_answer(writer, code));
    const std::string_view text = writer.text();
    QV_TRY(write_connection_frame(connection, FrameKind::client_response,
                                  {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    return connection.writer().flush();
}

// The name holds a random 64-bit value in lowercase hex with no leading zeros, and zero gives "0".
// For 0x1f the loop inserts 'f' then '1' at the front, giving ".remote-backup-1f.db".
Result<std::string> scratch_name() {
    QV_ASSIGN_OR_RETURN(uint64_t value, platform::random_u64());
    std::string hex;
    if (value == 0) hex = "0";
    for (; value != 0; value >>= 4) hex.insert(hex.begin(), "0123456789abcdef"[value & 0xf]);
    return ".remote-backup-" + hex + ".db";
}

Status stream_image(Connection& connection, ScratchImage& image) {
    std::vector<uint8_t> header;
    ByteWriter w(header);
    w.u64(image.size);
    w.bytes(image.digest);
    QV_TRY(write_connection_frame(connection, FrameKind::backup_header, header));
    // Each chunk frame is an 8-byte offset followed by data, so the buffer keeps 8 bytes in front
    // and pread fills from chunk.data() + 8.
    std::vector<uint8_t> chunk(8 + kBackupChunkBytes);
    for (uint64_t offset = 0; offset < image.size;) {
        size_t filled = 0;
        // pread may return fewer bytes than asked, so the loop reads until the chunk is full or
        // the image ends. A zero read before then is ReadFailed, which ends the stream after the
        // header has gone out.
        while (filled < kBackupChunkBytes && offset + filled < image.size) {
            QV_ASSIGN_OR_RETURN(size_t n, image.fs->pread(image.file, offset + filled,
                                                          {chunk.data() + 8 + filled, kBackupChunkBytes - filled}));
            if (n == 0) return fail(Error::ReadFailed);
            filled += n;
        }
        put_u64(chunk.data(), offset);
        QV_TRY(write_connection_frame(connection, FrameKind::backup_chunk, {chunk.data(), 8 + filled}));
        offset += filled;
    }
    QV_TRY(write_connection_frame(connection, FrameKind::backup_end, {}));
    return connection.writer().flush();
}

}  // namespace

Status serve_backup(NodeRuntime& node, Connection& connection) {
    std::unique_lock lock(node.mutex);
    Engine& engine = *node.engine;
    if (node.failed || !paxos_is_leader(*engine.core)) {
        lock.unlock();
        return send_backup_error(connection, "not_leader");
    }
    if (!engine.standalone && !read_fence(node, lock)) {
        lock.unlock();
        return send_backup_error(connection, "retry");
    }
    std::optional<HoldStep> step(std::in_place, "backup snapshot");
    // Each refusal drops the HoldStep before the lock, then sends the error frame without the node
    // mutex held.
    auto refuse = [&](std::string_view code) {
        step.reset();
        lock.unlock();
        return send_backup_error(connection, code);
    };
    // One stream at a time keeps the folder from filling with copies.
    if (node.client_waits.backup_streaming) return refuse("retry");
    Result<std::string> name = scratch_name();
    if (!name) return refuse(error_name(name.error()));
    // The flag is set only after the name is made, so a failed name leaves no stale mark; every
    // later path reaches the line that clears it.
    node.client_waits.backup_streaming = true;
    LastSqlError sql_error;
    Result<ScratchImage> made = make_scratch_image(
        engine, *name, sql_error,
        [&] {
            // Releases the step and the node mutex when make_scratch_image calls it, so the frames
            // can be written without holding the mutex.
            step.reset();
            lock.unlock();
        },
        node_mutex_aside(node, lock, step, "backup snapshot", node.tick));
    // The image would hold a write not decided yet, or an image job owns it.
    Status streamed = made ? stream_image(connection, *made)
                           : send_backup_error(connection, made.error() == Error::WriteInFlight ? "retry"
                                                                                                : error_name(made.error()));
    if (made) discard_scratch_image(*made);
    // The mutex is taken again only to clear backup_streaming under it, with a new step named
    // "backup end".
    lock.lock();
    HoldStep finish("backup end");
    node.client_waits.backup_streaming = false;
    return streamed;
}

}  // namespace qv
