// Archives built to exhaust or mislead the engine: lying numbers, extreme depths, many entries of one
// name, sparse giants and files that are not files. Each must end in a plain outcome, quickly, with
// nothing left behind.
#include "support/deep_tree.h"
#include "support/extraction_fixture.h"

#include "extract/place/pending_file.h"
#include "extract/report/batch_report.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <fstream>

namespace quillmere {
namespace {

using test::ZipBuilder;
using Tree = std::map<std::string, std::string>;

class Hostile : public test::ExtractionTest {};

void put64At(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put32At(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// ZIP64 end record fields, found from the end: record (56) + locator (20) + end record (22).
constexpr std::size_t kZip64Tail = 56 + 20 + 22;

struct LyingNumbers {
    const char* label;
    std::function<std::string()> bytes;
    ArchiveStatus status;
    const char* archiveLine;
    std::vector<std::string> damagedEntries; // each one "damaged data", alone
    Tree tree;
};

// A number that lies about one entry fails that entry alone; one that lies about the directory makes the
// archive be read from its local headers; overlapping data refuses the whole archive.
TEST_F(Hostile, NumbersThatOverflowOrPointPastTheEndAreDamage) {
    const std::string name = "a.bin";
    // Local header 30 bytes + name + the 28-byte ZIP64 field: where the data starts.
    const std::uint64_t dataStart = 30 + name.size() + 28;
    const std::vector<LyingNumbers> cases = {
        {"compressed size wraps the data end to 0",
         [&] {
             return ZipBuilder()
                 .add({.name = name,
                       .data = std::string(4000, 'x'),
                       .deflate = true,
                       .zip64 = true,
                       .statedCompressedSize = ~std::uint64_t{0} - dataStart + 1})
                 .file("b.txt", "second")
                 .bytes();
         },
         ArchiveStatus::Problems,
         "",
         {name},
         Tree{{"b.txt", "second"}}},
        {"compressed size past the end",
         [&] {
             return ZipBuilder()
                 .add({.name = name,
                       .data = "x",
                       .zip64 = true,
                       .statedCompressedSize = std::uint64_t{1} << 40})
                 .file("b.txt", "second")
                 .bytes();
         },
         ArchiveStatus::Problems,
         "",
         {name},
         Tree{{"b.txt", "second"}}},
        {"local header offset wraps",
         [&] {
             return ZipBuilder()
                 .add({.name = name, .data = "x", .zip64 = true, .statedOffset = ~std::uint64_t{0} - 5})
                 .bytes();
         },
         ArchiveStatus::Problems,
         "",
         {name},
         Tree{}},
        {"directory offset plus size wraps",
         [&] {
             std::string bytes = ZipBuilder().file("a.txt", "x").zip64End().bytes();
             put64At(bytes, bytes.size() - kZip64Tail + 48, ~std::uint64_t{0} - 8);
             return bytes;
         },
         ArchiveStatus::Problems,
         "archive is damaged: an offset in its records overflows; read from the entries' own headers",
         {},
         Tree{{"a.txt", "x"}}},
        {"directory larger than the archive",
         [&] {
             std::string bytes = ZipBuilder().file("a.txt", "x").bytes();
             put32At(bytes, bytes.size() - 22 + 12, 0x7FFFFFFF);
             return bytes;
         },
         ArchiveStatus::Problems,
         "archive is damaged: the directory is larger than the file; read from the entries' own headers",
         {},
         Tree{{"a.txt", "x"}}},
        {"entry data runs into the directory",
         [&] { return ZipBuilder().add({.name = name, .data = "x", .statedCompressedSize = 60}).bytes(); },
         ArchiveStatus::Problems,
         "",
         {name},
         Tree{}},
        {"entries share their data",
         [&] {
             return ZipBuilder()
                 .add({.name = "one", .data = std::string(100, 'o'), .deflate = true})
                 .add({.name = "two", .data = std::string(100, 'o'), .deflate = true, .shareDataWith = 0})
                 .bytes();
         },
         ArchiveStatus::Failed,
         "overlapping entries refused",
         {},
         Tree{}},
    };
    for (const LyingNumbers& c : cases) {
        SCOPED_TRACE(c.label);
        test::removeTreeBelow(dest());
        const std::string path = box.path("archives/lie.zip");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes();
        const ArchiveOutcome outcome = extract(path);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.archiveReason, c.archiveLine);
        std::vector<std::string> damaged;
        for (const EntryProblem& problem : outcome.problems) {
            EXPECT_EQ(problem.reason, "damaged data") << problem.entry;
            damaged.push_back(problem.entry);
        }
        EXPECT_EQ(damaged, c.damagedEntries);
        EXPECT_EQ(destTree(), c.tree);
    }
    expectConfined();
}

// Runs fn on a thread with a small stack, as a desktop's worker threads may have.
void onSmallStack(const std::function<void()>& fn) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 1 << 20);
    pthread_t thread;
    auto* job = new std::function<void()>(fn);
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
                      (*f)();
                      return nullptr;
                  },
                  job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

TEST_F(Hostile, NameOf32767LevelsIsWrittenOnASmallStack) {
    std::string deep;
    for (int i = 0; i < 32767; ++i)
        deep += "a/";
    deep += "f"; // 65,535 bytes: the longest name a zip header holds
    const std::string path =
        archive("deep.zip", ZipBuilder().file(deep, "bottom").folder(deep.substr(0, 2000)));
    ArchiveOutcome outcome;
    onSmallStack([&] { outcome = extract(path); });
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(outcome.filesWritten, 1u);
    std::size_t depth = 0;
    std::string file;
    test::removeTreeBelow(dest(), [&](const std::string& relative, unsigned mode) {
        if (S_ISDIR(mode))
            ++depth;
        else
            file = relative.substr(relative.size() - 2);
    });
    EXPECT_EQ(depth, 32767u);
    EXPECT_EQ(file, "/f");
}

TEST_F(Hostile, FiveThousandEntriesOfOneNameEachFindTheirOwnNumber) {
    constexpr int kCount = 5000;
    ZipBuilder zip;
    for (int i = 1; i <= kCount; ++i)
        zip.file("same.txt", std::to_string(100000 + i).insert(0, 1, 'v'));
    const std::string path = archive("same.zip", zip);
    ArchiveOutcome first = extract(path);
    EXPECT_EQ(first.filesWritten, static_cast<std::uint64_t>(kCount));
    EXPECT_EQ(first.status, ArchiveStatus::Ok) << "renames are notes, not problems";
    ASSERT_EQ(first.renames.size(), static_cast<std::size_t>(kCount - 1));
    EXPECT_EQ(first.renames.back().writtenAs, "same (5000).txt");
    const Tree tree = destTree();
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(tree.at("same.txt"), "v100001");
    EXPECT_EQ(tree.at("same (2).txt"), "v100002");
    EXPECT_EQ(tree.at("same (5000).txt"), "v105000");
    // Again: every entry finds its contents under its own number, and nothing is added.
    const ArchiveOutcome again = extract(path);
    EXPECT_EQ(again.status, ArchiveStatus::Ok);
    EXPECT_EQ(again.filesAlreadyThere, static_cast<std::uint64_t>(kCount));
    EXPECT_EQ(destTree(), tree);
}

TEST_F(Hostile, SameContentsUnderAnyNumberAreFoundNotOnlyBeforeTheFirstFreeOne) {
    box.write("dest/report.txt", "older");
    box.write("dest/report (7).txt", "the entry's contents");
    const ArchiveOutcome outcome = extract(archive(
        "r.zip", ZipBuilder().add({.name = "report.txt", .data = "the entry's contents", .deflate = true})));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(outcome.filesAlreadyThere, 1u);
    EXPECT_EQ(destTree(), (Tree{{"report.txt", "older"}, {"report (7).txt", "the entry's contents"}}));
}

TEST_F(Hostile, SparseGiantClaimingAHugeDirectoryCostsNoMemory) {
    // 3 GiB on paper, a few KiB on disk: the end records claim a directory of almost all of it.
    const std::string path = box.path("archives/sparse.zip");
    constexpr std::uint64_t kSize = 3ULL << 30;
    {
        std::string tail = ZipBuilder().file("a.txt", "x").zip64End().bytes().substr(0);
        tail = tail.substr(tail.size() - kZip64Tail);
        const std::uint64_t recordAt = kSize - kZip64Tail;
        put64At(tail, 40, recordAt - 4096); // directory size
        put64At(tail, 48, 4096);            // directory offset
        put64At(tail, 56 + 8, recordAt);    // the locator points at the record
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(recordAt)),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    // In a child under an address-space limit far below the claimed size (not under sanitizers, which
    // reserve address space of their own).
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlimit limit{1ULL << 30, 1ULL << 30};
        setrlimit(RLIMIT_AS, &limit);
#endif
        const ArchiveOutcome outcome = extract(path);
        _exit(outcome.archiveReason.rfind("archive is damaged: ", 0) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(destTree(), Tree{});
}

TEST_F(Hostile, DecoderDictionaryBeyondTheBoundIsNotAllocated) {
    // An LZMA header claiming a 2.6 GB dictionary, which the decoder would allocate before reading a byte.
    const std::string lzmaHeader("\x09\x14\x05\x00\x5d\x00\x00\x00\x9b", 9);
    const std::string path = archive(
        "lzma.zip", ZipBuilder()
                        .add({.name = "link", .data = lzmaHeader + "junk", .method = 14, .unixMode = 0120777})
                        .add({.name = "huge.bin", .data = lzmaHeader + "junk", .method = 14})
                        .file("plain.txt", "p"));
    const ArchiveOutcome outcome = extract(path);
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "link not created");
    EXPECT_EQ(outcome.problems[1].reason, "needs too much memory") << "the method itself is one we read";
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}}));
}

