/*
 * Tests the payload layer end to end. It covers the byte layout encode_payload writes and the
 * order in which validate_payload, whole or in its header-then-tables form, reports faults. It
 * covers PayloadStore's naming by SHA-256, its byte count, its handling of damaged copies,
 * concurrent stores, removals and collections, and the application of checked payloads to a
 * database file. It also covers the 256 folders made at open with the syncs each store costs, and
 * the hash chain and history digests with the mismatch message. Helpers build payloads of one
 * range, or of many ranges over any page numbers, together with the database image those pages
 * should give, so apply results are compared byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/hash_chain.h"
#include "engine/store/payload_format.h"
#include "engine/store/payload_store.h"
#include "engine/store/payload_validation.h"
#include "journal_test_support.h"
#include "tests/engine/counting_fs.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::test_database_id;
using testing::write_file;

// A page filled with one byte value; make_payload gives page i the fill + i, so neighbouring pages
// differ.
std::vector<uint8_t> page_image(uint32_t page_size, uint8_t fill) { return std::vector<uint8_t>(page_size, fill); }

// One range of `pages` pages (page numbers 1..n), the last reporting a
// database of `db_pages` pages.
std::vector<uint8_t> make_payload(uint32_t page_size, uint32_t pages, uint32_t db_pages, uint8_t fill = 1,
                                  const DatabaseId& db = test_database_id()) {
    std::vector<std::vector<uint8_t>> images;
    std::vector<PayloadPage> list;
    for (uint32_t i = 0; i < pages; i++) images.push_back(page_image(page_size, uint8_t(fill + i)));
    // Only the last descriptor, which ends the single range, reports db_pages; the earlier ones
    // report 0.
    for (uint32_t i = 0; i < pages; i++) list.push_back({{i + 1, i + 1 == pages ? db_pages : 0}, images[i]});
    // Fields in order: session id, session sequence, first page (index 0 in the page list), page
    // count, change count.
    PayloadRange range{0, 0, 0, pages, 1};
    return encode_payload(page_size, db, std::span<const PayloadRange>(&range, 1), list);
}

// Length and digest come from the bytes, so the entry agrees with `payload`. The counts default to
// one range of one page, so callers with more must pass them.
WriteEntry entry_for(const std::vector<uint8_t>& payload, uint32_t ranges = 1, uint32_t pages = 1) {
    WriteEntry e;
    e.database_id = test_database_id();
    e.payload_length = payload.size();
    e.range_count = ranges;
    e.page_count = pages;
    e.payload_digest = sha256({payload});
    return e;
}

TEST(PayloadFormatTest, LayoutOfOnePage) {
    const DatabaseId& db = test_database_id();
    std::vector<uint8_t> image = page_image(512, 9);
    PayloadPage page{{1, 1}, image};
    // Distinct values in every range field, so a swapped or shifted field shows.
    PayloadRange range{0x1122334455667788u, 0x0102030405060708u, 1, 1, 0x00a0b0c0d0e0f001u};
    auto p = encode_payload(512, db, std::span<const PayloadRange>(&range, 1), std::span<const PayloadPage>(&page, 1));
    // 36-byte header, one 32-byte range, one 8-byte descriptor, then the 512-byte image: 588
    // bytes.
    ASSERT_EQ(p.size(), 36u + 32 + 8 + 512);
    EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "QVPL");
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(p[5], 0);  // reserved
    EXPECT_EQ(p[6], 0);
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(get_u32(p.data() + 8), 512u);
    EXPECT_TRUE(std::equal(db.begin(), db.end(), p.begin() + 12));
    EXPECT_EQ(get_u32(p.data() + 28), 1u);                        // range count
    EXPECT_EQ(get_u32(p.data() + 32), 1u);                        // page count
    EXPECT_EQ(get_u64(p.data() + 36), 0x1122334455667788u);       // range session id
    EXPECT_EQ(get_u64(p.data() + 36 + 8), 0x0102030405060708u);   // range session sequence
    EXPECT_EQ(get_u32(p.data() + 36 + 16), 1u);                   // range first page
    EXPECT_EQ(get_u32(p.data() + 36 + 20), 1u);                   // range page count
    EXPECT_EQ(get_u64(p.data() + 36 + 24), 0x00a0b0c0d0e0f001u);  // range change count
    EXPECT_EQ(get_u32(p.data() + 68), 1u);                        // page number
    EXPECT_EQ(get_u32(p.data() + 72), 1u);                        // database pages
    // The image starts at 76 = 36 + 32 + 8, right after the only descriptor, and runs to the end.
    EXPECT_EQ(p[76], 9);
    EXPECT_EQ(p.back(), 9);
}

// Each mutation breaks exactly one check; the error names the first failing one.
TEST(PayloadValidationTest, MalformedPayloadsFailInCheckOrder) {
    const uint32_t ps = 512;
    DatabaseId other = test_database_id();
    // Differs from the test id in one byte; it is used both as an entry's id and as a payload's
    // id.
    other[3] ^= 0x55;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        WriteEntry entry;
        uint32_t engine_page_size;
        Error error;
    };
    // The cases follow the order the checks run: the entry's database, the entry's length, the
    // header size, magic, version, page size, total length, ranges, descriptors, the payload's
    // database, then the comparisons of counts and page size with the entry and the engine.
    std::vector<Case> cases;
    // Each entry starts out agreeing with its bytes, so only the tweak or the byte change under
    // test can make the case fail.
    auto add = [&](const char* what, std::vector<uint8_t> bytes, Error error, auto&& tweak_entry) {
        WriteEntry e = entry_for(bytes);
        tweak_entry(e);
        cases.push_back({what, std::move(bytes), e, ps, error});
    };
    auto none = [](WriteEntry&) {};
    auto good = make_payload(ps, 1, 1);
    add("entry of another database", good, Error::DatabaseMismatch, [&](WriteEntry& e) { e.database_id = other; });
    add("length differs from the entry", good, Error::PayloadCorrupt, [](WriteEntry& e) { e.payload_length++; });
    // Shorter than the 36-byte header, so truncation is reported before the magic is read.
    add("35 bytes, bad magic too", std::vector<uint8_t>(35, 'x'), Error::TruncatedPayload, none);
    {
        auto b = good;
        b[3] = 'X';
        add("magic", b, Error::InvalidPayloadMagic, none);
    }
    {
        auto b = good;
        b[4] = 2;
        add("version", b, Error::UnsupportedPayloadVersion, none);
    }
    {
        auto b = good;
        put_u32(b.data() + 8, 1000);
        add("page size 1000", b, Error::InvalidPayloadShape, none);
    }
    {
        auto b = good;
        // entry_for recomputes the entry's length, so the entry-length check passes and the extra
        // byte is caught by the size the header implies.
        b.push_back(0);
        add("one byte too many", b, Error::TruncatedPayload, none);
    }
    {
        // No range: the length without the range bytes is consistent.
        auto b = good;
        put_u32(b.data() + 28, 0);
        // Removes the 32 range bytes at 36..68 so that only the zero range count is at fault.
        b.erase(b.begin() + 36, b.begin() + 68);
        add("zero ranges", b, Error::InvalidPayloadShape, none);
    }
    {
        std::vector<uint8_t> i1 = page_image(ps, 1), i2 = page_image(ps, 2);
        // Both ranges begin at page index 0, although the second should begin after the first
        // range's one page.
        PayloadRange ranges[2] = {{0, 0, 0, 1, 1}, {0, 0, 0, 1, 1}};
        PayloadPage pages[2] = {{{1, 1}, i1}, {{2, 2}, i2}};
        add("second range starts at 0", encode_payload(ps, test_database_id(), ranges, pages),
            Error::InvalidPayloadShape, [](WriteEntry& e) { e.range_count = 2; e.page_count = 2; });
    }
    {
        auto b = good;
        // The only descriptor ends the range but reports a database of 0 pages.
        put_u32(b.data() + 72, 0);
        add("last page of a range without database size", b, Error::InvalidPayloadShape, none);
    }
    {
        auto b = good;
        // The page number of the only descriptor is set to 0.
        put_u32(b.data() + 68, 0);
        add("page number 0", b, Error::InvalidPayloadShape, none);
    }
    add("payload of another database", make_payload(ps, 1, 1, 1, other), Error::DatabaseMismatch, none);
    add("range count differs from the entry", good, Error::PayloadDescriptorMismatch,
        [](WriteEntry& e) { e.range_count = 2; });
    add("page count differs from the entry", good, Error::PayloadDescriptorMismatch,
        [](WriteEntry& e) { e.page_count = 2; });
    // Pushed directly rather than through add: the entry stays correct and only the engine's page
    // size of 4096 differs from the payload's 512.
    cases.push_back({"page size differs from the engine's", good, entry_for(good), 4096,
                     Error::PayloadDescriptorMismatch});

    // Two faults at once: the earlier check decides.
    {
        auto b = good;
        b[0] = 'X';
        add("entry of another database and a bad payload", b, Error::DatabaseMismatch,
            [&](WriteEntry& e) { e.database_id = other; });
        // The entry-length check comes before the magic, so PayloadCorrupt wins over the damaged
        // first byte.
        add("length differs and bad magic", b, Error::PayloadCorrupt, [](WriteEntry& e) { e.payload_length--; });
        // b now has both a bad magic and a bad version; the magic is checked first.
        b[4] = 9;
        add("bad magic and bad version", b, Error::InvalidPayloadMagic, none);
    }
    {
        auto b = good;
        b[4] = 9;
        put_u32(b.data() + 8, 1000);
        add("bad version and bad page size", b, Error::UnsupportedPayloadVersion, none);
    }
    {
        auto b = good;
        put_u32(b.data() + 8, 1000);
        b.push_back(0);
        add("bad page size and bad length", b, Error::InvalidPayloadShape, none);
    }
    {
        auto b = good;
        put_u32(b.data() + 28, 0);
        // The range count is now 0 but the 32 range bytes are still there, so the size the header
        // implies no longer matches the length, and that is reported before the zero count.
        add("bad length and zero ranges", b, Error::TruncatedPayload, none);
    }
    {
        // The page-number checks run before the payload's own database id is compared.
        auto b = make_payload(ps, 1, 1, 1, other);
        put_u32(b.data() + 68, 0);
        add("page number 0 in a payload of another database", b, Error::InvalidPayloadShape, none);
    }
    // The payload's database id is compared before the counts are compared with the entry.
    add("payload of another database, counts differ too", make_payload(ps, 1, 1, 1, other),
        Error::DatabaseMismatch, [](WriteEntry& e) { e.page_count = 2; });

    const DatabaseId id = test_database_id();
    for (const Case& c : cases) {
        const PayloadExpectation expected{id, c.engine_page_size, c.entry};
        auto r = validate_payload(expected, c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        // The two-step form, as a payload read in pieces takes it: the header
        // alone first, then the fixed part.
        std::span<const uint8_t> all(c.bytes);
        // The header step sees at most 36 bytes plus the true total length, so a short payload is
        // judged from its length and nothing past its end is read.
        auto head = validate_payload_header(expected, all.first(std::min<size_t>(all.size(), 36)), all.size());
        Error stepped = Error::None;
        if (!head) {
            stepped = head.error();
        } else {
            PayloadView v = *head;
            // The tables step gets exactly the fixed part (header, ranges and descriptors) whose
            // size the header reported. Both paths must name the same error.
            v.bytes = all.first(size_t(payload_fixed_size(v)));
            Status rest = validate_payload_tables(expected, v);
            if (!rest) stepped = rest.error();
        }
        EXPECT_EQ(stepped, c.error) << c.what << " (in two steps)";
    }
    // A valid payload at the largest page size used here, 65536, with two pages and an entry that
    // counts both.
    auto big = make_payload(65536, 2, 2);
    auto view = validate_payload({id, 65536, entry_for(big, 1, 2)}, big);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->page_count, 2u);
    // Descriptor index 1, the second and last page, carries the database size of 2 pages.
    EXPECT_EQ(payload_page_descriptor(*view, 1).database_pages, 2u);
}

class PayloadStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = fs().open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
        // Every test starts with an open store; reopen() also serves tests that check what
        // survives a new open.
        reopen();
    }
    void TearDown() override {
        // The store is emptied before the directory handle it uses is closed.
        store_ = PayloadStore();
        fs().close(data_dir_);
    }
    void reopen() {
        auto s = PayloadStore::open(fs(), data_dir_);
        ASSERT_TRUE(s) << error_name(s.error());
        store_ = std::move(*s);
    }
    static platform::Fs& fs() { return platform::posix_fs(); }
    std::string path_of(const Digest& name) { return dir_ / ("payloads/" + payload_file_name(name)); }

    ScratchDir dir_;
    platform::Dir data_dir_;
    PayloadStore store_;
};

TEST_F(PayloadStoreTest, SameBytesTwiceWriteOneFile) {
    auto p = make_payload(512, 2, 2);
    // The returned name is the SHA-256 of the bytes, so the same bytes always map to the same
    // file.
    auto a = store_.store(p);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, sha256({p}));
    EXPECT_EQ(store_.retained_bytes(), p.size());
    auto b = store_.store(p);
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    // Storing bytes that are already present adds nothing to the count.
    EXPECT_EQ(store_.retained_bytes(), p.size());
    std::string hex = payload_file_name(*a);
    // The 64 hex characters of the digest with a slash after the first two, which pick the folder
    // under payloads/.
    ASSERT_EQ(hex.size(), 65u);
    EXPECT_EQ(hex[2], '/');
    auto sub = std::filesystem::path(path_of(*a)).parent_path();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), 1);
    // Folders are owner-only: read, write and search for the owner, nothing for anyone else.
    EXPECT_EQ(std::filesystem::status(sub).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(read_file(path_of(*a)), p);
    auto loaded = store_.load(*a);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, p);

    reopen();
    // The count is rebuilt at open from what is on disk and comes back equal.
    EXPECT_EQ(store_.retained_bytes(), p.size());
}

TEST_F(PayloadStoreTest, DamagedCopyIsReplacedByTheNextStore) {
    auto p = make_payload(512, 1, 1);
    Digest name = *store_.store(p);
    std::vector<uint8_t> damaged(p.begin(), p.begin() + 100);
    // The file is cut to its first 100 bytes without going through the store, so the store's count
    // still says p.size().
    write_file(path_of(name), damaged);
    EXPECT_EQ(store_.verify_file(name).error(), Error::PayloadCorrupt);
    EXPECT_EQ(store_.load(name).error(), Error::PayloadCorrupt);
    // A store that finds a damaged copy replaces it instead of treating the name as present.
    ASSERT_TRUE(store_.store(p));
    EXPECT_EQ(read_file(path_of(name)), p);
    // The store subtracts the 100 bytes it found on disk and adds the full size. For this one-page
    // payload that is 588 − 100 + 588 = 1076, because the store was never told of the cut.
    EXPECT_EQ(store_.retained_bytes(), p.size() - 100 + p.size());
    EXPECT_TRUE(store_.verify_file(name));
}

// Stores run on several threads at once, with removals beside them: each
// store of the same content succeeds with one file written, and the count
// always ends equal to the bytes of the files present.
TEST_F(PayloadStoreTest, ConcurrentStoresAndRemovalsKeepOneFileAndAnHonestCount) {
    auto p = make_payload(4096, 8, 8);
    const Digest name = sha256({p});
    constexpr int kThreads = 4;
    for (int round = 0; round < 10; round++) {
        std::vector<std::thread> threads;
        // One byte per thread: the bits of a vector<bool> share words, and
        // threads setting neighbours race.
        std::vector<uint8_t> stored(kThreads, 0);
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                auto r = store_.store(p);
                stored[t] = r && *r == name;
            });
        // The removal races the stores. Whether it runs before or after them decides if the file
        // is left, and the checks below accept either outcome.
        threads.emplace_back([&] { (void)store_.remove_file(name); });
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < kThreads; t++) EXPECT_TRUE(stored[t]) << "round " << round << " thread " << t;
        const bool present = std::filesystem::exists(path_of(name));
        // Whichever way the race went, the count must match whether the file is there.
        EXPECT_EQ(store_.retained_bytes(), present ? p.size() : 0u) << "round " << round;
        auto sub = std::filesystem::path(path_of(name)).parent_path();
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sub), {}), present ? 1 : 0);
        // Stored again, it is there whatever the removal took.
        ASSERT_TRUE(store_.store(p));
        EXPECT_TRUE(store_.verify_file(name));
        EXPECT_EQ(store_.retained_bytes(), p.size());
    }
}

// During a collection, a name the store was asked to store or to find
// before the removal is never removed, whichever thread gets there first: a
// store or a check that succeeds leaves the file in place. Outside a
// collection, and for untouched names, removal goes ahead.
TEST_F(PayloadStoreTest, ACollectionNeverRemovesWhatWasStoredOrFoundSinceItBegan) {
    enum class Touch { Store, Present, Nothing };
    for (Touch touch : {Touch::Store, Touch::Present, Touch::Nothing}) {
        for (int round = 0; round < 10; round++) {
            SCOPED_TRACE(std::to_string(int(touch)) + " round " + std::to_string(round));
            auto p = make_payload(4096, 4, 4, uint8_t(round));
            auto stored = store_.store(p);
            ASSERT_TRUE(stored);
            const Digest name = *stored;
            // Outside a collection remove_unless_kept removes nothing and returns false.
            EXPECT_EQ(*store_.remove_unless_kept(name), false) << "removed outside a collection";
            // From here until end_collection, names that are stored or found are kept.
            store_.begin_collection();
            bool touched_ok = false;
            std::thread toucher([&] {
                if (touch == Touch::Store) touched_ok = store_.store(p).has_value();
                if (touch == Touch::Present) touched_ok = store_.present(name).has_value();
            });
            // Runs at the same time as the toucher, so either one may reach the name first.
            auto removed = store_.remove_unless_kept(name);
            toucher.join();
            ASSERT_TRUE(removed) << error_name(removed.error());
            const bool present = std::filesystem::exists(path_of(name));
            if (touch == Touch::Nothing) {
                EXPECT_TRUE(*removed);
            } else if (touched_ok) {
                EXPECT_TRUE(present) << "a file relied on went";
            }
            // The file exists exactly when nothing was removed, or when a successful store wrote
            // it again.
            EXPECT_EQ(present, !*removed || (touch == Touch::Store && touched_ok));
            // Once noted, the name stays for the rest of the collection.
            if (touched_ok) {
                EXPECT_EQ(*store_.remove_unless_kept(name), false);
            }
            store_.end_collection();
            // Once the collection has ended, the count follows whether the file is present.
            EXPECT_EQ(store_.retained_bytes(), present ? p.size() : 0u);
            if (present) {
                // Removed so that no round leaves a file behind.
                ASSERT_TRUE(store_.remove_file(name));
            }
        }
    }
}

TEST_F(PayloadStoreTest, LoadAndVerifyNameTheirFailures) {
    Digest never{};
    // A name that no store produced.
    never[0] = 0x42;
    EXPECT_EQ(store_.load(never).error(), Error::PayloadMissing);
    EXPECT_EQ(store_.verify_file(never).error(), Error::PayloadMissing);

    auto p = make_payload(512, 1, 1);
    Digest name = *store_.store(p);
    auto flipped = p;
    // Flipping one byte keeps the length, so only the content check can catch it.
    flipped[50] ^= 1;
    write_file(path_of(name), flipped);
    EXPECT_EQ(store_.load(name).error(), Error::PayloadCorrupt);

    // A file far beyond the largest legal payload is refused before any
    // allocation of its size.
    std::filesystem::resize_file(path_of(name), kPayloadMaxBytes + 1);
    EXPECT_EQ(store_.load(name).error(), Error::PayloadCorrupt);

    ASSERT_TRUE(store_.remove_file(name));
    EXPECT_FALSE(std::filesystem::exists(path_of(name)));
    // A second removal finds nothing and reports FileNotFound.
    EXPECT_EQ(store_.remove_file(name).error(), Error::FileNotFound);
}

// Pages of distinct content, so a page written to the wrong place shows.
std::vector<uint8_t> numbered_image(uint32_t page_size, uint32_t seed) {
    std::vector<uint8_t> image(page_size);
    // Mixes the seed with the position and with i >> 8, so images differ from each other and bytes
    // vary along a page. For seed 0 and i = 256 this gives (1792 + 1) & 0xff = 1.
    for (uint32_t i = 0; i < page_size; i++) image[i] = uint8_t((seed * 131 + i * 7 + (i >> 8)) & 0xff);
    return image;
}

// A payload over the given page numbers, split into `ranges` equal ranges,
// with the image the database file should hold after it is applied over
// `before`: the pages in order, later copies of a page winning, then the
// length the last range reports.
struct PagesCase {
    const char* what;
    uint32_t page_size;
    // Page numbers in payload order; a page may appear more than once.
    std::vector<uint32_t> numbers;
    // Number of ranges; the last one takes any remainder.
    uint32_t ranges;
    // Pages in the database file before the payload is applied; 0 means the file starts empty.
    uint32_t before_pages;
};

struct BuiltPayload {
    std::vector<uint8_t> bytes;
    WriteEntry entry;
    // The database file expected after the payload is applied.
    std::vector<uint8_t> after;
};

BuiltPayload build_payload(const PagesCase& c, const std::vector<uint8_t>& before) {
    const uint32_t count = uint32_t(c.numbers.size());
    std::vector<std::vector<uint8_t>> images;
    for (uint32_t i = 0; i < count; i++) images.push_back(numbered_image(c.page_size, i));
    std::vector<PayloadRange> ranges;
    std::vector<PayloadPage> pages;
    // Each range gets count / ranges pages and the last one gets the remainder: 3000 pages in 7
    // ranges are six ranges of 428 and one of 432.
    const uint32_t per_range = count / c.ranges;
    uint32_t highest = 0;
    for (uint32_t r = 0; r < c.ranges; r++) {
        uint32_t first = r * per_range;
        uint32_t n = r + 1 == c.ranges ? count - first : per_range;
        // `first` is an index into the page list, not a page number.
        ranges.push_back({r, r, first, n, 1});
    }
    for (uint32_t i = 0; i < count; i++) {
        // A running maximum over all pages so far, not reset for each range.
        highest = std::max(highest, c.numbers[i]);
        bool range_end = false;
        for (const PayloadRange& r : ranges) range_end |= i + 1 == r.first_page + r.page_count;
        // A descriptor that ends a range reports, as the database size, the highest page number
        // seen up to it; all other descriptors report 0.
        pages.push_back({{c.numbers[i], range_end ? highest : 0}, images[i]});
    }
    BuiltPayload out;
    out.bytes = encode_payload(c.page_size, test_database_id(), ranges, pages);
    out.entry = entry_for(out.bytes, c.ranges, count);
    out.after = before;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t at = uint64_t(c.numbers[i] - 1) * c.page_size;
        // The image grows when a page lies past its end; any gap reads as zero.
        if (out.after.size() < at + c.page_size) out.after.resize(at + c.page_size);
        std::copy(images[i].begin(), images[i].end(), out.after.begin() + at);
    }
    // The final length is the highest page times the page size. This cuts a longer `before` short
    // or keeps the grown image.
    out.after.resize(size_t(highest) * c.page_size);
    return out;
}

std::vector<uint32_t> numbers_from(uint32_t first, uint32_t count) {
    std::vector<uint32_t> n(count);
    for (uint32_t i = 0; i < count; i++) n[i] = first + i;
    return n;
}

class PayloadApplyTest : public PayloadStoreTest {
protected:
    std::string db_path() { return dir_ / "current.db"; }
    // Opens or creates current.db for writing, checks the stored payload against the entry and the
    // page size, and writes pages only if the check passes. The handle is closed on both paths.
    Status apply(const WriteEntry& entry, uint32_t page_size) {
        platform::OpenFlags flags;
        flags.write = true;
        flags.create = true;
        auto db = fs().open_at(data_dir_, "current.db", flags);
        EXPECT_TRUE(db);
        if (!db) return fail(db.error());
        auto checked = store_.check_payload({id_, page_size, entry});
        Status st = checked ? checked->write_pages(*db) : Status(fail(checked.error()));
        fs().close(*db);
        return st;
    }
    const DatabaseId id_ = test_database_id();
};

// Payloads several pieces long, their page images and fixed parts falling
// across the piece boundaries of the file, give the image their pages
// describe, whatever the page size or the order of the pages.
TEST_F(PayloadApplyTest, PiecesGiveTheImageOfThePages) {
    std::vector<uint32_t> shuffled = numbers_from(1, 3000);
    // Indices 1000..2999 are reversed, so page 3000 comes at index 1000 and the highest page is
    // reached early.
    std::reverse(shuffled.begin() + 1000, shuffled.end());
    std::vector<uint32_t> scattered;
    // 7 and 40 share no factor, so i = 0..39 cover pages 1..40 once each, and i = 40..44 repeat
    // pages 1, 8, 15, 22 and 29 with new images, which must win.
    for (uint32_t i = 0; i < 45; i++) scattered.push_back(1 + (i * 7) % 40);  // some pages twice
    // In the last case, pages 3 and 5 land in a 10-page image and the result is cut to 5 pages,
    // with pages 1, 2 and 4 still 0xee.
    const PagesCase cases[] = {
        {"4 KiB pages in order, 3 pieces", 4096, numbers_from(1, 700), 1, 0},
        {"4 KiB pages, a piece's worth exactly", 4096, numbers_from(1, 256), 2, 0},
        {"4 KiB pages shrinking a longer image", 4096, numbers_from(1, 300), 3, 900},
        {"64 KiB pages scattered and repeated, many ranges", 65536, scattered, 9, 2},
        {"512-byte pages, partly descending", 512, shuffled, 7, 0},
        {"two pages into a longer image", 4096, {3, 5}, 1, 10},
    };
    for (const PagesCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with 0xee so that any page the payload leaves alone shows.
        std::vector<uint8_t> before(size_t(c.before_pages) * c.page_size, 0xee);
        write_file(db_path(), before);
        BuiltPayload p = build_payload(c, before);
        ASSERT_TRUE(store_.store(p.bytes));
        Status st = apply(p.entry, c.page_size);
        ASSERT_TRUE(st) << error_name(st.error());
        EXPECT_TRUE(read_file(db_path()) == p.after);
    }
}

// A payload that fails any check leaves the database file exactly as it
// was, with the error a whole load and validate_payload gave.
TEST_F(PayloadApplyTest, ADamagedPayloadWritesNothing) {
    const uint32_t ps = 4096;
    // 600 pages of 4 KiB in two ranges of 300.
    const PagesCase shape{"", ps, numbers_from(1, 600), 2, 0};
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>& bytes, WriteEntry& e)> damage_stored;
        std::function<void(const std::string& path)> damage_file;
        Error error;
    };
    auto none_stored = [](std::vector<uint8_t>&, WriteEntry&) {};
    auto none_on_disk = [](const std::string&) {};
    auto flip_on_disk = [](int64_t from_end) {
        return [from_end](const std::string& path) {
            auto b = read_file(path);
            // A negative offset counts from the end: -1 is the last byte.
            size_t at = from_end < 0 ? b.size() + size_t(from_end) : size_t(from_end);
            b[at] ^= 0x40;
            write_file(path, b);
        };
    };
    // Offset of the 600th descriptor: a 36-byte header, two 32-byte ranges and 599 descriptors of
    // 8 bytes come before it, 4892 in all.
    const size_t last_descriptor = 36 + 2 * 32 + 599 * 8;
    const std::vector<Case> cases = {
        {"last page image damaged on disk", none_stored, flip_on_disk(-1), Error::PayloadMissing},
        {"a descriptor damaged on disk", none_stored, flip_on_disk(int64_t(last_descriptor)), Error::PayloadMissing},
        {"file cut short", none_stored,
         [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1); },
         Error::PayloadMissing},
        {"file gone", none_stored, [](const std::string& path) { std::filesystem::remove(path); },
         Error::PayloadMissing},
        {"last descriptor names page 0",
         [&](std::vector<uint8_t>& b, WriteEntry&) { put_u32(b.data() + last_descriptor, 0); }, none_on_disk,
         Error::InvalidPayloadShape},
        {"last descriptor reports no database size",
         [&](std::vector<uint8_t>& b, WriteEntry&) { put_u32(b.data() + last_descriptor + 4, 0); }, none_on_disk,
         Error::InvalidPayloadShape},
        {"entry counts another page", [](std::vector<uint8_t>&, WriteEntry& e) { e.page_count++; }, none_on_disk,
         Error::PayloadDescriptorMismatch},
        {"entry counts another length", [](std::vector<uint8_t>&, WriteEntry& e) { e.payload_length--; },
         none_on_disk, Error::PayloadCorrupt},
    };
    std::vector<uint8_t> before(20 * ps);
    // A pattern, so that any stray write changes some byte.
    for (size_t i = 0; i < before.size(); i++) before[i] = uint8_t(i * 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(db_path(), before);
        BuiltPayload p = build_payload(shape, before);
        c.damage_stored(p.bytes, p.entry);
        auto name = store_.store(p.bytes);
        ASSERT_TRUE(name);
        // The stored name is the digest of the bytes after damage_stored. Putting it in the entry
        // leaves only the intended fault.
        p.entry.payload_digest = *name;
        c.damage_file(path_of(*name));

        auto loaded = store_.load(*name);
        // A failed load counts as PayloadMissing here, the error apply gives for damage found on
        // disk.
        Error whole = loaded ? validate_payload({id_, ps, p.entry}, *loaded).error() : Error::PayloadMissing;
        EXPECT_EQ(whole, c.error) << "the whole-payload path";
        Status applied = apply(p.entry, ps);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error(), c.error);
        // Every failing case leaves the database file byte for byte as it was.
        EXPECT_TRUE(read_file(db_path()) == before);
        (void)store_.remove_file(*name);
    }
}

// The two-hex folders under payloads/, by name.
std::vector<std::string> payload_folders(const std::string& payloads) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(payloads)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(PayloadStoreTest, EveryFolderExistsFromTheFirstOpenSoAStoreSyncsTwice) {
    std::vector<std::string> folders = payload_folders(dir_ / "payloads");
    // One folder for each two-hex prefix, 00 to ff, made at the first open.
    ASSERT_EQ(folders.size(), 256u);
    EXPECT_EQ(folders.front(), "00");
    EXPECT_EQ(folders[0xa7], "a7");
    EXPECT_EQ(folders.back(), "ff");
    EXPECT_EQ(std::filesystem::status(dir_ / "payloads/5c").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // The file and its folder, whichever folder the name falls in.
    test::CountingFs counting;
    store_ = PayloadStore();
    auto counted = PayloadStore::open(counting, data_dir_);
    ASSERT_TRUE(counted);
    // All the folders already exist, so opening makes and syncs nothing.
    EXPECT_EQ(counting.sync_count(), 0u);  // nothing left to make
    for (uint8_t fill = 0; fill < 40; fill++) ASSERT_TRUE(counted->store(make_payload(512, 1, 1, fill)));
    // Two syncs per store, one for the file and one for its folder: 40 distinct payloads make 80
    // syncs.
    EXPECT_EQ(counting.sync_count(), 80u);
}

TEST_F(PayloadStoreTest, AStoreMadeBeforeTheFoldersWereMadeUpFrontGainsThemAtOpen) {
    auto p = make_payload(512, 1, 1);
    Digest name = *store_.store(p);
    // A store of before: only the folders its payloads needed.
    std::string kept = payload_file_name(name).substr(0, 2);
    store_ = PayloadStore();
    for (const std::string& folder : payload_folders(dir_ / "payloads")) {
        // The kept folder holds the stored file and is not empty, so only the others are removed.
        if (folder != kept) std::filesystem::remove(dir_ / ("payloads/" + folder));
    }
    ASSERT_EQ(payload_folders(dir_ / "payloads").size(), 1u);

    test::CountingFs counting;
    auto s = PayloadStore::open(counting, data_dir_);
    ASSERT_TRUE(s) << error_name(s.error());
    EXPECT_EQ(payload_folders(dir_ / "payloads").size(), 256u);
    EXPECT_EQ(counting.sync_count(), 1u);  // payloads/, once for them all
    EXPECT_EQ(s->retained_bytes(), p.size());
    EXPECT_TRUE(s->verify_file(name));
    auto q = make_payload(512, 2, 2, 7);
    auto stored = s->store(q);
    ASSERT_TRUE(stored);
    // Storing q adds the file and folder syncs: 1 + 2 = 3.
    EXPECT_EQ(counting.sync_count(), 3u);
    EXPECT_EQ(*s->load(*stored), q);

    // A folder removed under an open store is made again by the store that
    // needs it, with the sync of payloads/ that makes it durable.
    auto folder_of = [](const std::vector<uint8_t>& bytes) { return payload_file_name(sha256({bytes})).substr(0, 2); };
    uint8_t fill = 9;
    // Looks for a fill whose folder is neither the kept one nor q's, so that its folder is empty
    // and can be removed.
    while (folder_of(make_payload(512, 1, 1, fill)) == kept || folder_of(make_payload(512, 1, 1, fill)) == folder_of(q)) {
        fill++;
    }
    auto r = make_payload(512, 1, 1, fill);
    ASSERT_TRUE(std::filesystem::remove(dir_ / ("payloads/" + folder_of(r))));
    ASSERT_TRUE(s->store(r));
    // Three more syncs: the file, the remade folder and payloads/, for 6 in all.
    EXPECT_EQ(counting.sync_count(), 6u);
    EXPECT_TRUE(s->verify_file(sha256({r})));
}

TEST(HashChainTest, GenesisDependsOnTheDatabaseOnly) {
    DatabaseId a = test_database_id(), b = test_database_id();
    b[15] ^= 1;
    // The same id bytes, built separately, give the same genesis.
    EXPECT_EQ(chain_genesis(a), chain_genesis(test_database_id()));
    EXPECT_EQ(history_genesis(a), history_genesis(test_database_id()));
    EXPECT_NE(chain_genesis(a), chain_genesis(b));
    EXPECT_NE(history_genesis(a), history_genesis(b));
    // For the same database, the chain genesis and the history genesis differ.
    EXPECT_NE(chain_genesis(a), history_genesis(a));
}

TEST(HashChainTest, EveryCoveredFieldChangesTheStep) {
    WriteEntry base;
    base.database_id = test_database_id();
    base.base_slot = 4;
    base.payload_length = 600;
    base.range_count = 1;
    base.page_count = 1;
    Digest head = chain_genesis(base.database_id);
    Digest ref = chain_step(head, base);
    // One change for each covered field; each must alter the step taken from the same head.
    std::vector<void (*)(WriteEntry&)> changes = {
        [](WriteEntry& e) { e.database_id[0] ^= 1; }, [](WriteEntry& e) { e.batch_id[0] ^= 1; },
        [](WriteEntry& e) { e.base_slot++; },        [](WriteEntry& e) { e.payload_digest[0] ^= 1; },
        [](WriteEntry& e) { e.payload_length++; },   [](WriteEntry& e) { e.range_count++; },
        [](WriteEntry& e) { e.page_count++; },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        WriteEntry e = base;
        changes[i](e);
        EXPECT_NE(chain_step(head, e), ref) << i;
    }
    Digest other_head = head;
    other_head[0] ^= 1;
    // The head passed in is covered too.
    EXPECT_NE(chain_step(other_head, base), ref);
    WriteEntry e = base;
    e.result_chain[0] ^= 1;
    e.base_chain[0] ^= 1;  // carried, but the head passed in is what counts
    // result_chain and base_chain are left out of the step, so changing them leaves it equal to
    // ref.
    EXPECT_EQ(chain_step(head, e), ref);
}

TEST(HashChainTest, HistoryStepSeparatesKindsAndSlots) {
    DatabaseId id = test_database_id();
    Digest g = history_genesis(id);
    Command pair;
    pair.kind = CommandKind::pair;  // all-zero words: encodes like a no-op but for the kind byte
    // The reference step. The next three calls each change one thing, the value's kind or one of
    // the two numbers, and the fourth shows the step is repeatable.
    Digest noop = history_step(g, id, 1, 5, make_noop_value());
    EXPECT_NE(noop, history_step(g, id, 1, 5, make_command_value(pair)));
    EXPECT_NE(noop, history_step(g, id, 1, 6, make_noop_value()));
    EXPECT_NE(noop, history_step(g, id, 2, 5, make_noop_value()));
    EXPECT_EQ(noop, history_step(g, id, 1, 5, make_noop_value()));
    WriteEntry w;
    w.database_id = id;
    Digest write = history_step(g, id, 1, 5, make_write_value(w));
    // A write value's history step covers result_chain, even though chain_step leaves it out.
    w.result_chain[31] = 1;
    EXPECT_NE(write, history_step(g, id, 1, 5, make_write_value(w)));
}

// Values computed outside this code base from the byte layouts: a change to
// any of them forks every existing chain.
TEST(HashChainTest, GoldenDigests) {
    DatabaseId id = test_database_id();
    Digest history = history_genesis(id);
    EXPECT_EQ(hex_bytes_in_order(history), "1e6045a87ba9048df388322228475cc3ca5b145548ccf01423626dc5182b0ccb");
    EXPECT_EQ(hex_bytes_in_order(history_step(history, id, 1, 5, make_noop_value())),
              "be57e01b780d50100edd084cbc54b8e6c662493ff6e6d300896730dfcbf3be7c");
    Digest chain = chain_genesis(id);
    EXPECT_EQ(hex_bytes_in_order(chain), "8e43eeae86fb087a3c074c3c723ea8545cf5794721e0944c5247225d9a82a50a");
    WriteEntry e;
    e.database_id = id;
    e.batch_id[0] = 7;
    e.base_slot = 4;
    e.payload_digest[0] = 9;
    e.payload_length = 600;
    e.range_count = 1;
    e.page_count = 2;
    EXPECT_EQ(hex_bytes_in_order(chain_step(chain, e)),
              "ef3ceeb6e4666369a08f4db3097618c361f2ce8b3224a959256f02e4820b0bbf");
}

TEST(HashChainTest, MismatchLineNamesTheEvidence) {
    WriteEntry e;
    e.batch_id[0] = 0x01;
    e.batch_id[15] = 0xf0;
    e.base_slot = 7;
    e.base_chain[0] = 0xab;
    e.base_chain[7] = 0x01;
    Digest head{};
    head[0] = 0xcd;
    // Slot 12, applied base slot 9, database match true and descriptor self-check false, in the
    // order the message prints them.
    ChainMismatchReport m{12, &e, head, 9, true, false};
    // The batch id prints from its last byte to its first, so 0xf0 leads and 0x01 ends. Each chain
    // prints its first eight bytes in order, followed by "..".
    EXPECT_EQ(chain_mismatch_message(m),
              "chain mismatch at slot 12: batch f0000000000000000000000000000001 base slot 7 (applied 9) "
              "base chain ab00000000000001.. (applied cd00000000000000..) database match true descriptor "
              "self-check false; hint: keep this data directory and line for the report, replace only this "
              "member by state transfer if its peers serve, and restore from backup if every member reports "
              "the same slot");
}

}  // namespace
}  // namespace qv
