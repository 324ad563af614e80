// Shared fixtures of the journal tests: raw file access for planting damage
// the engine must notice, and records to journal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/consensus/paxos_output.h"
#include "engine/consensus/paxos_value.h"
#include "engine/journal/journal_recovery.h"
#include "platform/fs.h"
#include "tests/platform/temp_dir.h"

namespace qv::testing {

using ScratchDir = test::TempDir;

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline DatabaseId test_database_id() {
    DatabaseId id{};
    for (int i = 0; i < 16; i++) id[i] = uint8_t(i + 1);
    return id;
}

inline PersistRecord promise_record(uint64_t round, uint32_t node = 1) {
    PersistRecord r;
    r.kind = JournalRecordKind::promise;
    r.ballot = {round, 0, node};
    return r;
}

inline PersistRecord accept_record(uint64_t slot, const PaxosValue& v, uint64_t round = 1) {
    PersistRecord r;
    r.kind = JournalRecordKind::accept;
    r.ballot = {round, 0, 1};
    r.slot = slot;
    r.value = v;
    return r;
}

inline PersistRecord commit_record(uint64_t slot, const PaxosValue& v) {
    PersistRecord r;
    r.kind = JournalRecordKind::commit;
    r.slot = slot;
    r.value = v;
    return r;
}

inline PaxosValue pair_value(uint64_t a, uint64_t b = 0) {
    Command c;
    c.kind = CommandKind::pair;
    c.pair = {a, b};
    return make_command_value(c);
}

// For one case of a table: a journal of its own holding `records`, closed,
// then handed to `check` as the next open finds it.
template <class Check>
void reopened_with(const std::vector<PersistRecord>& records, Check check) {
    platform::Fs& fs = platform::posix_fs();
    ScratchDir dir;
    auto d = fs.open_dir_path(dir.path(), false);
    ASSERT_TRUE(d);
    {
        auto j = open_journal(fs, *d, test_database_id());
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->writer->append(records));
    }
    check(open_journal(fs, *d, test_database_id()));
    fs.close(*d);
}

}  // namespace qv::testing