TEST_F(Hostile, XzDictionaryBeyondTheBoundNeedsTooMuchMemory) {
    // An XZ stream whose LZMA2 filter states a 3 GiB dictionary (its block header's checksum made right).
    std::string xz = test::compressed(95, std::string(1000, 'x'));
    const std::size_t header = 12, headerSize = (static_cast<unsigned char>(xz[header]) + 1u) * 4u;
    const std::size_t filter = xz.find(std::string("\x21\x01", 2), header);
    ASSERT_LT(filter, header + headerSize);
    xz[filter + 2] = 39;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(xz.data() + header), static_cast<uInt>(headerSize - 4)));
    for (int i = 0; i < 4; ++i)
        xz[header + headerSize - 4 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
    const std::string path = archive(
        "xz.zip", ZipBuilder().add({.name = "huge.bin", .data = xz, .method = 95}).file("plain.txt", "p"));
    const ArchiveOutcome outcome = extract(path);
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].reason, "needs too much memory");
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}}));
}

TEST_F(Hostile, ListedPathThatIsNoLongerAFileIsRefusedWithoutBlocking) {
    const std::string fifo = box.path("archives/was-a-file.zip");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const ArchiveOutcome outcome = extract(fifo); // blocking here would hang the test
    EXPECT_EQ(outcome.status, ArchiveStatus::Failed);
    EXPECT_EQ(outcome.archiveReason, "cannot open: not a regular file");
    const ArchiveOutcome folder = extract(box.path("archives"));
    EXPECT_EQ(folder.archiveReason, std::string("cannot open: ") + std::strerror(EISDIR));
}

