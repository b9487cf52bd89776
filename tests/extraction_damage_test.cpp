// Damaged, missing and unwritable: each reported, none leaving a partial file under a real name.
#include "extract/decode/parallel_inflate.h"
#include "support/extraction_fixture.h"
#include "support/mount_namespace.h"
#include "system/thread_count.h"

#include <zlib.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

namespace quillmere {
namespace {

using test::ZipBuilder;

class Damage : public test::ExtractionTest {};
using Tree = std::map<std::string, std::string>;

TEST_F(Damage, BadChecksumFailsOnlyThatEntry) {
    ZipBuilder zip;
    zip.file("a.txt", "first");
    ZipBuilder::Entry bad;
    bad.name = "b.txt";
    bad.data = std::string(5000, 'b');
    bad.deflate = true;
    bad.crc = 0x12345678;
    zip.add(bad).file("c.txt", "third");
    const ArchiveOutcome outcome = extract(archive("crc.zip", zip));
    EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].entry, "b.txt");
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    EXPECT_EQ(destTree(), (Tree{{"a.txt", "first"}, {"c.txt", "third"}}));
    expectConfined();
}

TEST_F(Damage, EncryptedAndUnsupportedEntriesWriteNothing) {
    ZipBuilder zip;
    ZipBuilder::Entry secret;
    secret.name = "secret.txt";
    secret.data = "ciphertext";
    secret.flags = 0x0001;
    ZipBuilder::Entry odd;
    odd.name = "deflate64.bin";
    odd.data = "whatever";
    odd.method = 9;
    zip.add(secret).add(odd).file("plain.txt", "p");
    const ArchiveOutcome outcome = extract(archive("mixed.zip", zip));
    ASSERT_EQ(outcome.problems.size(), 2u);
    EXPECT_EQ(outcome.problems[0].reason, "password needed");
    EXPECT_EQ(outcome.problems[1].reason, "unsupported compression method");
    EXPECT_EQ(destTree(), (Tree{{"plain.txt", "p"}}));
}

struct BrokenArchive {
    const char* label;
    std::function<std::string(const std::string& folder)> make; // returns the archive path
    const char* reason;
};

void PrintTo(const BrokenArchive& c, std::ostream* out) {
    *out << c.label;
}

class BrokenArchives : public test::ExtractionTest, public ::testing::WithParamInterface<BrokenArchive> {};

TEST_P(BrokenArchives, FailWholeAndWriteNothing) {
    const ArchiveOutcome outcome = extract(GetParam().make(box.path("archives")));
    EXPECT_EQ(outcome.status, ArchiveStatus::Failed);
    EXPECT_EQ(outcome.archiveReason, GetParam().reason);
    EXPECT_TRUE(destTree().empty());
    expectConfined();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenArchives,
    ::testing::Values(
        BrokenArchive{"not_a_zip",
                      [](const std::string& folder) {
                          std::ofstream(folder + "/text.zip") << "just some text, not an archive\n";
                          return folder + "/text.zip";
                      },
                      "not a zip archive"},
        BrokenArchive{"cut_short",
                      [](const std::string& folder) {
                          const std::string bytes = ZipBuilder().file("a.txt", std::string(300, 'a')).bytes();
                          std::ofstream(folder + "/cut.zip", std::ios::binary) << bytes.substr(0, 200);
                          return folder + "/cut.zip";
                      },
                      "archive is damaged: the file ends before its directory; read from the entries' own "
                      "headers"},
        BrokenArchive{"vanished", [](const std::string& folder) { return folder + "/gone.zip"; },
                      "cannot open: No such file or directory"},
        BrokenArchive{"a_folder_named_zip",
                      [](const std::string& folder) {
                          std::filesystem::create_directory(folder + "/dir.zip");
                          return folder + "/dir.zip";
                      },
                      "cannot open: Is a directory"}),
    [](const auto& row) { return std::string(row.param.label); });

// Log lines with random numbers in them: about a fifth of their size deflated, so that an entry of
// kParallelInflateFrom bytes is large enough, compressed too, for the parallel decoder.
std::string logLines(std::size_t size) {
    std::string out;
    out.reserve(size + 128);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    char line[128];
    for (unsigned n = 0; out.size() < size; ++n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const int length = std::snprintf(line, sizeof line, "12:%02u:%02u worker %2u request %016llx done\n",
                                         n / 60 % 60, n % 60, n % 16, static_cast<unsigned long long>(x));
        out.append(line, static_cast<std::size_t>(length));
    }
    out.resize(size);
    return out;
}

std::string fastDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Every decoder's bytes are held to the entry's CRC-32, also the parallel one's, which checksums on its own
// threads: the same data under its true CRC is extracted, under another one refused.
struct ChecksumCase {
    const char* label;
    std::uint16_t method; // 0 stored, 8 deflate, 12 bzip2, 14 LZMA, 95 XZ
    bool large;           // inflated in parallel (on four cores or more)
};

