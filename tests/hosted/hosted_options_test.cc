// The native open's checks, which start nothing, and the status each
// start-up error gives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "client/hosted/cluster_handle.h"
#include "tests/hosted/hosted_test_support.h"
#include "tests/transport/test_support.h"

namespace qv::test {
namespace {

struct OpenCase {
    const char* name;
    std::function<void(CClusterOptions&)> change;
};

// Each case changes one field of an otherwise valid one-member record and must get Misuse. The
// thread count is checked against a baseline and dir/d is checked to be absent, so every one of
// these refusals comes before any thread starts or any file is made.
TEST(HostedOptions, EveryRefusedRecordGivesMisuseAndStartsNothing) {
    // Sized for the largest case, so "secret of 4097" points at 4097 real bytes and only the
    // length is at fault.
    static uint8_t secret[4097];
    std::string dir = make_temp_dir();
    const std::vector<OpenCase> cases = {
        {"size 104", [](CClusterOptions& o) { o.size = 104; }},
        {"no directory", [](CClusterOptions& o) { o.directory = nullptr; }},
        {"no members", [](CClusterOptions& o) { o.member_count = 0; }},
        {"37 members", [](CClusterOptions& o) { o.member_count = 37; }},
        {"secret and file", [](CClusterOptions& o) { o.secret = secret, o.secret_len = 40, o.auth_file = "x"; }},
        {"file and length", [](CClusterOptions& o) { o.secret_len = 40, o.auth_file = "x"; }},
        {"length without secret", [](CClusterOptions& o) { o.secret_len = 40; }},
        {"empty secret", [](CClusterOptions& o) { o.secret = secret, o.secret_len = 0; }},
        {"secret of 4097", [](CClusterOptions& o) { o.secret = secret, o.secret_len = 4097; }},
        {"member list null", [](CClusterOptions& o) { o.members = nullptr; }},
        {"address null", [](CClusterOptions& o) { const_cast<CClusterMember*>(o.members)[0].address = nullptr; }},
        {"role 5", [](CClusterOptions& o) { const_cast<CClusterMember*>(o.members)[0].role = 5; }},
        {"role -1", [](CClusterOptions& o) { const_cast<CClusterMember*>(o.members)[0].role = -1; }},
        {"cert alone", [](CClusterOptions& o) { o.tls_cert = "c"; }},
        {"key and ca alone", [](CClusterOptions& o) { o.tls_key = "k", o.tls_ca = "a"; }},
    };
    // Taken before any open, for comparison once all cases have run.
    const size_t threads = thread_baseline();
    for (const OpenCase& c : cases) {
        MemberOptions m(dir + "/d", 1, {{loopback(free_port()), 0}});
        c.change(m.options);
        // Seeded with a non-null value, the address of m, so a null handle afterwards shows that
        // the open cleared it.
        ClusterHandle* handle = reinterpret_cast<ClusterHandle*>(&m);
        EXPECT_EQ(qavelbase_cluster_open(&m.options, &handle), StatusCode::Misuse) << c.name;
        // The handle is checked for every case except the size mismatch.
        if (std::strcmp(c.name, "size 104") != 0) {
            EXPECT_EQ(handle, nullptr) << c.name;
        }
    }
    // A null options pointer, and a valid record with a null out-pointer, are refused as well.
    EXPECT_EQ(qavelbase_cluster_open(nullptr, nullptr), StatusCode::Misuse);
    MemberOptions m(dir + "/d", 1, {{loopback(free_port()), 0}});
    EXPECT_EQ(qavelbase_cluster_open(&m.options, nullptr), StatusCode::Misuse);
    EXPECT_EQ(thread_count(), threads);
    // `test -e` exits with 1 when the path is absent, so 1 here means that no refused open created
    // dir/d.
    EXPECT_EQ(run_command("test -e '" + dir + "/d'"), 1) << "a refused open created the directory";
    run_command("rm -rf '" + dir + "'");
}

// 4096 bytes is one less than the refused 4097. The start then fails on the TLS files, and Failure
// rather than Misuse shows that the open's checks let the secret through.
TEST(HostedOptions, ASecretOf4096BytesPassesTheOpensChecks) {
    static uint8_t secret[4096];
    std::string dir = make_temp_dir();
    MemberOptions m(dir + "/d", 1, {{loopback(free_port()), 0}});
    m.options.secret = secret;
    m.options.secret_len = sizeof(secret);
    // Unreadable credentials end the start later, with a failure status.
    m.options.tls_cert = "/nonexistent/c.pem";
    m.options.tls_key = "/nonexistent/k.pem";
    m.options.tls_ca = "/nonexistent/a.pem";
    ClusterHandle* handle = nullptr;
    EXPECT_EQ(qavelbase_cluster_open(&m.options, &handle), StatusCode::Failure);
    EXPECT_EQ(handle, nullptr);
    run_command("rm -rf '" + dir + "'");
}

// Errors in the member list or the credential mode map to Misuse. Start-up timeouts, thread and
// memory failures, a missing file and a short secret map to Failure.
TEST(HostedOptions, StartErrorsOnTheMemberListAreMisuseAndTheRestFailure) {
    const std::vector<Error> misuse = {
        Error::InvalidEndpoint,       Error::DevPskWithUnixSocket,  Error::DevPskNeedsSecret,
        Error::DevPskWithTls,         Error::DevPskNeedsLoopback,   Error::NotMember,
        Error::InvalidNodeId,         Error::DuplicateNodeId,       Error::InvalidSecretProvider,
        Error::InvalidMemberCount,    Error::DuplicateEndpoint,     Error::InvalidVoterCount,
        Error::CampaignerRequired,    Error::UnixSocketNeedsSingleMember, Error::UnixSocketGateway,
        Error::DevPskWithInsecureTcp};
    for (Error e : misuse) EXPECT_EQ(cluster_status_from_error(e), StatusCode::Misuse) << error_name(e);
    for (Error e : {Error::ServerStartupTimeout, Error::ServerStartupFailed, Error::OutOfMemory,
                    Error::ThreadSpawnFailed, Error::FileNotFound, Error::SecretTooShort})
        EXPECT_EQ(cluster_status_from_error(e), StatusCode::Failure) << error_name(e);
}

std::vector<HostedMemberSpec> specs(const std::vector<std::pair<uint32_t, int32_t>>& list) {
    std::vector<HostedMemberSpec> out;
    for (auto [id, role] : list) out.push_back({id, "127.0.0.1:" + std::to_string(7000 + id), role});
    return out;
}

// Reordering the members, or adding ids 9, 7 and 8 with roles 2, 3 and 4, keeps the id. Changing
// the cluster id from "blue" to "green", or swapping the role-1 member 3 for member 4, changes it.
// So only role-0 and role-1 members and the cluster id count.
TEST(HostedOptions, TheDatabaseIdDependsOnTheVotersAndTheClusterIdOnly) {
    auto a = derive_database_id(specs({{1, 0}, {2, 0}, {3, 1}}), "blue");
    EXPECT_EQ(derive_database_id(specs({{3, 1}, {1, 0}, {2, 0}}), "blue"), a);
    EXPECT_EQ(derive_database_id(specs({{2, 0}, {3, 1}, {9, 2}, {1, 0}, {7, 3}, {8, 4}}), "blue"), a);
    EXPECT_NE(derive_database_id(specs({{1, 0}, {2, 0}, {3, 1}}), "green"), a);
    EXPECT_NE(derive_database_id(specs({{1, 0}, {2, 0}, {4, 1}}), "blue"), a);
    // An empty cluster id and a default-constructed string_view give the same id.
    EXPECT_EQ(derive_database_id(specs({{1, 0}}), ""), derive_database_id(specs({{1, 0}}), std::string_view{}));
}

}  // namespace
}  // namespace qv::test
