// The real file layer over Linux system calls. Every name is resolved
// relative to a held directory descriptor (the *at calls), every descriptor
// carries O_CLOEXEC, and every errno becomes a named error here and nowhere
// else.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"

namespace qv::platform {
namespace {

Error from_errno(int e) {
    switch (e) {
        case ENOENT: return Error::FileNotFound;
        case EACCES:
        case EPERM: return Error::AccessDenied;
        case ENOSPC: return Error::NoSpaceLeft;
        case EEXIST: return Error::PathAlreadyExists;
        case ENAMETOOLONG: return Error::NameTooLong;
        case ENOTDIR: return Error::NotDir;
        case EISDIR: return Error::IsDir;
        case EIO: return Error::InputOutput;
        case EDQUOT: return Error::DiskQuota;
        case EROFS: return Error::ReadOnlyFileSystem;
        case EMFILE:
        case ENFILE: return Error::TooManyOpenFiles;
        case ENOMEM: return Error::OutOfMemory;
        case EWOULDBLOCK: return Error::WouldBlock;
        case EFBIG: return Error::FileTooBig;
        default: return Error::Unexpected;
    }
}

std::unexpected<Error> fail_errno() { return fail(from_errno(errno)); }

// System calls take NUL-terminated names; an embedded NUL would silently cut
// the name short, so it is refused instead.
Result<std::string> c_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return fail(Error::Unexpected);
    return std::string(name);
}

FileKind kind_of(mode_t m) {
    if (S_ISREG(m)) return FileKind::Regular;
    if (S_ISDIR(m)) return FileKind::Directory;
    if (S_ISLNK(m)) return FileKind::Symlink;
    return FileKind::Other;
}

FileInfo info_of(const struct stat& st) {
    FileInfo fi;
    fi.size = uint64_t(st.st_size);
    fi.kind = kind_of(st.st_mode);
    fi.mode = uint32_t(st.st_mode & 07777);
    fi.uid = uint32_t(st.st_uid);
    return fi;
}

int retry_eintr_open(int dirfd, const char* path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::openat(dirfd, path, flags, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

class PosixFs final : public Fs {
public:
    Result<Dir> open_dir_path(std::string_view path, bool create) override {
        // An empty path would silently mean the working directory.
        if (path.empty()) return fail(Error::FileNotFound);
        QV_ASSIGN_OR_RETURN(std::string p, c_name(path));
        auto whole = open_dir_plain(AT_FDCWD, p.c_str());
        if (whole || !create || whole.error() != Error::FileNotFound) return whole;
        // Walk the path one component at a time so each missing directory is
        // made 0700 and its creation is made durable in its parent. Existing
        // components are held by O_PATH, which needs no read permission.
        int cur = retry_eintr_open(AT_FDCWD, p[0] == '/' ? "/" : ".",
                                   O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (cur < 0) return fail_errno();
        size_t pos = 0;
        while (pos < p.size()) {
            size_t end = p.find('/', pos);
            if (end == std::string::npos) end = p.size();
            std::string comp = p.substr(pos, end - pos);
            pos = end + 1;
            if (comp.empty() || comp == ".") continue;
            int next = retry_eintr_open(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            if (next < 0 && errno == ENOENT) {
                Status made = make_dir_durably(cur, comp.c_str());
                if (!made) {
                    ::close(cur);
                    return fail(made.error());
                }
                next = retry_eintr_open(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
            }
            int e = errno;
            ::close(cur);
            if (next < 0) return fail(from_errno(e));
            cur = next;
        }
        auto dir = open_dir_plain(cur, ".");
        ::close(cur);
        return dir;
    }

    Result<Dir> open_dir_at(Dir parent, std::string_view name, bool create,
                            uint32_t mode) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        auto d = open_dir_plain(parent.fd, n.c_str());
        if (d || !create || d.error() != Error::FileNotFound) return d;
        if (::mkdirat(parent.fd, n.c_str(), mode_t(mode)) != 0 && errno != EEXIST) {
            return fail_errno();
        }
        QV_TRY(sync_dir(parent));
        return open_dir_plain(parent.fd, n.c_str());
    }

    Result<File> open_at(Dir dir, std::string_view name, const OpenFlags& f) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        int flags = O_CLOEXEC | (f.write ? O_RDWR : O_RDONLY);
        if (f.create) flags |= O_CREAT;
        if (f.exclusive) flags |= O_EXCL;
        if (f.truncate) flags |= O_TRUNC;
        if (f.nofollow) flags |= O_NOFOLLOW | O_NONBLOCK;
        int fd = retry_eintr_open(dir.fd, n.c_str(), flags, mode_t(f.mode));
        if (fd < 0) return fail_errno();
        return File{fd};
    }

    void close(Handle h) override {
        // Linux releases the descriptor even when close reports EINTR, so it
        // is never retried.
        if (h.valid()) ::close(h.fd);
    }

    Result<size_t> pread(File f, uint64_t offset, std::span<uint8_t> out) override {
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(f.fd, out.data() + done, out.size() - done, off_t(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno();
            }
            if (n == 0) break;
            done += size_t(n);
        }
        return done;
    }

    Status pwrite(File f, uint64_t offset, std::span<const uint8_t> data) override {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::pwrite(f.fd, data.data() + done, data.size() - done, off_t(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail_errno();
            }
            // A zero-byte write of a non-empty buffer would loop forever.
            if (n == 0) return fail(Error::InputOutput);
            done += size_t(n);
        }
        return ok();
    }

    Status truncate(File f, uint64_t size) override {
        while (::ftruncate(f.fd, off_t(size)) != 0) {
            if (errno != EINTR) return fail_errno();
        }
        return ok();
    }

    Status sync(File f) override {
        if (::fsync(f.fd) != 0) return fail_errno();
        return ok();
    }

    Status datasync(File f) override {
        if (::fdatasync(f.fd) != 0) return fail_errno();
        return ok();
    }

    Status sync_dir(Dir d) override {
        if (::fsync(d.fd) != 0) return fail_errno();
        return ok();
    }

    Result<FileInfo> stat(File f) override {
        struct stat st;
        if (::fstat(f.fd, &st) != 0) return fail_errno();
        return info_of(st);
    }

    Result<FileInfo> stat_at(Dir dir, std::string_view name) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        struct stat st;
        if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
        return info_of(st);
    }

    Status rename(Dir from_dir, std::string_view from, Dir to_dir, std::string_view to) override {
        QV_ASSIGN_OR_RETURN(std::string a, c_name(from));
        QV_ASSIGN_OR_RETURN(std::string b, c_name(to));
        if (::renameat(from_dir.fd, a.c_str(), to_dir.fd, b.c_str()) != 0) return fail_errno();
        return ok();
    }

    Status rename_noreplace(Dir from_dir, std::string_view from, Dir to_dir,
                            std::string_view to) override {
        QV_ASSIGN_OR_RETURN(std::string a, c_name(from));
        QV_ASSIGN_OR_RETURN(std::string b, c_name(to));
        if (::syscall(SYS_renameat2, from_dir.fd, a.c_str(), to_dir.fd, b.c_str(),
                      RENAME_NOREPLACE) == 0) {
            return ok();
        }
        if (errno != EINVAL && errno != ENOSYS) return fail_errno();
        // The file system cannot refuse a replacement atomically: a hard link
        // fails with EEXIST when the target exists, and only then is the old
        // name dropped.
        if (::linkat(from_dir.fd, a.c_str(), to_dir.fd, b.c_str(), 0) != 0) return fail_errno();
        if (::unlinkat(from_dir.fd, a.c_str(), 0) != 0) return fail_errno();
        return ok();
    }

    Status unlink(Dir dir, std::string_view name) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        if (::unlinkat(dir.fd, n.c_str(), 0) != 0) return fail_errno();
        return ok();
    }

    Status rmdir(Dir dir, std::string_view name) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        if (::unlinkat(dir.fd, n.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
        return ok();
    }

    Status mkdir(Dir dir, std::string_view name, uint32_t mode) override {
        QV_ASSIGN_OR_RETURN(std::string n, c_name(name));
        if (::mkdirat(dir.fd, n.c_str(), mode_t(mode)) != 0) return fail_errno();
        return ok();
    }

    Result<std::vector<std::string>> list(Dir dir) override {
        // A fresh descriptor: readdir keeps its position in the open file
        // description, so reading through `dir` itself would disturb it.
        int fd = retry_eintr_open(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return fail_errno();
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int e = errno;
            ::close(fd);
            return fail(from_errno(e));
        }
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            struct dirent* ent = ::readdir(d);
            if (!ent) break;
            std::string_view n(ent->d_name);
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        int e = errno;
        ::closedir(d);
        if (e != 0) return fail(from_errno(e));
        return names;
    }

    Status try_lock_exclusive(File f) override {
        // flock, not fcntl record locks: record locks never conflict inside
        // one process and vanish when any descriptor of the file is closed.
        while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        return ok();
    }

    Status unlock(File f) override {
        while (::flock(f.fd, LOCK_UN) != 0) {
            if (errno == EINTR) continue;
            return fail_errno();
        }
        return ok();
    }

private:
    // Makes `name` (mode 0700) in the directory held by `at`, then syncs that
    // directory through a readable descriptor (O_PATH ones cannot be synced).
    static Status make_dir_durably(int at, const char* name) {
        if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) return fail_errno();
        int parent = retry_eintr_open(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (parent < 0) return fail_errno();
        int rc = ::fsync(parent);
        int e = errno;
        ::close(parent);
        if (rc != 0) return fail(from_errno(e));
        return ok();
    }

    static Result<Dir> open_dir_plain(int at, const char* name) {
        int fd = retry_eintr_open(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return fail_errno();
        return Dir{fd};
    }
};

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the directory held by `cur` is `dir` or lies below it; walks up
// through ".." to the root. Closes `cur`.
Result<bool> directory_chain_holds(int cur, const struct stat& dir) {
    for (;;) {
        struct stat here;
        struct stat up_st;
        if (::fstat(cur, &here) != 0) break;
        if (same_file(here, dir)) {
            ::close(cur);
            return true;
        }
        int up = retry_eintr_open(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        ::close(cur);
        if (up < 0) return fail_errno();
        cur = up;
        if (::fstat(cur, &up_st) != 0) break;
        // The root is its own parent.
        if (same_file(up_st, here)) {
            ::close(cur);
            return false;
        }
    }
    int e = errno;
    ::close(cur);
    return fail(from_errno(e));
}

}  // namespace

Result<bool> lands_within(std::string_view path, Dir dir) {
    constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
    struct stat want;
    if (::fstat(dir.fd, &want) != 0) return fail_errno();
    QV_ASSIGN_OR_RETURN(std::string p, c_name(path));
    for (int links = 0;; links++) {
        size_t slash = p.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
        int fd = retry_eintr_open(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) return fail_errno();
        struct stat st;
        if (name.empty() || ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
            return directory_chain_holds(fd, want);
        }
        // A link lands where its target does.
        char target[4096];
        ssize_t n = ::readlinkat(fd, name.c_str(), target, sizeof target);
        ::close(fd);
        if (n < 0) return fail_errno();
        if (n == 0) return fail(Error::FileNotFound);
        if (size_t(n) == sizeof target) return fail(Error::NameTooLong);
        if (links == kMaxLinks) return fail(Error::Unexpected);
        std::string resolved(target, size_t(n));
        p = resolved[0] == '/' ? resolved : folder + "/" + resolved;
    }
}

Fs& posix_fs() {
    static PosixFs fs;
    return fs;
}

}  // namespace qv::platform
