// Archives read ahead on other threads change nothing: the tree, its names, modes and times, and the
// report are those of one thread.
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "extract/place/pending_file.h"
#include "support/mount_namespace.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using test::ZipBuilder;

// Everything below folder: relative path -> type, mode, modification time and contents. (A folder's
// time is the time it was made or last written to: not the archive's, so not compared.)
std::map<std::string, std::string> state(const std::filesystem::path& folder) {
    std::map<std::string, std::string> items;
    for (const auto& [path, contents] : test::snapshot(folder)) {
        struct stat st {};
        lstat((folder / path).c_str(), &st);
        const std::string time = S_ISDIR(st.st_mode) ? std::string("-")
                                                     : std::to_string(st.st_mtim.tv_sec) + "." +
                                                           std::to_string(st.st_mtim.tv_nsec);
        items[path] = std::to_string(st.st_mode) + " " + time + " " + contents;
    }
    return items;
}

// Deterministic pseudo-random bytes that deflate somewhat.
std::string bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(i % 7 == 0 ? 'a' + (x >> 24) % 4 : (x >> 16) & 0xff);
    }
    return out;
}

struct RunResult {
    std::map<std::string, std::string> tree;
    std::vector<std::string> report;
    ExtractionJobResult result;
};

// Runs the job; its report line by line and the destination's state.
RunResult runJob(const ExtractionJobInput& input) {
    ZipComponent zip;
    RunResult run;
    run.result = runExtractionJob(zip, input, {});
    run.result.report.forEachLine([&](std::string_view line) {
        run.report.emplace_back(line);
        return true;
    });
    run.tree = state(input.destination);
    return run;
}

class ParallelExtraction : public ::testing::Test {
  protected:
    // A batch full of clashes: the same names across archives with the same or other contents, a file
    // that meets a folder and a folder that meets a file (renamed, later entries following it), entries
    // large enough to be read on their own cursor, a damaged entry, stored and deflated data, modes and
    // times, and files that stood in the destination before.
    ParallelExtraction() {
        box.make({"archives/"});
        for (unsigned i = 0; i < 24; ++i) {
            ZipBuilder zip;
            zip.add({.name = "common.txt", .data = "version " + std::to_string(i % 3), .deflate = true});
            zip.add({.name = "docs/readme.md", .data = "the same in every archive", .deflate = i % 2 == 0});
            for (unsigned j = 0; j < 6; ++j)
                zip.add({.name = "tree/" + std::to_string(i % 4) + "/file-" + std::to_string(j) + ".bin",
                         .data = bytes(300 + 97 * j, i * 10 + j),
                         .deflate = j % 2 == 0,
                         .unixMode = j == 3 ? 0100755u : 0100644u,
                         .mtimeDos = 0x5a215c00u + i * 0x20u + j});
            if (i % 5 == 1)
                zip.add({.name = "big.bin", .data = bytes((3u << 19) + i, i % 2), .deflate = true});
            if (i == 5)
                zip.file("clash", "a file where others have a folder");
            if (i == 6)
                zip.file("clash/inner.txt", "below a folder that meets a file");
            if (i == 7)
                zip.folder("clash/").file("clash/more.txt", "in the folder entry's folder");
            if (i == 9)
                zip.add({.name = "damaged.txt", .data = "checksum does not match", .crc = 0x1234u});
            if (i == 10)
                zip.file("docs", "a file that meets the docs folder");
            archives.push_back(box.path("archives/a" + std::to_string(i) + ".zip"));
            zip.writeTo(archives.back());
        }
        archives.push_back(box.path("archives/not-a-zip.zip"));
        box.write("archives/not-a-zip.zip", "plain text");
    }

