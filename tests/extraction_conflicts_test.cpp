// What stands in the destination already is never replaced.
#include "extract/place/destination_tree.h"
#include "support/extraction_fixture.h"

namespace quillmere {
namespace {

using test::ZipBuilder;

class Conflicts : public test::ExtractionTest {};
using Tree = std::map<std::string, std::string>;

std::vector<std::string> reasons(const ArchiveOutcome& outcome) {
    std::vector<std::string> out;
    for (const EntryProblem& problem : outcome.problems)
        out.push_back(problem.entry + ": " + problem.reason);
    for (const EntryRename& rename : outcome.renames)
        out.push_back(rename.entry + " \u2192 " + rename.writtenAs);
    return out;
}

TEST(NumberedName, KeepsTheExtensionAfterTheCounter) {
    EXPECT_EQ(numberedName("a.txt", 2), "a (2).txt");
    EXPECT_EQ(numberedName("a.tar.gz", 3), "a.tar (3).gz");
    EXPECT_EQ(numberedName(".bashrc", 2), ".bashrc (2)");
    EXPECT_EQ(numberedName("README", 2), "README (2)");
}

TEST_F(Conflicts, AbsentSameAndOtherContents) {
    box.write("dest/same.txt", "same");
    box.write("dest/other.txt", "mine");
    box.write("dest/twice.txt", "mine");
    box.write("dest/twice (2).txt", "also mine");
    ZipBuilder zip;
    zip.file("new.txt", "new")
        .file("same.txt", "same")
        .file("other.txt", "theirs")
        .file("twice.txt", "theirs");
    const std::string path = archive("a.zip", zip);
    const ArchiveOutcome first = extract(path);
    EXPECT_EQ(reasons(first),
              (std::vector<std::string>{"other.txt \u2192 other (2).txt", "twice.txt \u2192 twice (3).txt"}));
    const Tree expected = {{"new.txt", "new"},          {"same.txt", "same"},  {"other.txt", "mine"},
                           {"other (2).txt", "theirs"}, {"twice.txt", "mine"}, {"twice (2).txt", "also mine"},
                           {"twice (3).txt", "theirs"}};
    EXPECT_EQ(destTree(), expected);

    const ArchiveOutcome second = extract(path);
    EXPECT_EQ(second.status, ArchiveStatus::Ok) << "the same contents under a numbered name are left alone";
    EXPECT_EQ(second.filesAlreadyThere, 4u);
    EXPECT_EQ(destTree(), expected);
    expectConfined();
}

TEST_F(Conflicts, TwoArchivesWithTheSameEntryAndDuplicatesInsideOne) {
    const std::string first = archive("1.zip", ZipBuilder().file("doc/readme.txt", "one"));
    const std::string second = archive("2.zip", ZipBuilder()
                                                    .file("doc/readme.txt", "two")
                                                    .file("dup.txt", "a")
                                                    .file("dup.txt", "b")
                                                    .file("dup.txt", "a"));
    EXPECT_EQ(extract(first).status, ArchiveStatus::Ok);
    const ArchiveOutcome outcome = extract(second);
    EXPECT_EQ(reasons(outcome), (std::vector<std::string>{"doc/readme.txt \u2192 doc/readme (2).txt",
                                                          "dup.txt \u2192 dup (2).txt"}));
    EXPECT_EQ(destTree(), (Tree{{"doc", "dir"},
                                {"doc/readme.txt", "one"},
                                {"doc/readme (2).txt", "two"},
                                {"dup.txt", "a"},
                                {"dup (2).txt", "b"}}));
}

TEST_F(Conflicts, FileAndFolderClashesTakeANumberedName) {
    box.write("dest/report", "a file of the user's");
    box.make({"dest/notes.txt/"});
    ZipBuilder zip;
    zip.file("report/page1.txt", "p1").file("report/page2.txt", "p2").file("notes.txt", "n");
    const ArchiveOutcome outcome = extract(archive("clash.zip", zip));
    EXPECT_EQ(reasons(outcome),
              (std::vector<std::string>{"report/ \u2192 report (2)", "notes.txt \u2192 notes (2).txt"}));
    EXPECT_EQ(destTree(), (Tree{{"report", "a file of the user's"},
                                {"report (2)", "dir"},
                                {"report (2)/page1.txt", "p1"},
                                {"report (2)/page2.txt", "p2"},
                                {"notes.txt", "dir"},
                                {"notes (2).txt", "n"}}));
}

} // namespace
} // namespace quillmere