void PrintTo(const ChecksumCase& c, std::ostream* out) {
    *out << c.label;
}

class WrongChecksums : public test::ExtractionTest, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(WrongChecksums, RefuseTheEntryWhateverDecodedIt) {
    const ChecksumCase& c = GetParam();
    if (c.large && defaultThreadCount() < 4)
        GTEST_SKIP() << "the parallel decoder needs four cores";
    const std::string data = c.large ? logLines(kParallelInflateFrom) : std::string(20000, 'd') + c.label;
    const auto crc =
        static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    ZipBuilder::Entry entry;
    entry.data = data;
    if (c.large) {
        entry.stored = fastDeflate(data);
        ASSERT_GE(entry.stored->size(), kParallelInflateFrom / 16);
        entry.deflate = true;
    } else if (c.method == 8) {
        entry.deflate = true;
    } else if (c.method != 0) {
        entry.method = c.method;
        entry.compress = true;
    }
    ZipBuilder zip;
    entry.name = "good.bin";
    zip.add(entry);
    entry.name = "bad.bin";
    entry.crc = crc ^ 0x00100000;
    zip.add(entry);

    ExtractionHooks hooks;
    hooks.decodeThreads = 16;
    const ArchiveOutcome outcome = extract(archive("crc.zip", zip), hooks);
    EXPECT_EQ(outcome.status, ArchiveStatus::Problems);
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].entry, "bad.bin");
    EXPECT_EQ(outcome.problems[0].reason, "damaged data");
    const Tree tree = destTree();
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_TRUE(tree.count("good.bin") && tree.at("good.bin") == data);
    expectConfined();
}

INSTANTIATE_TEST_SUITE_P(Table, WrongChecksums,
                         ::testing::Values(ChecksumCase{"stored", 0, false},
                                           ChecksumCase{"deflate", 8, false},
                                           ChecksumCase{"bzip2", 12, false}, ChecksumCase{"lzma", 14, false},
                                           ChecksumCase{"xz", 95, false},
                                           ChecksumCase{"deflate_in_parallel", 8, true}),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(Damage, UnusableDestinationIsAFailureOfTheRun) {
    engine.setDestination(box.path("sentinel/keep.txt"));
    engine.setArchivePath(archive("a.zip", ZipBuilder().file("a", "a")));
    try {
        engine.extract({});
        FAIL() << "no failure";
    } catch (const DestinationError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Cannot write to folder \"" + box.path("sentinel/keep.txt") + "\": Not a directory");
    }
}

TEST_F(Damage, FullDiskLeavesNoPartialFile) {
    // A file size limit stands in for a full disk wherever a small file system cannot be mounted.
    const std::string path =
        archive("big.zip", ZipBuilder()
                               .file("small.txt", "fits")
                               .add({.name = "big.bin", .data = std::string(200000, 'z'), .deflate = true}));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        const ArchiveOutcome outcome = extract(path);
        const bool right = outcome.problems.size() == 1 && outcome.problems[0].entry == "big.bin" &&
                           outcome.problems[0].reason == "not enough space";
        _exit(right ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(destTree(), (Tree{{"small.txt", "fits"}}));
    expectConfined();
}

TEST_F(Damage, EntryLargerThanFreeSpaceFailsBeforeWriting) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    box.make({"dest/small/"});
    ASSERT_EQ(mount("tmpfs", (dest() + "/small").c_str(), "tmpfs", 0, "size=256k"), 0)
        << std::strerror(errno);
    engine.setDestination(dest() + "/small");
    engine.setArchivePath(
        archive("big.zip",
                ZipBuilder().add({.name = "big.bin", .data = std::string(1 << 20, 'z'), .deflate = true})));
    const ArchiveOutcome outcome = engine.extract({});
    const Tree left = test::snapshot(dest() + "/small");
    umount((dest() + "/small").c_str());
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].reason, "not enough space");
    EXPECT_TRUE(left.empty());
}

