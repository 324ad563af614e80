/*
 * Opens a private file through its directory without following a final link, checks the open
 * descriptor's kind, mode and owner, and only then reads it. read_secret_file builds on
 * read_private_file: it strips one trailing line end and enforces a minimum length. The directory
 * and file descriptors stay open in a PrivateFile until the caller's scope ends.
 */
#include "transport/credential_files.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process_user.h"
#include "transport/psk_handshake.h"

namespace qv {

namespace {

using platform::Fs;

struct SplitPath {
    std::string dir;
    std::string name;
};

// "key.pem" gives "." and "key.pem", "/key" gives "/" and "key", and "dir/" gives an empty name,
// which open_private_file refuses.
SplitPath split_path(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    if (slash == 0) return {"/", std::string(path.substr(1))};
    return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// An open descriptor of a checked private file, closed on scope exit.
class PrivateFile {
public:
    PrivateFile(Fs& fs, platform::Dir dir, platform::File file) : fs_(fs), dir_(dir), file_(file) {}
    ~PrivateFile() {
        if (file_.valid()) fs_.close(file_);
        fs_.close(dir_);
    }
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    platform::File file() const { return file_; }

private:
    Fs& fs_;
    platform::Dir dir_;
    platform::File file_;
};

Status check_descriptor(Fs& fs, platform::File file) {
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, fs.stat(file));
    if (info.kind != platform::FileKind::Regular) return fail(Error::UnsafePrivateFile);
    // Any group or other permission bit refuses the file: 0640 leaves 040 and fails, while 0600
    // and 0400 pass.
    if ((info.mode & 077) != 0) return fail(Error::UnsafePrivateFile);
    if (info.uid != platform::effective_uid()) return fail(Error::UnsafePrivateFile);
    return ok();
}

Result<std::unique_ptr<PrivateFile>> open_private_file(std::string_view path) {
    Fs& fs = platform::posix_fs();
    SplitPath split = split_path(path);
    if (split.name.empty()) return fail(Error::UnsafePrivateFile);
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_path(split.dir, false));
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto opened = fs.open_at(dir, split.name, flags);
    if (!opened) {
        // A refused symbolic link reports as a link, whatever error the
        // open gave for it.
        auto info = fs.stat_at(dir, split.name);
        // No PrivateFile owns the directory yet, so it is closed here. Once a PrivateFile is made,
        // its destructor closes both descriptors, even when check_descriptor fails.
        fs.close(dir);
        if (info && info->kind == platform::FileKind::Symlink) return fail(Error::UnsafePrivateFile);
        return fail(opened.error());
    }
    auto file = std::make_unique<PrivateFile>(fs, dir, *opened);
    QV_TRY(check_descriptor(fs, file->file()));
    return file;
}

}  // namespace

Status check_private_file(std::string_view path) {
    QV_ASSIGN_OR_RETURN(auto file, open_private_file(path));
    return ok();
}

Result<SecretBytes> read_private_file(std::string_view path, size_t limit) {
    QV_ASSIGN_OR_RETURN(auto file, open_private_file(path));
    std::vector<uint8_t> bytes(limit);
    size_t have = 0;
    for (;;) {
        // Each read starts at offset have and fills only the unused tail, so short reads continue
        // until end of file or a full buffer.
        auto n = platform::posix_fs().pread(file->file(), have, std::span<uint8_t>(bytes).subspan(have));
        if (!n) {
            SecretBytes discard(std::move(bytes));
            return fail(n.error());
        }
        have += *n;
        if (*n == 0 || have == limit) break;
    }
    // A full buffer counts as too long even at end of file: with limit 4096, a 4095-byte file is
    // read and a 4096-byte file is refused.
    if (have == limit) {
        SecretBytes discard(std::move(bytes));
        return fail(Error::StreamTooLong);
    }
    std::vector<uint8_t> content(bytes.begin(), bytes.begin() + have);
    SecretBytes discard(std::move(bytes));
    return SecretBytes(std::move(content));
}

Result<SecretFile> read_secret_file(std::string_view path) {
    QV_ASSIGN_OR_RETURN(SecretBytes buffer, read_private_file(path, kSecretFileLimit));
    std::span<const uint8_t> content = buffer.view();
    size_t length = content.size();
    // Only one line end is removed: "abc\r\n" and "abc\r" give 3, and "abc\n\n" gives 4. The
    // buffer keeps the removed bytes; secret() shows only the first length of them.
    if (length >= 2 && content[length - 2] == '\r' && content[length - 1] == '\n') {
        length -= 2;
    } else if (length >= 1 && (content[length - 1] == '\n' || content[length - 1] == '\r')) {
        length -= 1;
    }
    if (length < kMinSecretBytes) return fail(Error::SecretTooShort);
    return SecretFile{std::move(buffer), length};
}

}  // namespace qv
