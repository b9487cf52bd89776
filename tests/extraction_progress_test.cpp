// The run's progress: inside an archive it moves with the bytes written (or compared with a file already
// there), never goes back, stays below i + 1 until archive i is done and is exactly i + 1 then.
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {
namespace {

struct ProgressCase {
    const char* name;
    unsigned threads;
    bool deflate;
    bool alreadyThere; // the same files stand in the destination: compared, not written
    bool risesWithin;  // on one thread the extraction reads the large entry itself, so steps show inside it
};

class RunProgress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(RunProgress, MovesWithTheBytesNeverBackAndIsExactlyIPlusOneAtEachArchiveEnd) {
    const ProgressCase& c = GetParam();
    test::TempTree box;
    box.make({"dest/"});
    std::string large(4u << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>("quillmere"[i % 9] + (i >> 16) % 7);
    const std::vector<std::string> archives = {box.path("small.zip"), box.path("large.zip"),
                                               box.path("last.zip")};
    test::ZipBuilder().file("small.txt", "small").writeTo(archives[0]);
    test::ZipBuilder()
        .add({.name = "large.bin", .data = large, .deflate = c.deflate})
        .file("after.txt", "after")
        .writeTo(archives[1]);
    test::ZipBuilder().file("last.txt", "last").writeTo(archives[2]);

    ExtractionJobInput input;
    input.archives = archives;
    input.destination = box.path("dest");
    input.threads = c.threads;
    input.progressStep = 128u << 10;
    input.flush = false; // the disk's flushes only slow the test down; the bar does not count them
    if (c.alreadyThere) {
        ZipComponent zip;
        ASSERT_TRUE(runExtractionJob(zip, input, {}).report.allOk());
    }
    struct Event {
        bool done; // an archive's end, else a progress value
        double value;
    };
    std::vector<Event> events;
    ExtractionJobCallbacks callbacks;
    callbacks.progress = [&](double value) { events.push_back({false, value}); };
    callbacks.archiveDone = [&](std::size_t i, const ArchiveOutcome&) {
        events.push_back({true, static_cast<double>(i)});
    };
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, callbacks);
    ASSERT_TRUE(result.report.allOk());
    if (c.alreadyThere) {
        ASSERT_EQ(test::readFile(box.path("dest/large.bin")), large);
    }

    double last = -1;
    std::size_t archive = 0;                          // the archive under way
    std::vector<std::size_t> inside(archives.size()); // values strictly between i and i + 1
    bool justDone = false;
    for (const Event& e : events) {
        if (e.done) {
            EXPECT_EQ(e.value, static_cast<double>(archive));
            justDone = true;
            continue;
        }
        EXPECT_GT(e.value, last) << "the bar went back or stood";
        last = e.value;
        if (justDone) {
            EXPECT_EQ(e.value, static_cast<double>(archive + 1)) << "archive " << archive << " done";
            ++archive;
            justDone = false;
            continue;
        }
        ASSERT_LT(archive, archives.size());
        EXPECT_GE(e.value, static_cast<double>(archive));
        EXPECT_LT(e.value, static_cast<double>(archive + 1))
            << "a full step before archive " << archive << " was done";
        if (e.value > static_cast<double>(archive))
            ++inside[archive];
    }
    EXPECT_EQ(archive, archives.size()) << "every archive's end was followed by its value";
    EXPECT_EQ(last, 3.0);
    if (c.risesWithin) {
        EXPECT_GE(inside[1], 8u) << "the large entry's bytes showed as they went";
    }
}

INSTANTIATE_TEST_SUITE_P(Progress, RunProgress,
                         ::testing::Values(ProgressCase{"StoredOnOneThread", 1, false, false, true},
                                           ProgressCase{"DeflatedOnOneThread", 1, true, false, true},
                                           ProgressCase{"ComparedOnOneThread", 1, true, true, true},
                                           ProgressCase{"DeflatedOnFourThreads", 4, true, false, false},
                                           ProgressCase{"ComparedOnFourThreads", 4, false, true, false}),
                         [](const ::testing::TestParamInfo<ProgressCase>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
} // namespace quillmere