// A file system with no inode left: folders and files alike are "not enough space", and an entry whose
// contents are already there is left silently, since nothing needs to be created for it.
TEST_F(Damage, FullDiskHasOneWordingAndLeavesSameContentsSilently) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    box.make({"dest/full/"});
    const std::string full = dest() + "/full";
    ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k,nr_inodes=3"), 0) << std::strerror(errno);
    // The root and this file take two of the three inodes; the filler takes the last.
    std::ofstream(full + "/same.txt") << "already here";
    std::ofstream(full + "/filler") << "x";
    engine.setRecreateFolders(true);
    engine.setDestination(full);
    engine.setArchivePath(
        archive("full.zip", ZipBuilder()
                                .add({.name = "same.txt", .data = "already here", .deflate = true})
                                .folder("new/")
                                .file("other.txt", "more")));
    const ArchiveOutcome outcome = engine.extract({});
    const Tree left = test::snapshot(full);
    umount(full.c_str());
    std::map<std::string, std::string> reasons;
    for (const EntryProblem& problem : outcome.problems)
        reasons[problem.entry] = problem.reason;
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"new/", "not enough space"},
                                                           {"other.txt", "not enough space"}}));
    EXPECT_EQ(outcome.filesAlreadyThere, 1u);
    EXPECT_EQ(left, (Tree{{"filler", "x"}, {"same.txt", "already here"}}));
}

TEST_F(Damage, StopInsideALargeEntryLeavesNothingBehind) {
    const std::string path = archive(
        "large.zip", ZipBuilder()
                         .file("first.txt", "1")
                         .add({.name = "large.bin", .data = std::string(64u << 20, 'q'), .deflate = true}));
    std::atomic<bool> stop{false};
    ExtractionHooks hooks;
    hooks.stop = &stop;
    hooks.progress = [&](std::uint64_t done, std::uint64_t) {
        if (done > 1)
            stop = true; // inside the large entry
    };
    const ArchiveOutcome outcome = extract(path, hooks);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(destTree(), (Tree{{"first.txt", "1"}}));
    expectConfined();
}

TEST_F(Damage, Zip64FieldsAndCompressionMethods) {
    ZipBuilder zip;
    zip.add({.name = "z64/a.txt", .data = "zip64 sizes", .zip64 = true});
    zip.add({.name = "z64/b.txt", .data = std::string(3000, 'b'), .deflate = true, .zip64 = true});
    zip.zip64End();
    EXPECT_EQ(extract(archive("z64.zip", zip)).status, ArchiveStatus::Ok);
    for (const char* method : {"store", "deflate", "bzip2", "lzma", "xz", "zstd"}) {
        const std::string path = box.path(std::string("archives/") + method + ".zip");
        test::writeLibarchiveZip(path,
                                 {{std::string(method) + "/", ""},
                                  {std::string(method) + "/data.txt", std::string(10000, 'm') + method}},
                                 method);
        const ArchiveOutcome outcome = extract(path);
        EXPECT_EQ(outcome.status, ArchiveStatus::Ok) << method;
    }
    const Tree tree = destTree();
    EXPECT_EQ(tree.at("z64/a.txt"), "zip64 sizes");
    EXPECT_EQ(tree.at("z64/b.txt"), std::string(3000, 'b'));
    for (const char* method : {"store", "deflate", "bzip2", "lzma", "xz"})
        EXPECT_EQ(tree.at(std::string(method) + "/data.txt"), std::string(10000, 'm') + method) << method;
}

TEST_F(Damage, FoldersMadeOnlyForFilesThatFailedGoWithThem) {
    auto bad = [](const char* name) {
        ZipBuilder::Entry entry;
        entry.name = name;
        entry.data = std::string(3000, 'x');
        entry.deflate = true;
        entry.crc = 0x12345678;
        return entry;
    };
    ZipBuilder zip;
    zip.add(bad("gone/deep/x.txt"))
        .file("half/ok.txt", "ok")
        .add(bad("half/gone/y.txt"))
        .folder("kept/")
        .add(bad("kept/z.txt"))
        .add(bad("outer/inner/w.txt"))
        .file("outer/v.txt", "v");
    // Enough files in one folder that the placing threads link them.
    for (int i = 0; i < 80; ++i)
        zip.file("many/f" + std::to_string(i), "m");
    zip.add(bad("many/sub/u.txt"));
    const ArchiveOutcome outcome = extract(archive("folders.zip", zip));
    EXPECT_EQ(outcome.problems.size(), 5u);
    Tree expected{{"half", "dir"},  {"half/ok.txt", "ok"}, {"kept", "dir"},
                  {"outer", "dir"}, {"outer/v.txt", "v"},  {"many", "dir"}};
    for (int i = 0; i < 80; ++i)
        expected.emplace("many/f" + std::to_string(i), "m");
    EXPECT_EQ(destTree(), expected);
    expectConfined();
}

TEST_F(Damage, EmptyFilesFoldersAndEmptyArchive) {
    EXPECT_EQ(extract(archive("empty.zip", ZipBuilder())).status, ArchiveStatus::Ok);
    EXPECT_EQ(
        extract(archive("e.zip", ZipBuilder().folder("only/").folder("only/deeper/").file("only/zero", "")))
            .status,
        ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (Tree{{"only", "dir"}, {"only/deeper", "dir"}, {"only/zero", ""}}));
}

} // namespace
} // namespace quillmere
