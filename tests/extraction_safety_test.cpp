// Hostile entries: whatever an archive holds, nothing is written outside the destination, the archive's
// safe entries are extracted, and each refused entry is reported.
#include "support/extraction_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace quillmere {
namespace {

using test::ZipBuilder;

// Builds zip archives with hostile or awkward entries, extracts each one through the fixture and
// compares the report and the resulting tree with exact expectations. A table of cases drives one
// parameterised test, where every archive starts with a plain ok.txt that must survive whatever
// follows it. Separate tests cover names that disagree, shared data, many small headers, and modes
// and times. In the tree maps a folder has the value "dir", a link "link:" and its target, and a
// file its contents.
class Safety : public test::ExtractionTest {};
using Tree = std::map<std::string, std::string>;

struct HostileCase {
    const char* label;
    std::function<void(ZipBuilder&)> entries;
    std::map<std::string, std::string> problems;   // entry -> reason, or "→ NEW NAME" for a rename
    std::map<std::string, std::string> extraItems; // in the destination besides ok.txt
    // Runs before the extraction, to put something in the destination first. The default is an
    // empty function, which the test skips.
    std::function<void(const std::string& dest)> setup = {};
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for a failing
// row instead of the object's raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.label;
}

// The mode is the full Unix mode in octal, file type bits included: 0120777 is a symbolic link,
// 040500 a folder. For a link, data is its target.
ZipBuilder::Entry withMode(std::string name, std::uint32_t mode, std::string data = {}) {
    ZipBuilder::Entry entry;
    entry.name = std::move(name);
    entry.unixMode = mode;
    entry.data = std::move(data);
    return entry;
}

class HostileEntries : public test::ExtractionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileEntries, StayInsideTheDestination) {
    const HostileCase& c = GetParam();
    if (c.setup)
        c.setup(dest());
    ZipBuilder zip;
    zip.file("ok.txt", "safe");
    c.entries(zip);
    const ArchiveOutcome outcome = extract(archive("hostile.zip", zip));

    // Problems and renames go into one map keyed by entry name, so a row can list both. Two
    // reports for the same name would collapse into the later one.
    std::map<std::string, std::string> problems;
    for (const EntryProblem& problem : outcome.problems)
        problems[problem.entry] = problem.reason;
    for (const EntryRename& rename : outcome.renames)
        problems[rename.entry] = "\u2192 " + rename.writtenAs;
    EXPECT_EQ(problems, c.problems);
    EXPECT_EQ(outcome.status, outcome.problems.empty() ? ArchiveStatus::Ok : ArchiveStatus::Problems);
    // Checks the row itself against the outcome: there are no problems exactly when every expected
    // item is a rename. An empty list counts as such, since all_of is true for an empty range.
    EXPECT_EQ(outcome.problems.empty(),
              std::all_of(c.problems.begin(), c.problems.end(),
                          [](const auto& p) { return p.second.rfind("\u2192 ", 0) == 0; }))
        << "renames alone leave the archive ok";

    std::map<std::string, std::string> expected = c.extraItems;
    expected["ok.txt"] = "safe";
    EXPECT_EQ(destTree(), expected);
    expectConfined();
}

// One byte more than the 255 that Linux file systems commonly allow for a single name.
const std::string kLongName(256, 'n');

