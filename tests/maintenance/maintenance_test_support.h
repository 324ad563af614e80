// Fixtures of the maintenance tests: a file layer that can skip syncs or fail
// chosen operations, slots decided in bulk, a data directory grown past
// several sealed journal segments, and reads of the image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_pump.h"
#include "engine/journal/segment_format.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/forwarding_fs.h"

namespace qv::test {

// Passes everything to the real file layer, except that syncs can be skipped
// (to grow a large journal quickly; nothing here survives a power cut) and
// that renames and unlinks can be made to fail by name.
class FaultFs final : public ForwardingFs {
public:
    bool skip_syncs = false;
    // The error a rename from or to `name`, or an unlink of it, fails with;
    // none: it runs.
    std::function<std::optional<Error>(std::string_view name)> fail_name;

    Status sync(platform::File f) override { return skip_syncs ? ok() : inner_.sync(f); }
    Status datasync(platform::File f) override { return skip_syncs ? ok() : inner_.datasync(f); }
    Status sync_dir(platform::Dir d) override { return skip_syncs ? ok() : inner_.sync_dir(d); }
    Status rename(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        if (auto e = injected(from) ? injected(from) : injected(to)) return fail(*e);
        return inner_.rename(a, from, b, to);
    }
    Status rename_noreplace(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        if (auto e = injected(from) ? injected(from) : injected(to)) return fail(*e);
        return inner_.rename_noreplace(a, from, b, to);
    }
    Status unlink(platform::Dir dir, std::string_view name) override {
        if (auto e = injected(name)) return fail(*e);
        return inner_.unlink(dir, name);
    }

private:
    std::optional<Error> injected(std::string_view name) const {
        return fail_name ? fail_name(name) : std::nullopt;
    }
};

// Decides `count` no-op slots, each as one proposal and pump (an accept and a
// commit record in the journal), as a leader filling the log would.
inline void decide_noops(Engine& e, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        auto slot = paxos_propose(*e.core, make_noop_value(), *e.output);
        ASSERT_TRUE(slot) << error_name(slot.error());
        Status pumped = engine_pump(e);
        ASSERT_TRUE(pumped) << error_name(pumped.error());
    }
}

// The payload files under payloads/, as "<2 hex>/<62 hex>".
inline std::vector<std::string> payload_files(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path + "/payloads")) {
        if (!entry.is_regular_file()) continue;
        names.push_back(entry.path().parent_path().filename().string() + "/" + entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A write acknowledged while the directory grew: its slot and the payload
// file it stored.
struct GrownWrite {
    uint64_t slot = 0;
    std::string payload;
};

// A data directory whose journal holds `sealed` sealed segments and an
// active one, with a table t(x) of one row for every 1000 slots or so, each
// an acknowledged write. Built without syncs, then closed cleanly.
struct GrownDirectory {
    std::string path;
    std::vector<std::string> rows;  // "select x from t order by x"
    std::vector<GrownWrite> writes;
    std::vector<ManifestSegment> segments;
};

inline bool grow_write(Engine& e, GrownDirectory& grown, const std::string& sql) {
    std::vector<std::string> before = payload_files(grown.path);
    auto out = write_sql(e, sql.c_str());
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : error_name(out.error()));
    if (!out) return false;
    std::vector<std::string> after = payload_files(grown.path);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_EQ(added.size(), 1u) << sql;
    if (added.size() != 1) return false;
    grown.writes.push_back({out->slot, added[0]});
    return true;
}

inline GrownDirectory grow_directory(const std::string& path, size_t sealed) {
    GrownDirectory grown{path, {}, {}, {}};
    FaultFs fs;
    fs.skip_syncs = true;
    EnginePtr e = open_engine(fs, standalone_options(path));
    if (!e || !grow_write(*e, grown, "create table t(x integer primary key)")) return grown;
    for (int row = 1; e->journal->sealed_segments.size() < sealed; row++) {
        if (!grow_write(*e, grown, "insert into t values (" + std::to_string(row) + ")")) return grown;
        grown.rows.push_back(std::to_string(row));
        decide_noops(*e, 1000);
        if (testing::Test::HasFatalFailure()) return grown;
    }
    // The active segment holds writes too.
    if (!grow_write(*e, grown, "insert into t values (100000)")) return grown;
    grown.rows.push_back("100000");
    grown.segments = e->journal->sealed_segments;
    return grown;
}

inline void copy_directory(const std::string& from, const std::string& to) {
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The segment files in consensus/, by name.
inline std::vector<std::string> segment_files(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path + "/consensus")) {
        std::string name = entry.path().filename().string();
        if (name.ends_with(".qvj")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qv::test
