// Engine open and close: what a first open creates, what a reopen keeps, the
// refusals of the open sequence, and the native functions around them.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "engine/api/native_handle.h"
#include "engine/api/qavelbase.h"
#include "engine/image_checks.h"
#include "engine/store/identity_file_format.h"
#include "tests/engine/counting_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Traces a first open of a missing directory: it writes an identity, leads as configuration 1, and
// writes the meta schema. It then checks that a reopen of the same directory keeps the database id
// and still accepts writes.
TEST(EngineOpen, FreshDirectoryGetsIdentityElectsItselfAndCreatesTheMetaSchema) {
    TempDir dir;
    std::string path = dir / "data";
    // Starts zeroed and is filled inside the scope, so the id is still available after the first
    // engine is destroyed.
    DatabaseId database_id{};
    {
        // The engine is scoped so it is destroyed before the identity file is read and before the
        // reopen; a second open of a locked directory is refused, as a later test shows.
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_TRUE(paxos_is_leader(*e->core));
        EXPECT_TRUE(e->standalone);
        EXPECT_EQ(e->configuration_id, 1u);
        database_id = e->database_id;
        EXPECT_NE(database_id, DatabaseId{});
        // The meta schema is the first replicated write.
        EXPECT_EQ(e->applied.last_write_slot, e->applied.applied_slot);
        // A nonzero slot shows that something was written through the log before the caller got
        // the engine.
        EXPECT_NE(e->applied.last_write_slot, 0u);
        EXPECT_EQ(query(*e, "select key, value from __qavel_meta where key in ('schema_version', 'write_seq') order by key"),
                  (std::vector<std::string>{"schema_version|1", "write_seq|0"}));
        EXPECT_FALSE(e->vec_version.empty());
    }
    // Read from disk after the engine is gone, so this checks what was persisted rather than what
    // is held in memory.
    std::string text = read_text(path + "/identity");
    // The decoder takes a byte span, so the string's characters are viewed as uint8_t without a
    // copy.
    auto identity = decode_identity({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->node_id, 1u);
    EXPECT_EQ(identity->configuration_id, 1u);
    EXPECT_EQ(identity->role, NodeRole::DataVoter);
    EXPECT_EQ(identity->database_id, database_id);

    // The reopen finds the identity and journal in place; the same database id proves nothing was
    // created afresh.
    EnginePtr again = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->database_id, database_id);
    EXPECT_TRUE(paxos_is_leader(*again->core));
    EXPECT_TRUE(write_sql(*again, "create table t(x)"));
}

// One refused option set: the role and voter list to use, and the error that open must report.
struct OptionCase {
    const char* name;
    NodeRole role;
    std::vector<uint32_t> voters;
    Error expected;
};

// Each case is invalid from the options alone, so the open must fail before it creates the data
// directory.
TEST(EngineOpen, OptionsThatNeedNoFilesAreRefusedBeforeTheDirectoryIsTouched) {
    // The cases: a gateway has no local store; a standby needs voters; ten voters is too many;
    // node id 0 is invalid; a repeated id is a duplicate.
    const OptionCase cases[] = {
        {"gateway", NodeRole::Gateway, {}, Error::RoleHasNoLocalStore},
        {"standby alone", NodeRole::Standby, {}, Error::VotersRequired},
        {"ten voters", NodeRole::DataVoter, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, Error::TooManyMembers},
        {"voter zero", NodeRole::DataVoter, {0, 1, 2}, Error::InvalidNodeId},
        {"voter twice", NodeRole::DataVoter, {1, 2, 2}, Error::DuplicateNodeId},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Starts from options that would open, then changes only role and voters, so each refusal
        // comes from those two fields.
        EngineOptions o = standalone_options(dir / "data");
        o.role = c.role;
        o.voter_ids = c.voters;
        auto opened = engine_open(platform::posix_fs(), o);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.expected);
        // The directory's absence shows the check ran before any file work.
        EXPECT_FALSE(fs::exists(dir / "data"));
    }
}