    RunResult extract(unsigned threads, const std::string& into, std::size_t maxFiles = 256,
                      std::uint64_t maxBytes = std::uint64_t{1} << 30) {
        box.write(into + "/common.txt", "version 1"); // the same contents as some archives bring
        box.write(into + "/tree/0/file-0.bin", "mine, not theirs");
        const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
        for (const char* mine : {"/common.txt", "/tree/0/file-0.bin"})
            utimensat(AT_FDCWD, box.path(into + mine).c_str(), fixed, 0);
        ExtractionJobInput input;
        input.archives = archives;
        input.destination = box.path(into);
        input.threads = threads;
        input.maxFilesAhead = maxFiles;
        input.maxBytesAhead = maxBytes;
        input.placeFrom = 0; // every archive's links on the placing threads
        return runJob(input);
    }

    test::TempTree box;
    std::vector<std::string> archives;
};

TEST_F(ParallelExtraction, GivesTheTreeAndReportOfOneThread) {
    const RunResult alone = extract(1, "one");
    ASSERT_GT(alone.report.size(), 20u) << "the batch is meant to be full of renames and problems";
    ASSERT_TRUE(alone.tree.count("clash (2)/inner.txt") && alone.tree.count("docs (2)"));
    for (int round = 0; round < 3; ++round) {
        const RunResult parallel = extract(8, "eight-" + std::to_string(round));
        EXPECT_TRUE(parallel.tree == alone.tree) << "round " << round;
        EXPECT_EQ(parallel.report, alone.report) << "round " << round;
        EXPECT_GT(parallel.result.peakFilesAhead, 0u) << "nothing was read ahead";
    }
}

// A batch far larger than the bounds finishes with the bounds never exceeded (and the same result).
TEST_F(ParallelExtraction, NeverHoldsMoreThanTheBoundAhead) {
    const RunResult alone = extract(1, "one");
    const RunResult bounded = extract(8, "bounded", 4, 64 * 1024);
    EXPECT_TRUE(bounded.tree == alone.tree);
    EXPECT_EQ(bounded.report, alone.report);
    EXPECT_LE(bounded.result.peakFilesAhead, 4u);
    EXPECT_GT(bounded.result.peakFilesAhead, 0u);
    // A single entry larger than the byte bound is still read, alone.
    EXPECT_LE(bounded.result.peakBytesAhead, std::max<std::uint64_t>(64 * 1024, (3u << 19) + 32));
}

// Where the file system has no unnamed files, named temporaries (prepared ahead in the destination and
// moved into their folders) give the same result and none is left behind.
TEST_F(ParallelExtraction, NamedTemporariesGiveTheSameTreeAndLeaveNone) {
    const RunResult alone = extract(1, "one");
    struct Named {
        Named() { useNamedTemporariesOnly(true); }
        ~Named() { useNamedTemporariesOnly(false); }
    } named;
    for (const unsigned threads : {1u, 8u}) {
        const RunResult run = extract(threads, "named-" + std::to_string(threads));
        EXPECT_TRUE(run.tree == alone.tree) << threads << " threads";
        EXPECT_EQ(run.report, alone.report) << threads << " threads";
    }
}

// Where the kernel refuses AT_EMPTY_PATH to a process without privilege (before Linux 6.10), unnamed
// files are linked through /proc/self/fd: the same tree and report.
TEST_F(ParallelExtraction, LinksThroughProcGiveTheSameTree) {
    const RunResult alone = extract(1, "one");
    EXPECT_TRUE(linksByEmptyPath()) << "as root, or since Linux 6.10, the file's own descriptor links it";
    struct ProcLinks {
        ProcLinks() { useProcFdLinksOnly(true); }
        ~ProcLinks() { useProcFdLinksOnly(false); }
    } procLinks;
    for (const unsigned threads : {1u, 8u}) {
        const RunResult run = extract(threads, "proc-" + std::to_string(threads));
        EXPECT_TRUE(run.tree == alone.tree) << threads << " threads";
        EXPECT_EQ(run.report, alone.report) << threads << " threads";
    }
}