INSTANTIATE_TEST_SUITE_P(
    Table, HostileEntries,
    ::testing::Values(
        HostileCase{
            "parent", [](ZipBuilder& z) { z.file("../x", "bad"); }, {{"../x", "unsafe path refused"}}, {}},
        HostileCase{"parent_after_folder",
                    [](ZipBuilder& z) { z.file("a/../../x", "bad"); },
                    {{"a/../../x", "unsafe path refused"}},
                    {}},
        HostileCase{"parent_with_backslash",
                    [](ZipBuilder& z) { z.file("..\\x", "bad"); },
                    {{"..\\x", "unsafe path refused"}},
                    {}},
        HostileCase{"absolute_path_lands_inside",
                    [](ZipBuilder& z) { z.file("/abs/x", "in"); },
                    {},
                    {{"abs", "dir"}, {"abs/x", "in"}}},
        HostileCase{"drive_letter_dropped", [](ZipBuilder& z) { z.file("C:\\x", "in"); }, {}, {{"x", "in"}}},
        HostileCase{"symlink_then_file_through_it",
                    [](ZipBuilder& z) {
                        // The link is refused but its name stays free, so the next entry gets an
                        // ordinary folder called link and its file lands inside the destination.
                        // Had the link been made, that write would have gone through it to
                        // ../sentinel.
                        z.add(withMode("link", 0120777, "../sentinel"));
                        z.file("link/evil.txt", "bad");
                    },
                    {{"link", "link not created"}},
                    {{"link", "dir"}, {"link/evil.txt", "bad"}}},
        HostileCase{"device",
                    [](ZipBuilder& z) { z.add(withMode("dev", 020644)); },
                    {{"dev", "special file not created"}},
                    {}},
        HostileCase{"fifo",
                    [](ZipBuilder& z) { z.add(withMode("fifo", 010644)); },
                    {{"fifo", "special file not created"}},
                    {}},
        HostileCase{"dot_and_empty_names",
                    [](ZipBuilder& z) {
                        z.file(".", "bad");
                        z.file("", "bad");
                        // Unlike the two files above, this folder entry is neither reported nor
                        // creates anything.
                        z.folder("./");
                    },
                    {{".", "unsafe path refused"}, {"", "unsafe path refused"}},
                    {}},
        HostileCase{"name_too_long",
                    [](ZipBuilder& z) { z.file(kLongName, "x"); },
                    {{kLongName, "name too long"}},
                    {}},
        HostileCase{"existing_link_in_destination_is_not_followed",
                    [](ZipBuilder& z) {
                        // The name escape is already held by a link, so the folder this file needs
                        // becomes "escape (2)", reported once as "escape/". The plain file after
                        // it finds both names taken and becomes "escape (3)".
                        z.file("escape/pwn.txt", "bad");
                        z.file("escape", "bad");
                    },
                    {{"escape/", "\u2192 escape (2)"}, {"escape", "\u2192 escape (3)"}},
                    {{"escape", "link:../sentinel"},
                     {"escape (2)", "dir"},
                     {"escape (2)/pwn.txt", "bad"},
                     {"escape (3)", "bad"}},
                    [](const std::string& dest) {
                        // A failed ASSERT leaves only this lambda, not the test, which would then
                        // fail on the missing link in the tree.
                        ASSERT_EQ(symlink("../sentinel", (dest + "/escape").c_str()), 0);
                    }}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(Safety, NamesThatDisagreeAreRefused) {
    ZipBuilder zip;
    ZipBuilder::Entry entry;
    entry.name = "innocent.txt";
    // Stored in the local header, while the archive's directory says innocent.txt. Neither name
    // may appear in the destination.
    entry.localName = "../evil.txt";
    entry.data = "x";
    zip.add(entry).file("ok.txt", "y");
    const ArchiveOutcome outcome = extract(archive("disagree.zip", zip));
    // Must stop the test on a mismatch, because the next line indexes the first problem.
    ASSERT_EQ(outcome.problems.size(), 1u);
    EXPECT_EQ(outcome.problems[0].reason, "names in the archive disagree");
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{{"ok.txt", "y"}}));
    expectConfined();
}

TEST_F(Safety, OverlappingEntriesRefuseTheWholeArchive) {
    ZipBuilder zip;
    zip.file("a.txt", std::string(1000, 'a'));
    ZipBuilder::Entry twin;
    twin.name = "b.txt";
    twin.data = std::string(1000, 'a');
    // Makes b.txt use the data of entry 0, a.txt. The whole archive then fails, so not even a.txt
    // is written.
    twin.shareDataWith = 0;
    zip.add(twin);
    const ArchiveOutcome outcome = extract(archive("bomb.zip", zip));
    EXPECT_EQ(outcome.status, ArchiveStatus::Failed);
    EXPECT_EQ(outcome.archiveReason, "overlapping entries refused");
    EXPECT_TRUE(destTree().empty());
}