// Refusals from the stored identity: a different node id, a different role, and a role value that
// cannot be parsed.
TEST(EngineOpen, IdentityMismatchesAreRefused) {
    TempDir dir;
    std::string path = dir / "data";
    { ASSERT_TRUE(open_engine(platform::posix_fs(), standalone_options(path))); }
    EngineOptions other_node = standalone_options(path);
    other_node.node_id = 2;
    auto a = engine_open(platform::posix_fs(), other_node);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), Error::NodeIdMismatch);

    EngineOptions other_role = standalone_options(path);
    other_role.role = NodeRole::Witness;
    auto b = engine_open(platform::posix_fs(), other_role);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), Error::NodeRoleMismatch);

    std::string identity = read_text(path + "/identity");
    // Swaps 15 characters for 15, so the file keeps its shape and only the role value is unknown.
    identity.replace(identity.find("role=data-voter"), 15, "role=bard-voter");
    write_text(path + "/identity", identity);
    auto c = engine_open(platform::posix_fs(), standalone_options(path));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), Error::CorruptIdentity);
}

TEST(EngineOpen, SecondOpenOfALockedDirectoryIsRefused) {
    TempDir dir;
    EnginePtr first = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(first);
    // The first engine still holds the lock, so this open must fail.
    auto second = engine_open(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), Error::NodeLocked);
    // The refused open released nothing of the first.
    EXPECT_TRUE(write_sql(*first, "create table t(x)"));
}

// A file some other layout leaves behind, and the error an open must give when it finds that file.
struct LayoutCase {
    const char* name;
    const char* file;
    Error expected;
};

// Each file is put into an otherwise empty directory; open must refuse without rewriting it or
// creating any file of its own.
TEST(EngineOpen, ForeignLayoutsAreRefusedWithoutBeingAdopted) {
    const LayoutCase cases[] = {
        {"legacy pointer", "CURRENT", Error::UnsupportedLegacyFormat},
        {"legacy log", "paxos-0000000000000001.log", Error::UnsupportedLegacyFormat},
        {"image without journal", "current.db", Error::StateMismatch},
        {"wal without journal", "current.db-wal", Error::StateMismatch},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "data");
        // The marker content lets the test see afterwards that the file was neither replaced nor
        // truncated.
        write_text(dir / "data/" + c.file, "precious");
        auto opened = engine_open(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.expected);
        EXPECT_EQ(read_text(dir / "data/" + c.file), "precious");
        // No identity, lock or consensus folder shows the refusal came before the open began
        // laying out the directory.
        EXPECT_FALSE(fs::exists(dir / "data/identity"));
        EXPECT_FALSE(fs::exists(dir / "data/LOCK"));
        EXPECT_FALSE(fs::exists(dir / "data/consensus"));
    }
}

// Raises the stored search_feature_version to 2 through an ordinary write, so the journal and the
// image agree, and checks that the reopen refuses the value.
TEST(EngineOpen, AnImageOfANewerSearchFeatureLevelIsRefused) {
    TempDir dir;
    std::string path = dir / "data";
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(execute_write(*e, false,
                                  WriteRequest::of_script("update main.__qavel_meta set value = '2' "
                                                          "where key = 'search_feature_version'"),
                                  SessionKey{}, nullptr));
    }
    auto opened = engine_open(platform::posix_fs(), standalone_options(path));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), Error::SearchFeatureTooNew);
}

TEST(EngineOpen, ImageWhoseBatchIdDiffersFromTheJournalIsAStateMismatch) {
    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    EXPECT_TRUE(check_image_batch_id(*e));
    // Flipping the low bit of the first byte makes the in-memory batch id differ from the one the
    // image records.
    e->applied.last_write_batch_id[0] ^= 1;
    auto st = check_image_batch_id(*e);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::StateMismatch);
}

