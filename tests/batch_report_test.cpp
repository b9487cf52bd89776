#include "extract/report/batch_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <csignal>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

ArchiveOutcome renamed(std::size_t n) {
    ArchiveOutcome outcome;
    for (std::size_t i = 0; i < n; ++i)
        outcome.addRename("readme.txt", "readme (" + std::to_string(i + 2) + ").txt");
    return outcome;
}

TEST(BatchReport, RenamesAreNotesAndTheTextsCountInSingularAndPlural) {
    struct Case {
        std::vector<ArchiveOutcome> outcomes;
        const char* text;
        bool allOk, nothingToReport;
        std::size_t stoppedOf = 0; // the batch of a stopped run (0: not stopped)
    };
    ArchiveOutcome failed;
    failed.fail("not a zip archive");
    ArchiveOutcome problem;
    problem.addProblem("x.txt", "damaged data");
    const std::vector<Case> cases = {
        {{{}}, "1 archive: 1 extracted fully, 0 with problems, 0 could not be extracted.", true, true},
        {{renamed(1)},
         "1 archive: 1 extracted fully, 0 with problems, 0 could not be extracted. 1 file was written under "
         "a new "
         "name.",
         true,
         false},
        {{renamed(2), {}, failed},
         "3 archives: 2 extracted fully, 0 with problems, 1 could not be extracted. 2 files were written "
         "under new "
         "names.",
         false,
         false},
        {{problem, problem},
         "2 archives: 0 extracted fully, 2 with problems, 0 could not be extracted.",
         false,
         false},
        {{}, "Stopped after 0 of 1 archive.", true, true, 1},
        {{{}, {}}, "Stopped after 2 of 5 archives.", true, true, 5},
        {{renamed(1), failed},
         "Stopped after 2 of 3 archives. 2 archives: 1 extracted fully, 0 with problems, 1 could not be "
         "extracted. 1 file was written under a new name.",
         false,
         false,
         3},
    };
    for (const Case& c : cases) {
        BatchReport report;
        for (const ArchiveOutcome& outcome : c.outcomes)
            report.add("/a.zip", outcome);
        if (c.stoppedOf != 0)
            report.setStopped(c.stoppedOf);
        EXPECT_EQ(report.informativeText(), c.text);
        EXPECT_EQ(report.allOk(), c.allOk) << c.text;
        EXPECT_EQ(report.nothingToReport(), c.nothingToReport) << c.text;
    }
}

TEST(BatchReport, FailedFirstThenProblemsThenNotesWithEveryByteReadable) {
    BatchReport report;
    report.add("/notes.zip", renamed(1));
    ArchiveOutcome problems;
    problems.addProblem("bad\nname", "damaged data");
    problems.addRename("docs/", "docs (2)");
    report.add("/pro\xffms.zip", problems);
    report.add("/fine.zip", {});
    ArchiveOutcome failed;
    failed.fail("not a zip archive");
    report.add("/failed.zip", failed);
    ArchiveOutcome leftovers;
    leftovers.leftoversRemoved = 3;
    report.add("/left.zip", leftovers);
    // Recovered in part: the archive's own line comes before its entries'.
    ArchiveOutcome recovered;
    recovered.addProblem("last.txt", "damaged data");
    recovered.archiveReason = "archive is damaged: no end record; read from the entries' own headers";
    report.add("/cut.zip", recovered);
    EXPECT_EQ(report.text(),
              "/failed.zip\n  not a zip archive\n"
              "/pro\\xffms.zip\n  bad\\x0aname: damaged data\n  docs/ \u2192 docs (2)\n"
              "/cut.zip\n  archive is damaged: no end record; read from the entries' own headers\n"
              "  last.txt: damaged data\n"
              "/notes.zip\n  readme.txt \u2192 readme (2).txt\n"
              "/left.zip\n  removed 3 leftover temporary files\n");
    EXPECT_EQ(report.lineCount(), 12u);
}

