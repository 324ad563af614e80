// A compacted copy of the database written beside current.db under one of
// the node's scratch names, measured and hashed: the image a backup streams
// and the one op "hash" digests. It is deleted when its op ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine.h"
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

// Engine held under the node mutex. Deletes any file of that name, writes
// the copy, opens it and hashes it once through; on failure nothing of the
// name is left.
Result<ScratchImage> make_scratch_image(Engine& engine, std::string_view name);

// Closes the image and deletes it.
void discard_scratch_image(ScratchImage& image);

}  // namespace qv