TEST_F(Hostile, ArchiveWhosePathIsLongerThanPathMaxOpens) {
    // Folders made one at a time, so that no single call sees the whole path.
    std::string path = box.path("archives");
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string component(200, 'p');
    while (path.size() < PATH_MAX + 200) {
        ASSERT_EQ(mkdirat(fd, component.c_str(), 0755), 0);
        const int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += '/';
        path += component;
    }
    const std::string bytes = ZipBuilder().file("far.txt", "from far away").bytes();
    const int out = openat(fd, "far.zip", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(out);
    close(fd);
    const ArchiveOutcome outcome = extract(path + "/far.zip");
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok) << outcome.archiveReason;
    EXPECT_EQ(destTree(), (Tree{{"far.txt", "from far away"}}));
}

pid_t deadPid() {
    const pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    return gone;
}

// Only the exact names we write, regular files of one link, are leftovers; whatever merely looks like
// one (an archive's ".qmu-4000000-notes.part", a user's file) stays, whatever its "process id".
TEST_F(Hostile, OnlyExactTemporariesOfOursAreRemovedAndTheReportSaysHowMany) {
    const std::string pid = std::to_string(deadPid());
    extract(archive("notes.zip", ZipBuilder().file(".qmu-4000000-notes.part", "an archive's own file")));
    const std::string removable = ".qmu-" + pid + "-00000000deadbeef.part";
    const std::vector<std::string> lookAlikes = {
        ".qmu-" + pid + "-notes.part",
        ".qmu-" + pid + "-0000000deadbeef.part",   // 15 digits
        ".qmu-" + pid + "-000000000deadbeef.part", // 17
        ".qmu-" + pid + "-00000000DEADBEEF.part",  // we write lowercase
        ".qmu-0" + pid + "-00000000deadbeef.part", // a leading zero
        ".qmu--00000000deadbeef.part",             // no process id
        ".qmu-" + pid + "-00000000deadbeef.part.txt",
        ".qmu-" + pid + "-00000000deadbeef.partial",
        "qmu-" + pid + "-00000000deadbeef.part",
    };
    Tree expected{{".qmu-4000000-notes.part", "an archive's own file"}};
    box.write("dest/" + removable, "half a file");
    for (const std::string& name : lookAlikes) {
        box.write("dest/" + name, "the user's");
        expected[name] = "the user's";
    }
    // The exact name, but a folder, or a file with a second name.
    const std::string folder = ".qmu-" + pid + "-00000000000000d1.part";
    const std::string twin = ".qmu-" + pid + "-0000000000000002.part";
    box.make({"dest/" + folder + "/"});
    box.write("dest/twin.txt", "linked");
    ASSERT_EQ(link(box.path("dest/twin.txt").c_str(), box.path("dest/" + twin).c_str()), 0);
    expected[folder] = "dir";
    expected["twin.txt"] = expected[twin] = "linked";

    const ArchiveOutcome outcome = extract(archive("a.zip", ZipBuilder().file("new.txt", "n")));
    EXPECT_EQ(outcome.status, ArchiveStatus::Ok);
    EXPECT_EQ(outcome.leftoversRemoved, 1u);
    expected["new.txt"] = "n";
    EXPECT_EQ(destTree(), expected);
    BatchReport report;
    report.add("/a.zip", outcome);
    EXPECT_EQ(report.text(), "/a.zip\n  removed 1 leftover temporary file\n");
    EXPECT_TRUE(report.allOk());

    // Told once: the next archive finds nothing more to remove.
    EXPECT_EQ(extract(archive("b.zip", ZipBuilder().file("other.txt", "o"))).leftoversRemoved, 0u);
}

