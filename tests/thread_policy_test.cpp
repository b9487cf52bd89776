// How many threads prepare entries ahead, by what the batch is known to be.
#include "extract/commit/thread_policy.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

using test::ZipBuilder;

struct PolicyCase {
    const char* label;
    unsigned threads;
    BatchShape shape;
    unsigned preparing;
    bool flushing = true;
};

void PrintTo(const PolicyCase& c, std::ostream* out) {
    *out << c.label;
}

class PreparingThreads : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PreparingThreads, FollowTheBatchShape) {
    EXPECT_EQ(preparingThreads(GetParam().threads, GetParam().shape, GetParam().flushing),
              GetParam().preparing);
}

TEST(ManySmallEntries, AreSmallEntriesInArchivesOfSixtyFourOrMore) {
    EXPECT_TRUE(manySmallEntries({1, 1, 19500000, 100000}));
    EXPECT_FALSE(manySmallEntries({10000, 8, 8 * 630, 24}));     // small, but few an archive
    EXPECT_FALSE(manySmallEntries({300, 8, 8u * 1700000, 186})); // many, but large
    EXPECT_FALSE(manySmallEntries({5, 0, 0, 0}));
    EXPECT_FALSE(manySmallEntries({5, 5, 5 * 22, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PreparingThreads,
    ::testing::Values(
        // 10,000 archives of three small files, as the sample sees them: about 200 bytes an entry.
        PolicyCase{"small_entries_on_all_cores", 15, {10000, 8, 8 * 630, 24}, 2},
        PolicyCase{"small_entries_on_two", 2, {10000, 8, 8 * 630, 24}, 1},
        // Without the flush, that thread has no group of flushes to make: on two threads, none.
        PolicyCase{"small_entries_on_two_without_flushing", 2, {10000, 8, 8 * 630, 24}, 0, false},
        PolicyCase{"small_entries_on_three_without_flushing", 3, {10000, 8, 8 * 630, 24}, 2, false},
        PolicyCase{"many_small_entries_on_two_without_flushing", 2, {1, 1, 19500000, 100000}, 1, false},
        // One archive of 100,000 small files: its links go to threads of their own, and preparing sets
        // the pace.
        PolicyCase{"many_small_entries_in_one_archive", 15, {1, 1, 19500000, 100000}, 7},
        PolicyCase{"many_small_entries_on_two", 2, {1, 1, 19500000, 100000}, 1},
        PolicyCase{"small_archives_of_63_entries", 15, {10, 8, 8 * 63 * 200, 8 * 63}, 2},
        PolicyCase{"small_archives_of_64_entries", 15, {10, 8, 8 * 64 * 200, 8 * 64}, 7},
        PolicyCase{"one_thread_prepares_nothing_ahead", 1, {10000, 8, 8 * 630, 24}, 0},
        PolicyCase{"no_threads_asked_is_one", 0, {300, 8, 8 << 20, 400}, 0},
        // 300 archives of 1.7 MB, 73 KB an entry.
        PolicyCase{"large_entries_on_all_cores", 15, {300, 8, 8u * 1700000, 186}, 7},
        PolicyCase{"large_entries_on_four", 4, {300, 8, 8u * 1700000, 186}, 3},
        PolicyCase{"just_at_the_small_bound_is_large", 15, {1, 1, 4096 * 10, 10}, 7},
        PolicyCase{"nothing_sampled", 15, {5, 0, 0, 0}, 7},
        PolicyCase{"empty_archives", 15, {5, 5, 5 * 22, 0}, 7}),
    [](const auto& row) { return std::string(row.param.label); });

// The sample reads the first archives' end records and passes over what is not a zip, without blocking on
// a FIFO.
TEST(SampleBatch, ReadsTheFirstArchivesEndRecords) {
    test::TempTree box;
    box.make({"archives/"});
    std::vector<std::string> archives;
    archives.push_back(box.path("archives/fifo.zip"));
    ASSERT_EQ(mkfifo(archives.back().c_str(), 0600), 0);
    archives.push_back(box.path("archives/text.zip"));
    box.write("archives/text.zip", "not an archive at all");
    archives.push_back(box.path("archives/missing.zip"));
    std::uint64_t bytes = 0;
    for (int i = 0; i < 12; ++i) {
        ZipBuilder zip;
        zip.file("a.txt", "first").file("b.txt", std::string(100, 'b'));
        archives.push_back(box.path("archives/" + std::to_string(i) + ".zip"));
        zip.writeTo(archives.back());
        if (i < 5)
            bytes += zip.bytes().size();
    }
    const BatchShape shape = sampleBatch(archives);
    EXPECT_EQ(shape.archives, archives.size());
    EXPECT_EQ(shape.sampled, 5u); // of the first eight, three are no archives
    EXPECT_EQ(shape.sampledEntries, 10u);
    EXPECT_EQ(shape.sampledBytes, bytes);
    EXPECT_EQ(sampleBatch({}).archives, 0u);
}

} // namespace
} // namespace quillmere