// The same archive with its directory records in reverse order (the end record has no comment).
std::string withDirectoryReversed(const std::string& zip) {
    // An end record without a comment is 22 bytes long.
    const std::size_t end = zip.size() - 22;
    const std::size_t start = test::directoryOffset(zip);
    std::vector<std::string> records;
    for (std::size_t at = start; at < end;) {
        // A directory record has 46 fixed bytes, then the name, extra field and comment, whose
        // lengths are at offsets 28, 30 and 32. A 4-byte name with neither of the others gives 50.
        const std::size_t size =
            46 + test::le16At(zip, at + 28) + test::le16At(zip, at + 30) + test::le16At(zip, at + 32);
        records.push_back(zip.substr(at, size));
        at += size;
    }
    std::string out = zip.substr(0, start);
    for (auto record = records.rbegin(); record != records.rend(); ++record)
        out += *record;
    // The end record still holds, as the directory keeps its offset, size and count. The local
    // headers have not moved either, so each record's offset stays right.
    return out + zip.substr(end);
}

// Local headers are read many at a time where entries are small: headers that straddle one read's end,
// local names of another length, large entries between small ones and a directory in another order than
// the file all give every entry, and every disagreeing name is still refused.
TEST_F(Safety, LocalHeadersReadManyAtATimeGiveEveryEntry) {
    ZipBuilder zip;
    Tree expected;
    std::size_t disagreeing = 0;
    for (int i = 0; i < 2000; ++i) {
        ZipBuilder::Entry entry;
        entry.name = std::string(1, static_cast<char>('a' + i % 7));
        // The run of 1 to 150 letters varies the header length, and the number keeps names unique:
        // i = 3 gives "d/nnnn3".
        entry.name.append("/").append(static_cast<std::size_t>(1 + i % 150), 'n').append(std::to_string(i));
        entry.data = i % 250 == 3 ? std::string(20000 + i, 'L') : "small " + std::to_string(i);
        entry.deflate = i % 3 == 0;
        // True for i = 5, 102, 199 and so on, 21 of the 2000 entries. The longer local name also
        // shifts where that entry's data starts.
        if (i % 97 == 5) {
            entry.localName = entry.name + "-other";
            ++disagreeing;
        } else {
            expected.emplace(entry.name, entry.data);
        }
        zip.add(entry);
    }
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "directory reversed" : "directory in file order");
        const std::string name = reversed ? "archives/reversed.zip" : "archives/ordered.zip";
        box.write(name, reversed ? withDirectoryReversed(zip.bytes()) : zip.bytes());
        const ArchiveOutcome outcome = extract(box.path(name));
        EXPECT_EQ(outcome.problems.size(), disagreeing);
        for (const auto& problem : outcome.problems)
            EXPECT_EQ(problem.reason, "names in the archive disagree") << problem.entry;
        Tree tree = destTree();
        // Folders are dropped because expected lists only files.
        std::erase_if(tree, [](const auto& item) { return item.second == "dir"; });
        EXPECT_TRUE(tree == expected);
        // Without emptying the destination, files from the first round could hide ones missing in
        // the second.
        std::filesystem::remove_all(dest());
        std::filesystem::create_directory(dest());
    }
}

TEST_F(Safety, ModesLoseSpecialBitsAndTimesAreRestored) {
    ZipBuilder zip;
    // 0106755 is a regular file with the set-user-id and set-group-id bits on top of 0755.
    zip.add(withMode("tool", 0106755, "#!/bin/sh\n"));
    // Mode 0500 gives the owner no write permission, yet the next entry has to be created inside
    // this folder.
    zip.add(withMode("locked/", 040500));
    zip.file("locked/inside.txt", "in a folder stored read-only");
    ASSERT_EQ(extract(archive("modes.zip", zip)).status, ArchiveStatus::Ok);
    struct stat st {};
    ASSERT_EQ(stat((dest() + "/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << "no set-user-id, set-group-id or sticky bit";
    EXPECT_EQ(st.st_mode & 0100, 0100u);
    struct tm when {};
    // Zip's DOS times carry no time zone, so the year is checked in local time.
    localtime_r(&st.st_mtime, &when);
    EXPECT_EQ(when.tm_year + 1900, 2025);
    ASSERT_EQ(stat((dest() + "/locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0700, 0700u) << "the owner keeps access to folders";
    EXPECT_EQ(test::readFile(dest() + "/locked/inside.txt"), "in a folder stored read-only");
}

} // namespace
} // namespace quillmere