// The names are chosen in order and the links made on other threads: a name that someone else takes in
// the moment before its link (a file or a folder), or a link the system refuses, gives the same tree and
// report as on one thread, where the same happens to the same entry. Nothing of theirs is replaced.
struct TakenMeanwhile {
    const char* name;
    enum class What { File, Folder, Refused } what;
    int error = 0;        // for Refused
    const char* expected; // in the report, on the entry's line
};

std::atomic<bool> seamFired{false};
const TakenMeanwhile* seamCase = nullptr;

// Before the first link of any "file-2.bin" (archive a0's, in tree/0): someone else makes that name.
// A refusal refuses every link of that name.
int takeTheName(int folderFd, const std::string& name) {
    if (name != "file-2.bin")
        return 0;
    if (seamCase->what == TakenMeanwhile::What::Refused)
        return seamCase->error;
    if (seamFired.exchange(true))
        return 0;
    if (seamCase->what == TakenMeanwhile::What::Folder)
        return mkdirat(folderFd, name.c_str(), 0755) == 0 ? 0 : errno;
    const int fd = openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const bool wrote = write(fd, "theirs", 6) == 6;
    const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
    futimens(fd, fixed);
    close(fd);
    return wrote ? 0 : EIO;
}

class NameTakenMeanwhile : public ParallelExtraction, public ::testing::WithParamInterface<TakenMeanwhile> {
  protected:
    RunResult extractWithSeam(unsigned threads, const std::string& into) {
        seamFired = false;
        seamCase = &GetParam();
        setLinkSeam(takeTheName);
        RunResult run = extract(threads, into);
        setLinkSeam(nullptr);
        return run;
    }
};

