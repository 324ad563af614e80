// An image rebuilt from the journal alone equals the live one: a copy of a
// data directory without current.db, its WAL and the barriers reopens with
// the same content and heads.
#include <algorithm>
#include <filesystem>

#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A workload of tables, an index, fts5 and vec0 tables, a 10 MiB blob, an update, a delete and an
// alter runs live. The copied directory loses its image, WAL, shm and both APPLIED files, so the
// reopen must rebuild everything from the journal and match the live dump and heads.
TEST(RebuildEquivalence, AMixedWorkloadRebuildsFromTheJournalAlone) {
    TempDir dir;
    std::string original = dir / "original";
    std::vector<std::string> before;
    EngineHeads live;
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(original));
        ASSERT_TRUE(e);
        const char* workload[] = {
            "create table docs(id integer primary key, title text, body text)",
            "create index docs_title on docs(title)",
            "create virtual table docs_fts using fts5(title, body)",
            "create virtual table docs_vec using vec0(embedding float[4])",
            "insert into docs(title, body) values ('alpha', 'the first document'), ('beta', 'a second one')",
            "insert into docs_fts(title, body) select title, body from docs",
            "insert into docs_vec(rowid, embedding) values (1, '[0.1, 0.2, 0.3, 0.4]'), (2, '[1, 0, 0, 0]')",
            "create table blobs(b blob)",
            "insert into blobs values (randomblob(10 * 1024 * 1024))",
            "update docs set body = body || ' (edited)' where id = 2",
            "delete from docs_vec where rowid = 1",
            "alter table docs add column tag text default 'x'",
        };
        for (const char* sql : workload) {
            auto out = write_sql(*e, sql);
            ASSERT_TRUE(out) << sql << ": " << error_name(out.error()) << " " << e->sql.last_sql_error.message();
        }
        EXPECT_EQ(query(*e, "select rowid from docs_fts where docs_fts match 'second'"), std::vector<std::string>{"2"});
        before = logical_dump(*e);
        live = heads(*e);
    }
    std::string copy = dir / "copy";
    // The copy is made after the engine's scope has closed, so it captures the files as the close
    // left them.
    fs::copy(original, copy, fs::copy_options::recursive);
    // With these files gone, nothing on disk but the journal and the payloads can supply the
    // content.
    for (const char* name : {"current.db", "current.db-wal", "current.db-shm", "consensus/APPLIED.0", "consensus/APPLIED.1"}) {
        fs::remove(copy + "/" + name);
    }
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(copy));
    ASSERT_TRUE(e);
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(logical_dump(*e), before);
    EXPECT_EQ(query(*e, "select rowid from docs_fts where docs_fts match 'second'"), std::vector<std::string>{"2"});
    // rowid 1 was deleted from docs_vec, so the single nearest neighbour to [1, 0, 0, 0] must be
    // rowid 2.
    EXPECT_EQ(query(*e, "select rowid from docs_vec where embedding match '[1, 0, 0, 0]' and k = 1"),
              std::vector<std::string>{"2"});
    EXPECT_EQ(query(*e, "pragma integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace qv::test
