// Before anything is written, the batch's clashes are worked out from the plans alone; they must be
// exactly the renames the extraction then makes.
#include "extract/commit/extraction_job.h"
#include "extract/plan/clash_preview.h"
#include "support/extraction_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace quillmere {
namespace {

using test::ZipBuilder;

struct ClashCase {
    const char* label;
    std::vector<std::string> existing; // in the destination beforehand ("dir/" a folder)
    std::vector<std::pair<std::string, std::string>> existingFiles;         // name, contents
    std::vector<std::vector<std::pair<std::string, std::string>>> archives; // per archive: name, contents
    std::vector<Clash> clashes;
};

void PrintTo(const ClashCase& c, std::ostream* out) {
    *out << c.label;
}

class ClashPreviewTable : public test::ExtractionTest, public ::testing::WithParamInterface<ClashCase> {
  protected:
    std::vector<std::string> makeBatch(const ClashCase& c) {
        box.make(c.existing);
        for (const auto& [name, contents] : c.existingFiles)
            box.write("dest/" + name, contents);
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.archives.size(); ++i) {
            ZipBuilder zip;
            for (const auto& [name, contents] : c.archives[i])
                name.back() == '/' ? zip.folder(name) : zip.file(name, contents);
            std::string name = "a";
            name += std::to_string(i);
            name += ".zip";
            paths.push_back(archive(name, zip));
        }
        return paths;
    }
};

TEST_P(ClashPreviewTable, NamesTheFilesThatWouldTakeNewNamesAsTheExtractionDoes) {
    const ClashCase& c = GetParam();
    const std::vector<std::string> archives = makeBatch(c);
    const auto untouched = destTree();
    const ClashPreview preview = previewClashes(archives, dest(), 4, std::nullopt);
    EXPECT_EQ(preview.clashes, c.clashes);
    EXPECT_EQ(destTree(), untouched) << "the preview wrote something";

    // The extraction then renames exactly those.
    ExtractionJobInput input;
    input.archives = archives;
    input.destination = dest();
    input.clashChoice = ClashChoice::Continue;
    std::vector<Clash> renamed;
    ExtractionJobCallbacks callbacks;
    callbacks.archiveDone = [&](std::size_t i, const ArchiveOutcome& outcome) {
        for (const EntryRename& rename : outcome.renames)
            renamed.push_back({i, rename.entry, rename.writtenAs});
    };
    runExtractionJob(engine, input, callbacks);
    EXPECT_EQ(renamed, c.clashes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClashPreviewTable,
    ::testing::Values(ClashCase{"across_archives",
                                {},
                                {},
                                {{{"README.txt", "one"}, {"setup/config.ini", "x"}},
                                 {{"README.txt", "two"}, {"setup/config.ini", "x"}}},
                                {{1, "README.txt", "README (2).txt"}}},
                      ClashCase{"same_contents_twice_is_no_clash",
                                {},
                                {},
                                {{{"README.txt", "one"}}, {{"README.txt", "one"}}, {{"README.txt", "one"}}},
                                {}},
                      ClashCase{"same_contents_under_a_numbered_name",
                                {},
                                {{"README.txt", "old"}, {"README (2).txt", "one"}},
                                {{{"README.txt", "one"}}},
                                {}},
                      ClashCase{"existing_file_of_other_size",
                                {},
                                {{"notes.txt", "short"}},
                                {{{"notes.txt", "rather longer"}}},
                                {{0, "notes.txt", "notes (2).txt"}}},
                      ClashCase{"existing_file_of_same_size_other_crc",
                                {},
                                {{"data.bin", "abcd"}, {"same.bin", "wxyz"}},
                                {{{"data.bin", "abce"}, {"same.bin", "wxyz"}}},
                                {{0, "data.bin", "data (2).bin"}}},
                      ClashCase{"file_meets_folder_and_folder_meets_file",
                                {"dest/docs/", "dest/img"},
                                {},
                                {{{"docs", "a file"}, {"img/a.png", "png"}, {"img/b.png", "png2"}}},
                                {{0, "docs", "docs (2)"}, {0, "img/", "img (2)"}}},
                      ClashCase{"within_one_archive_and_in_a_subfolder",
                                {},
                                {{"sub/x.txt", "disk"}},
                                {{{"sub/x.txt", "first"}, {"sub/x.txt", "second"}}},
                                {{0, "sub/x.txt", "sub/x (2).txt"}, {0, "sub/x.txt", "sub/x (3).txt"}}}),
    [](const auto& row) { return std::string(row.param.label); });

class ClashChoices : public test::ExtractionTest {
  protected:
    // photos.zip and docs.zip both hold README.txt, with other contents.
    std::vector<std::string> clashingBatch() {
        return {archive("photos.zip", ZipBuilder().file("README.txt", "one").file("img/a.png", "a")),
                archive("docs.zip", ZipBuilder().file("README.txt", "two").file("guide.md", "g"))};
    }
    ExtractionJobResult run(const std::vector<std::string>& archives, ClashChoice answer,
                            unsigned threads = 1) {
        ExtractionJobInput input;
        input.archives = archives;
        input.destination = dest();
        input.threads = threads;
        ExtractionJobCallbacks callbacks;
        callbacks.clashesFound = [&](const ClashPreview& preview) {
            ++asked;
            shown = preview.clashes;
            return answer;
        };
        return runExtractionJob(engine, input, callbacks);
    }
    int asked = 0;
    std::vector<Clash> shown;
};

TEST_F(ClashChoices, CancelWritesNothing) {
    const ExtractionJobResult result = run(clashingBatch(), ClashChoice::Cancel, 4);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(shown, (std::vector<Clash>{{1, "README.txt", "README (2).txt"}}));
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(destTree().empty());
    EXPECT_EQ(result.report.archives(), 0u);
}

TEST_F(ClashChoices, ContinueRenamesAsBefore) {
    const ExtractionJobResult result = run(clashingBatch(), ClashChoice::Continue);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(destTree().at("README (2).txt"), "two");
    EXPECT_EQ(result.report.renamed(), 1u);
}

TEST_F(ClashChoices, NoClashNoQuestion) {
    const ExtractionJobResult result = run({archive("one.zip", ZipBuilder().file("a.txt", "1")),
                                            archive("two.zip", ZipBuilder().file("a.txt", "1"))},
                                           ClashChoice::Cancel);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{{"a.txt", "1"}}));
    EXPECT_FALSE(result.cancelled);
}

