#include "extract/batch_report.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(BatchReport, CountsAndDetailsOfArchivesThatAreNotOk) {
    BatchReport report;
    report.add("/a.zip", {});
    ArchiveOutcome problems;
    problems.addProblem("x.txt", "damaged data");
    problems.addProblem("bad\nname", "written as bad\nname (2)");
    report.add("/b.zip", problems);
    ArchiveOutcome failed;
    failed.fail("not a zip archive");
    report.add("/c.zip", failed);
    EXPECT_FALSE(report.allOk());
    EXPECT_EQ(report.informativeText(),
              "3 archives: 1 extracted fully, 1 with problems, 1 could not be extracted.");
    EXPECT_EQ(report.detailsText(),
              "/b.zip\n  x.txt: damaged data\n  bad\\x0aname: written as bad\\x0aname (2)\n"
              "/c.zip\n  not a zip archive");
}

TEST(BatchReport, KeepsAtMostAThousandProblemLines) {
    BatchReport report;
    ArchiveOutcome many;
    for (int i = 0; i < 1500; ++i)
        many.addProblem(std::to_string(i) + ".txt", "damaged data");
    report.add("/many.zip", many);
    const std::string details = report.detailsText();
    EXPECT_EQ(std::count(details.begin(), details.end(), '\n'), 1001);
    EXPECT_TRUE(details.ends_with("\u2026 and 500 more"));
}

TEST(BatchReport, AllOkWhenEveryArchiveIs) {
    BatchReport report;
    report.add("/a.zip", {});
    EXPECT_TRUE(report.allOk());
}

} // namespace
} // namespace quillmere