// Covers the C entry points: argument misuse, a path that cannot be a directory, a real open, and
// a reopen after close.
TEST(NativeOpen, ArgumentsVersionAndRoundTrip) {
    EXPECT_STREQ(qavelbase_version(), "0.7.0");
    // An address no call would return; it shows whether a refused call wrote to out.
    NativeHandle* sentinel = reinterpret_cast<NativeHandle*>(0x1);
    NativeHandle* out = sentinel;
    // A null path is misuse, and out keeps the sentinel untouched.
    EXPECT_EQ(qavelbase_open(nullptr, &out), StatusCode::Misuse);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(qavelbase_open("/tmp", nullptr), StatusCode::Misuse);
    // Closing a null handle must simply return.
    qavelbase_close(nullptr);

    TempDir dir;
    write_text(dir / "file", "x");
    // A path under a regular file cannot be created, and a failed open sets out to nullptr.
    EXPECT_EQ(qavelbase_open((dir / "file/data").c_str(), &out), StatusCode::Failure);
    EXPECT_EQ(out, nullptr);

    ASSERT_EQ(qavelbase_open((dir / "data").c_str(), &out), StatusCode::Ok);
    ASSERT_NE(out, nullptr);
    // The handle's object field holds the Engine, which lets the test check the defaults the C
    // open chose.
    auto* engine = static_cast<Engine*>(out->object);
    EXPECT_EQ(engine->node_id, 1u);
    EXPECT_EQ(engine->storage_ceiling, uint64_t(68719476736));
    qavelbase_close(out);
    // The lock went with the close.
    ASSERT_EQ(qavelbase_open((dir / "data").c_str(), &out), StatusCode::Ok);
    qavelbase_close(out);
}

}  // namespace
}  // namespace qv::test

#include "engine/store/database_id.h"
#include "engine/store/registry.h"

namespace qv::test {
namespace {

// A first open given a member list decides registry 1 and writes it. Later opens read it back, and
// damage to the pointer, the blob or a JOIN file is refused.
TEST(EngineOpen, AFirstRegistryFromTheMembersIsKeptAndChecked) {
    TempDir dir;
    std::string path = dir / "data";
    EngineOptions o = standalone_options(path);
    auto member = parse_member_endpoint(1, NodeRole::DataVoter, "127.0.0.1:7001");
    ASSERT_TRUE(member);
    o.members = {*member};
    DatabaseId database_id{};
    {
        EnginePtr e = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->registry);
        EXPECT_TRUE(e->standalone);
    }
    // The REGISTRY pointer begins with the 16 hex digits that name registry 1.
    EXPECT_EQ(read_text(path + "/REGISTRY").substr(0, 16), "0000000000000001");
    {
        // The decided registry now names the voters; no members needed.
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->registry);
        // The voter count comes from the decided registry, because these options carry no members.
        EXPECT_EQ(e->voters.count, 1);
        database_id = e->database_id;
    }
    // One damaging rewrite: the file to change, its new content, and the error that open must
    // report.
    struct Damage {
        const char* name;
        const char* file;
        std::string content;
        Error expected;
    };
    // The stored registry blob, read so the cases can truncate it to 31 bytes or change its last
    // byte.
    std::string blob = read_text(path + "/registries/0000000000000001");
    // The pointer must be 16 hex digits. The blob must be complete with a matching digest. A JOIN
    // file must name this database, this registry digest and the current configuration.
    const Damage cases[] = {
        {"pointer of 15 digits", "REGISTRY", "000000000000001\n", Error::CorruptRegistryPointer},
        {"pointer not hex", "REGISTRY", "000000000000000g\n", Error::CorruptRegistryPointer},
        {"blob of 31 bytes", "registries/0000000000000001", blob.substr(0, 31), Error::CorruptRegistry},
        {"blob digest", "registries/0000000000000001", blob.substr(0, blob.size() - 1) + "x", Error::CorruptRegistry},
        {"JOIN for another database", "JOIN",
         "format=1\ndatabase_id=1\nconfiguration_id=1\nregistry_digest=" + std::string(64, '0') + "\n",
         Error::DatabaseMismatch},
        {"JOIN for another registry", "JOIN",
         "format=1\ndatabase_id=" + database_id_text(database_id) +
             "\nconfiguration_id=1\nregistry_digest=" + std::string(64, '0') + "\n",
         Error::RegistryMismatch},
        {"JOIN for a later configuration", "JOIN",
         "format=1\ndatabase_id=" + database_id_text(database_id) +
             "\nconfiguration_id=2\nregistry_digest=" + std::string(64, '0') + "\n",
         Error::RegistryMismatch},
    };
    // Each case saves the file, writes the damage, opens, then restores the file, so every case
    // starts from the good directory.
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::string file = path + "/" + d.file;
        std::string saved = read_text(file);
        write_text(file, d.content);
        auto opened = engine_open(platform::posix_fs(), standalone_options(path));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), d.expected);
        // When read_text returned the "<absent>" marker, the file did not exist before the case,
        // so it is removed rather than rewritten.
        if (saved == "<absent>") {
            std::filesystem::remove(file);
        } else {
            write_text(file, saved);
        }
    }
    // Only works if every restore above was exact.
    EXPECT_TRUE(open_engine(platform::posix_fs(), standalone_options(path)));
}