// Each archive into a folder named after it; "photos" already holds other things, so photos.zip goes to
// "photos (2)", and the report says where each went.
TEST_F(ClashChoices, OneFolderPerArchiveBesideAnExistingFolderOfThatName) {
    box.make({"dest/photos/holiday.jpg"});
    const ExtractionJobResult result = run(clashingBatch(), ClashChoice::OwnFolders, 4);
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{{"photos", "dir"},
                                                              {"photos/holiday.jpg", "x"},
                                                              {"photos (2)", "dir"},
                                                              {"photos (2)/README.txt", "one"},
                                                              {"photos (2)/img", "dir"},
                                                              {"photos (2)/img/a.png", "a"},
                                                              {"docs", "dir"},
                                                              {"docs/README.txt", "two"},
                                                              {"docs/guide.md", "g"}}));
    const std::string report = result.report.text();
    EXPECT_NE(report.find("photos.zip\n  extracted into photos (2)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("docs.zip\n  extracted into docs\n"), std::string::npos) << report;
    EXPECT_EQ(result.report.renamed(), 0u);

    // The same batch again: each archive's folder already holds exactly it, so nothing changes.
    asked = 0;
    const auto untouched = destTree();
    run(clashingBatch(), ClashChoice::OwnFolders, 1);
    EXPECT_EQ(destTree(), untouched);
}

// A damaged entry is refused by the extraction, so it takes no name: the later README.txt is written under
// its own name, and there is nothing to ask.
TEST_F(ClashChoices, DamagedEntriesTakeNoName) {
    ZipBuilder::Entry damaged;
    damaged.name = "README.txt";
    damaged.data = "one";
    damaged.statedCompressedSize = 2; // stored data of another size than the file's
    const std::vector<std::string> batch = {archive("cut.zip", ZipBuilder().add(damaged)),
                                            archive("docs.zip", ZipBuilder().file("README.txt", "two"))};
    EXPECT_TRUE(previewClashes(batch, dest(), 2, std::nullopt).clashes.empty());
    const ExtractionJobResult result = run(batch, ClashChoice::Cancel);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{{"README.txt", "two"}}));
    EXPECT_EQ(result.report.renamed(), 0u);
}

// An existing file of the entry's size is read whole for its checksum; a stop must not wait for that.
TEST_F(ClashChoices, AStopEndsTheReadingOfALargeExistingFile) {
    constexpr std::uint64_t kSize = std::uint64_t{64} << 30; // a hole, so it costs no disk
    box.write("dest/disk.img", "");
    ASSERT_EQ(truncate(box.path("dest/disk.img").c_str(), static_cast<off_t>(kSize)), 0);
    ZipBuilder::Entry image;
    image.name = "disk.img";
    image.data = "other";
    image.deflate = true;
    image.zip64 = true;
    image.statedSize = kSize;
    const std::vector<std::string> batch = {archive("image.zip", ZipBuilder().add(image))};
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    previewClashes(batch, dest(), 2, std::nullopt, &stop);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    EXPECT_LT(seconds, 2.0) << "reading 64 GiB of the existing file went on after the stop";
}

TEST_F(ClashChoices, ArchivesThatCannotBeReadTakeNoPart) {
    box.write("archives/broken.zip", "PK\x03\x04 not really");
    std::vector<std::string> batch = clashingBatch();
    batch.insert(batch.begin(), box.path("archives/broken.zip"));
    const ClashPreview preview = previewClashes(batch, dest(), 2, std::nullopt);
    EXPECT_EQ(preview.readable, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(preview.clashes, (std::vector<Clash>{{2, "README.txt", "README (2).txt"}}));
    EXPECT_EQ(preview.ownFolders, (std::vector<std::string>{"", "photos", "docs"}));
    EXPECT_EQ(archiveFolderName("/x/Photos.ZIP"), "Photos");
    EXPECT_EQ(archiveFolderName("/x/big.zip.001"), "big");
}

} // namespace
} // namespace quillmere
