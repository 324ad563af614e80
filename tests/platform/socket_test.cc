// Unix listeners: a socket file that nobody will ever listen on is not left
// behind.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

// Makes listen() fail with EACCES for the calling thread only: a seccomp
// filter belongs to the thread that installs it and ends with it.
bool refuse_listen_on_this_thread() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_listen, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(UnixListener, AFailedListenRemovesTheSocketFile) {
    TempDir dir;
    std::string path = dir / "refused.sock";
    auto address = platform::unix_address(path);
    ASSERT_TRUE(address);
    bool filtered = false;
    std::optional<Result<platform::Socket>> listener;
    std::thread refused([&] {
        filtered = refuse_listen_on_this_thread();
        if (filtered) listener = platform::listen_socket(*address, 4);
    });
    refused.join();
    if (!filtered) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_TRUE(listener.has_value());
    ASSERT_FALSE(*listener);
    EXPECT_FALSE(path_exists(path));

    // The path is free for the next listener, which keeps its file.
    auto again = platform::listen_socket(*address, 4);
    ASSERT_TRUE(again) << error_name(again.error());
    EXPECT_TRUE(path_exists(path));
    platform::close_socket(*again);
}

}  // namespace
}  // namespace qv::test