TEST(EngineOpen, JoinRules) {
    TempDir dir;
    std::filesystem::create_directories(dir / "witness");
    // A JOIN file in a directory that is about to be opened as a witness.
    write_text(dir / "witness/JOIN", "format=1\ndatabase_id=1\nconfiguration_id=2\nregistry_digest=" +
                                          std::string(64, '0') + "\n");
    EngineOptions witness = standalone_options(dir / "witness");
    witness.role = NodeRole::Witness;
    auto a = engine_open(platform::posix_fs(), witness);
    ASSERT_FALSE(a);
    // Only a data voter may join.
    EXPECT_EQ(a.error(), Error::JoinRequiresDataVoter);

    // A member of a later configuration with nothing applied must be joining.
    std::filesystem::create_directories(dir / "late");
    write_text(dir / "late/identity",
               "format=3\nnode_id=1\ndatabase_id=" + std::string(32, 'a') + "\nconfiguration_id=2\nrole=data-voter\n");
    auto b = engine_open(platform::posix_fs(), standalone_options(dir / "late"));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), Error::JoinDescriptorRequired);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// A process that died between an append and its sync leaves records only
// the page cache holds. The open replays them into current.db, so it must
// make them durable first, or a power cut leaves the image ahead of the log.
TEST(EngineOpen, RecoveredJournalIsDurableBeforeTheRebuildWritesTheImage) {
    // The first engine writes and closes, leaving a journal that the next open replays.
    TempDir dir;
    std::string path = dir / "data";
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1)"));
    }
    // Records each file call the open makes, in order.
    CountingFs counting;
    EnginePtr e = open_engine(counting, standalone_options(path));
    ASSERT_TRUE(e);
    int journal_fd = e->journal->active.file.fd;
    // The first write-kind event the open made, of any kind of file.
    auto first_write = std::find_if(counting.log.begin(), counting.log.end(), [](auto& ev) { return ev.first == 'w'; });
    // The first sync issued on the journal's own descriptor.
    auto journal_sync = std::find(counting.log.begin(), counting.log.end(), std::make_pair('s', journal_fd));
    ASSERT_NE(first_write, counting.log.end());
    ASSERT_NE(journal_sync, counting.log.end());
    // The journal sync must come before the first write the rebuild makes.
    EXPECT_LT(journal_sync - counting.log.begin(), first_write - counting.log.begin());
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// consensus/ without a journal in it (a first open that died before its
// MANIFEST) holds no log either: an image beside it is refused, untouched.
TEST(EngineOpen, AnImageBesideAnEmptyJournalFolderIsRefused) {
    // Each image file on its own beside the empty folder.
    for (const char* file : {"current.db", "current.db-wal"}) {
        SCOPED_TRACE(file);
        TempDir dir;
        std::string path = dir / "data";
        // An empty consensus folder, with no MANIFEST and no journal.
        std::filesystem::create_directories(path + "/consensus");
        write_text(path + "/" + file, "precious");
        // Refused every time: a journal the first refusal left behind would
        // make the next open rebuild over the image.
        for (int attempt = 0; attempt < 2; attempt++) {
            auto opened = engine_open(platform::posix_fs(), standalone_options(path));
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), Error::StateMismatch);
            EXPECT_EQ(read_text(path + "/" + file), "precious");
        }
        // No MANIFEST was written, so no refusal left a journal behind.
        EXPECT_FALSE(std::filesystem::exists(path + "/consensus/MANIFEST"));
        // No lock remains, so the refusal released it or never took it.
        EXPECT_FALSE(std::filesystem::exists(path + "/LOCK"));
    }
}

}  // namespace
}  // namespace qv::test