// A run writing on a file system without unnamed files, seen from another PID namespace or machine: the
// process id in its temporary's name is not running here, yet the file is alive while its writer holds
// it. Once the writer is gone (killed: nothing ran on its way out), the next run removes it.
TEST_F(Hostile, LiveTemporaryOfAnotherRunSurvivesItsWriterDoesNot) {
    int ready[2], finish[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(finish), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(ready[0]);
        close(finish[1]);
        useNamedTemporariesOnly(true);
        const int folder = open(dest().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        PendingFile file;
        const char ok =
            folder >= 0 && file.create(folder, 0x1234abcd) == 0 && write(file.fd(), "being written", 13) == 13
                ? 'y'
                : 'n';
        char byte = 0;
        if (write(ready[1], &ok, 1) == 1)
            (void)!read(finish[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(finish[0]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    const std::string written = ".qmu-" + std::to_string(writer) + "-000000001234abcd.part";
    ASSERT_EQ(destTree(), (Tree{{written, "being written"}})) << "the temporary has the shape we remove";
    const std::string elsewhere = ".qmu-" + std::to_string(deadPid()) + "-000000001234abcd.part";
    ASSERT_EQ(rename(box.path("dest/" + written).c_str(), box.path("dest/" + elsewhere).c_str()), 0);

    const ArchiveOutcome whileAlive = extract(archive("a.zip", ZipBuilder().file("a.txt", "a")));
    EXPECT_EQ(whileAlive.leftoversRemoved, 0u);
    EXPECT_EQ(destTree(), (Tree{{elsewhere, "being written"}, {"a.txt", "a"}}));

    close(finish[1]);
    waitpid(writer, nullptr, 0);
    close(ready[0]);
    ZipComponent later; // a later run reads the folder afresh
    later.setRecreateFolders(true);
    later.setDestination(dest());
    later.setArchivePath(archive("b.zip", ZipBuilder().file("b.txt", "b")));
    EXPECT_EQ(later.extract({}).leftoversRemoved, 1u);
    EXPECT_EQ(destTree(), (Tree{{"a.txt", "a"}, {"b.txt", "b"}}));
}

TEST_F(Hostile, TimesFromTheOldUnixFieldAndTheUnixFieldWinsOverIt) {
    auto oldUnix = [](std::uint32_t mtime) {
        std::string field("\x55\x58\x08\x00", 4);
        field.append(4, '\0');
        for (int i = 0; i < 4; ++i)
            field += static_cast<char>((mtime >> (8 * i)) & 0xFF);
        return field;
    };
    auto unixTime = [](std::uint32_t mtime) {
        std::string field("\x55\x54\x05\x00\x01", 5);
        for (int i = 0; i < 4; ++i)
            field += static_cast<char>((mtime >> (8 * i)) & 0xFF);
        return field;
    };
    extract(archive("t.zip", ZipBuilder()
                                 .add({.name = "old.txt", .data = "o", .extraField = oldUnix(1'000'000'000)})
                                 .add({.name = "both.txt",
                                       .data = "b",
                                       .extraField = oldUnix(1'000'000'000) + unixTime(1'200'000'000)})));
    struct stat st {};
    ASSERT_EQ(stat(box.path("dest/old.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    ASSERT_EQ(stat(box.path("dest/both.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'200'000'000);
}

TEST_F(Hostile, StoppedRunRemovesTheFoldersItMadeForNothing) {
    std::atomic<bool> stop{false};
    ExtractionHooks hooks;
    hooks.stop = &stop;
    hooks.progress = [&](std::uint64_t done, std::uint64_t) {
        if (done > 0)
            stop = true;
    };
    const ArchiveOutcome outcome = extract(
        archive("s.zip",
                ZipBuilder()
                    .folder("kept-empty/")
                    .add({.name = "deep/er/big.bin", .data = std::string(20u << 20, 'z'), .deflate = true})
                    .file("late/after.txt", "never")),
        hooks);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(destTree(), Tree{});
    expectConfined();
}

} // namespace
} // namespace quillmere
