// A compacted copy of the database written beside current.db under one of
// the node's scratch names, measured and hashed: the image a backup streams
// and the one op "hash" digests. It is deleted when its op ends.
//
// The copy runs on a connection leased from the engine's read pool, like a
// read, so that whatever waits for running reads waits for it too; its
// snapshot is fixed while the caller still holds the node mutex, and the
// copy and the hash run without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/sql/last_sql_error.h"
#include "platform/fs.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kScratchHashBlock = 64 * 1024;

struct ScratchImage {
    platform::Fs* fs = nullptr;
    platform::Dir dir;
    std::string name;
    platform::File file;
    uint64_t size = 0;
    Digest digest{};
};

// Called with the engine held (the node mutex): StorageFailed on a failed
// engine, the error of a pending rebuild, WriteInFlight while the image may
// hold a write not decided yet or an image job owns it. Otherwise deletes
// any file of that name, leases a connection (WriteInFlight while reads are
// held back, NoDatabaseImage without current.db) and begins the copy on it. `let_go` is called exactly
// once, as soon as the copy's snapshot is fixed or the attempt has failed;
// the caller lets the engine go there and must not touch it again before
// this returns. The copy is then written, opened and hashed once through.
// On failure nothing of the name is left, with the SQL engine's message in
// `error`.
Result<ScratchImage> make_scratch_image(Engine& engine, std::string_view name, LastSqlError& error,
                                        const std::function<void()>& let_go);

// Closes the image and deletes it.
void discard_scratch_image(ScratchImage& image);

}  // namespace qv