TEST_P(NameTakenMeanwhile, GivesTheTreeAndReportOfOneThread) {
    const RunResult alone = extractWithSeam(1, "one");
    const RunResult parallel = extractWithSeam(8, "eight");
    EXPECT_TRUE(parallel.tree == alone.tree);
    EXPECT_EQ(parallel.report, alone.report);
    const bool reported = std::any_of(alone.report.begin(), alone.report.end(), [](const std::string& line) {
        return line.find(GetParam().expected) != std::string::npos;
    });
    EXPECT_TRUE(reported) << "expected a line with: " << GetParam().expected;
    switch (GetParam().what) {
    case TakenMeanwhile::What::File:
        EXPECT_EQ(
            parallel.tree.at("tree/0/file-2.bin").substr(parallel.tree.at("tree/0/file-2.bin").size() - 6),
            "theirs");
        EXPECT_TRUE(parallel.tree.count("tree/0/file-2 (2).bin"));
        break;
    case TakenMeanwhile::What::Folder:
        EXPECT_TRUE(parallel.tree.count("tree/0/file-2 (2).bin"));
        EXPECT_TRUE(parallel.tree.count("tree/0/file-2.bin")); // the folder, still there
        break;
    case TakenMeanwhile::What::Refused:
        EXPECT_FALSE(parallel.tree.count("tree/0/file-2.bin"));
        EXPECT_FALSE(parallel.tree.count("tree/0/file-2 (2).bin"));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, NameTakenMeanwhile,
    ::testing::Values(
        TakenMeanwhile{"FileMadeMeanwhile", TakenMeanwhile::What::File, 0, "tree/0/file-2 (2).bin"},
        TakenMeanwhile{"FolderMadeMeanwhile", TakenMeanwhile::What::Folder, 0, "tree/0/file-2 (2).bin"},
        TakenMeanwhile{"PermissionRefused", TakenMeanwhile::What::Refused, EACCES,
                       "tree/0/file-2.bin: cannot write: Permission denied"},
        TakenMeanwhile{"DiskFull", TakenMeanwhile::What::Refused, ENOSPC,
                       "tree/0/file-2.bin: not enough space"}),
    [](const ::testing::TestParamInfo<TakenMeanwhile>& row) { return std::string(row.param.name); });

// Archives of many small files have their links made on the placing threads (each folder's on one thread
// at a time) and every preparing thread on their entries: the tree and report are still those of one
// thread, with archives that bring the same contents (left) and other contents (renamed) under the same
// names, and a file that stands where they have a folder.
TEST(ParallelExtractionManyFiles, GivesTheTreeAndReportOfOneThread) {
    test::TempTree box;
    box.make({"archives/"});
    std::vector<std::string> archives;
    for (unsigned i = 0; i < 3; ++i) {
        ZipBuilder zip;
        for (unsigned j = 0; j < 160; ++j)
            zip.add({.name = "many/" + std::to_string(j % 8) + "/f" + std::to_string(j) + ".txt",
                     .data = bytes(50 + j, j % 3 == 0 ? j : i * 1000 + j),
                     .deflate = j % 4 != 0,
                     .mtimeDos = 0x5a215c00u + j});
        archives.push_back(box.path("archives/m" + std::to_string(i) + ".zip"));
        zip.writeTo(archives.back());
    }
    const auto extract = [&](unsigned threads, const std::string& into) {
        box.write(into + "/many/3", "a file where the archives have a folder");
        const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
        utimensat(AT_FDCWD, box.path(into + "/many/3").c_str(), fixed, 0);
        ExtractionJobInput input;
        input.archives = archives;
        input.destination = box.path(into);
        input.threads = threads;
        return runJob(input);
    };
    const RunResult alone = extract(1, "one");
    ASSERT_TRUE(alone.tree.count("many/3 (2)/f3.txt") && alone.tree.count("many/0/f8 (3).txt"));
    ASSERT_FALSE(alone.tree.count("many/0/f0 (2).txt")) << "the same contents are left as they are";
    for (int round = 0; round < 3; ++round) {
        const RunResult parallel = extract(8, "eight-" + std::to_string(round));
        EXPECT_TRUE(parallel.tree == alone.tree) << "round " << round;
        EXPECT_EQ(parallel.report, alone.report) << "round " << round;
        EXPECT_GT(parallel.result.peakFilesAhead, 0u) << "nothing was read ahead";
    }
}

// Files decompressed ahead must not take the space an earlier entry needs: on a file system too small
// for the whole batch, eight threads leave the same files and report the same lack of space as one.
TEST(ParallelExtractionSpace, NearlyFullDiskGivesTheOneThreadResult) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    test::TempTree box;
    box.make({"archives/", "one/", "eight/"});
    std::vector<std::string> archives;
    for (unsigned i = 0; i < 6; ++i) {
        archives.push_back(box.path("archives/p" + std::to_string(i) + ".zip"));
        ZipBuilder()
            .add(
                {.name = "part-" + std::to_string(i) + ".bin", .data = bytes(700u << 10, i), .deflate = true})
            .add({.name = "small-" + std::to_string(i) + ".txt", .data = "small", .deflate = true})
            .writeTo(archives.back());
    }
    std::vector<std::vector<std::string>> reports;
    std::vector<std::map<std::string, std::string>> trees;
    for (const auto& [into, threads] : {std::pair{"one", 1u}, std::pair{"eight", 8u}}) {
        const std::string dest = box.path(into);
        ASSERT_EQ(mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
        ExtractionJobInput input;
        input.archives = archives;
        input.destination = dest;
        input.threads = threads;
        ZipComponent zip;
        const ExtractionJobResult result = runExtractionJob(zip, input, {});
        std::vector<std::string> lines;
        result.report.forEachLine([&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        });
        reports.push_back(lines);
        trees.push_back(test::snapshot(dest));
        umount(dest.c_str());
    }
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_TRUE(trees[1] == trees[0]);
    ASSERT_FALSE(reports[0].empty()) << "the batch is meant not to fit";
    EXPECT_NE(reports[0].back().find("not enough space"), std::string::npos);
}

} // namespace
} // namespace quillmere
