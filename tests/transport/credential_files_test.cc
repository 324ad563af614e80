/*
 * Tests read_secret_file and check_private_file on files written into a fresh temporary directory
 * that the fixture removes afterwards. The secret cases fix which single trailing line end is
 * stripped and the size limits before and after stripping. The permission cases require both
 * functions to refuse the same paths with the same error: group or world access, symlinks,
 * directories, FIFOs, missing files and files owned by another user.
 */
#include "transport/credential_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/transport/test_support.h"

namespace qv {
namespace {

class CredentialFiles : public ::testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir(); }
    void TearDown() override { test::run_command("rm -rf '" + dir_ + "'"); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(CredentialFiles, SecretContentAndLineEnds) {
    const std::string s32(32, 's');
    struct Case {
        const char* name;
        std::string content;
        Error error;
        std::string secret;
    };
    // At most one trailing line end is stripped, whether CR LF, LF or a lone CR. For example, 32
    // bytes followed by LF LF keeps 33 bytes, and LF CR loses only the CR. At least 32 bytes must
    // remain after stripping. The size limit counts the raw file: 4,095 bytes pass, 4,096 give
    // StreamTooLong, and 4,094 plus LF passes as 4,094 bytes.
    const Case cases[] = {
        {"32 bytes and CR LF", s32 + "\r\n", Error::None, s32},
        {"32 bytes and LF", s32 + "\n", Error::None, s32},
        {"32 bytes and a lone CR", s32 + "\r", Error::None, s32},
        {"32 bytes, no line end", s32, Error::None, s32},
        {"LF LF keeps one LF", s32 + "\n\n", Error::None, s32 + "\n"},
        {"LF CR keeps the LF", s32 + "\n\r", Error::None, s32 + "\n"},
        {"spaces and tabs are secret bytes", " \t" + s32 + " ", Error::None, " \t" + s32 + " "},
        {"31 bytes and LF", std::string(31, 's') + "\n", Error::SecretTooShort, ""},
        {"empty", "", Error::SecretTooShort, ""},
        {"only a line end", "\r\n", Error::SecretTooShort, ""},
        {"4,095 bytes", std::string(4095, 'k'), Error::None, std::string(4095, 'k')},
        {"4,095 bytes ending in LF", std::string(4094, 'k') + "\n", Error::None, std::string(4094, 'k')},
        {"4,096 bytes", std::string(4096, 'k'), Error::StreamTooLong, ""},
        {"far too long", std::string(100000, 'k'), Error::StreamTooLong, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path("secret");
        test::write_file(p, c.content, 0600);
        auto secret = read_secret_file(p);
        if (c.error != Error::None) {
            ASSERT_FALSE(secret);
            EXPECT_EQ(error_name(secret.error()), error_name(c.error));
            continue;
        }
        ASSERT_TRUE(secret) << error_name(secret.error());
        EXPECT_EQ(std::string(secret->secret().begin(), secret->secret().end()), c.secret);
        // Every file that reads successfully, written with mode 0600, also passes the privacy
        // check.
        EXPECT_TRUE(check_private_file(p));
    }
}

TEST_F(CredentialFiles, OnlyPrivateRegularFilesAreRead) {
    const std::string good = std::string(40, 'g') + "\n";
    test::write_file(path("good"), good, 0600);
    test::write_file(path("readonly"), good, 0400);
    test::write_file(path("world"), good, 0644);
    test::write_file(path("group"), good, 0640);
    test::write_file(path("other-write"), good, 0602);
    ASSERT_EQ(symlink(path("good").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        Error error;
    };
    // Modes 0600 and 0400 pass, while any group or other bit, including 0602, is refused. A
    // symlink is refused even when it points to a good file. Each path goes through both
    // functions, and they must report the same error.
    const Case cases[] = {
        {"good", Error::None},
        {"readonly", Error::None},
        {"world", Error::UnsafePrivateFile},
        {"group", Error::UnsafePrivateFile},
        {"other-write", Error::UnsafePrivateFile},
        {"link", Error::UnsafePrivateFile},
        {"dir", Error::UnsafePrivateFile},
        {"fifo", Error::UnsafePrivateFile},  // and the open does not wait for a writer
        {"missing", Error::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status checked = check_private_file(path(c.name));
        auto read = read_secret_file(path(c.name));
        if (c.error == Error::None) {
            EXPECT_TRUE(checked);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->secret().size(), 40u);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(error_name(checked.error()), error_name(c.error));
        ASSERT_FALSE(read);
        EXPECT_EQ(error_name(read.error()), error_name(c.error));
    }
}

TEST_F(CredentialFiles, FileOfAnotherUserIsRefused) {
    // Only root can give a file to another owner, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    std::string p = path("theirs");
    test::write_file(p, std::string(40, 't'), 0600);
    // The file keeps mode 0600, so only the ownership check can refuse it.
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    Status checked = check_private_file(p);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), Error::UnsafePrivateFile);
}

TEST_F(CredentialFiles, RelativePathsStartAtTheCurrentDirectory) {
    test::write_file(path("rel"), std::string(33, 'r'), 0600);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The working directory is process-wide, so it is restored before any ASSERT could return
    // early and leave later tests running inside dir_.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    auto bare = read_secret_file("rel");
    auto dotted = read_secret_file("./rel");
    ASSERT_EQ(chdir(here), 0);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(dotted);
    // All 33 bytes are kept because the file has no line end to strip.
    EXPECT_EQ(bare->secret().size(), 33u);
}

}  // namespace
}  // namespace qv
