#include "client/server/scratch_image.h"

#include <vector>

#include "engine/maintenance/backup.h"

namespace qv {

namespace {

Status remove_name(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    Status removed = fs.unlink(dir, name);
    if (!removed && removed.error() != Error::FileNotFound) return removed;
    return ok();
}

Status measure(ScratchImage& image) {
    QV_ASSIGN_OR_RETURN(image.file, image.fs->open_at(image.dir, image.name, platform::OpenFlags{.nofollow = true}));
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, image.fs->stat(image.file));
    image.size = info.size;
    Sha256 hash;
    std::vector<uint8_t> block(kScratchHashBlock);
    for (uint64_t offset = 0; offset < image.size;) {
        QV_ASSIGN_OR_RETURN(size_t n, image.fs->pread(image.file, offset, block));
        if (n == 0) return fail(Error::ReadFailed);
        hash.update({block.data(), n});
        offset += n;
    }
    image.digest = hash.finish();
    return ok();
}

}  // namespace

Result<ScratchImage> make_scratch_image(Engine& engine, std::string_view name) {
    ScratchImage image;
    image.fs = &engine.data_dir.fs();
    image.dir = engine.data_dir.root();
    image.name = std::string(name);
    QV_TRY(remove_name(*image.fs, image.dir, name));
    Status made = engine_backup_scratch(engine, name);
    if (made) made = measure(image);
    if (!made) {
        discard_scratch_image(image);
        return fail(made.error());
    }
    return image;
}

void discard_scratch_image(ScratchImage& image) {
    if (image.fs == nullptr) return;
    if (image.file.valid()) image.fs->close(image.file);
    image.file = platform::File{};
    (void)remove_name(*image.fs, image.dir, image.name);
}

}  // namespace qv