TEST(BatchReport, LargeReportsGoToTheCacheFolderWhole) {
    // More than the in-memory limit: every line is kept, in order.
    BatchReport report;
    ArchiveOutcome many;
    const std::string padding(100, 'p');
    for (int i = 0; i < 60000; ++i)
        many.addProblem(std::to_string(i) + padding, "damaged data");
    report.add("/many.zip", many);
    EXPECT_EQ(report.lineCount(), 60001u);
    std::size_t seen = 0;
    std::string last;
    report.forEachLine([&](std::string_view line) {
        ++seen;
        last = line;
        return true;
    });
    EXPECT_EQ(seen, 60001u);
    EXPECT_EQ(last, "  59999" + padding + ": damaged data");
}

// Runs check in a child process whose files cannot grow beyond limit bytes (as on a full disk, and as
// root too); returns what the child found wrong, or an empty string.
std::string inChildWithFileSizeLimit(rlim_t limit, const std::function<std::string()>& check) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN); // a write beyond the limit fails with EFBIG instead
        const rlimit low{limit, limit};
        std::string wrong = setrlimit(RLIMIT_FSIZE, &low) == 0 ? check() : "no limit";
        [[maybe_unused]] const auto n = write(pipeFds[1], wrong.data(), wrong.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string wrong;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        wrong.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child did not end normally";
    return wrong;
}

// A long report (102,000 lines, beyond the memory limit) whose cache file can take only part of it.
std::string longReportCheck(std::size_t memoryBound, bool wholeExpected) {
    BatchReport report(memoryBound);
    ArchiveOutcome many;
    const std::string padding(90, 'p');
    for (int i = 0; i < 102000; ++i)
        many.addProblem(std::to_string(i) + padding, "damaged data");
    report.add("/many.zip", many);
    std::vector<std::string> lines;
    report.forEachLine([&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    if (lines.size() != report.lineCount())
        return "lineCount() " + std::to_string(report.lineCount()) + ", lines given " +
               std::to_string(lines.size());
    std::size_t first = 0;
    if (wholeExpected) {
        if (lines.size() != 102001)
            return std::to_string(lines.size()) + " lines of 102001";
    } else {
        if (lines.empty() || lines[0].rfind("report incomplete: ", 0) != 0 ||
            lines[0].find("File too large") == std::string::npos)
            return "no incomplete line first: " + (lines.empty() ? std::string() : lines[0]);
        first = 1;
        if (lines.size() < 1000 || lines.size() > 102000)
            return std::to_string(lines.size()) + " lines kept";
    }
    if (lines[first] != "/many.zip")
        return "first line " + lines[first];
    for (std::size_t i = first + 1; i < lines.size(); ++i)
        if (lines[i] != "  " + std::to_string(i - first - 1) + padding + ": damaged data")
            return "line " + std::to_string(i) + " is " + lines[i];
    return {};
}

TEST(BatchReport, ACacheThatCannotBeWrittenKeepsEveryLineInMemory) {
    // The file takes its first megabyte (cut mid-line), memory the rest.
    EXPECT_EQ(
        inChildWithFileSizeLimit(1 << 20, [] { return longReportCheck(ReportLines::kMemoryBound, true); }),
        "");
    // Nothing at all.
    EXPECT_EQ(inChildWithFileSizeLimit(0, [] { return longReportCheck(ReportLines::kMemoryBound, true); }),
              "");
}

TEST(BatchReport, BeyondItsMemoryBoundAReportSaysItIsIncompleteAndKeepsAWholeBeginning) {
    EXPECT_EQ(inChildWithFileSizeLimit(1 << 20, [] { return longReportCheck(6 << 20, false); }), "");
}

TEST(EscapeForReport, ControlAndInvalidBytesBecomeHexOthersStay) {
    EXPECT_EQ(escapeForReport("plain \xc3\xa9t\xc3\xa9"), "plain \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(escapeForReport("tab\there"), "tab\\x09here");
    EXPECT_EQ(escapeForReport("cut \xc3"), "cut \\xc3");
    EXPECT_EQ(escapeForReport("\x7f\xff"), "\\x7f\\xff");
}

} // namespace
} // namespace quillmere
