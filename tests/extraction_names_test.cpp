// Entry names come out the same under every locale (this suite runs again under LC_ALL=C and C.UTF-8).
#include "support/extraction_fixture.h"

namespace quillmere {
namespace {

using test::ZipBuilder;

class EntryNames : public test::ExtractionTest {};

TEST_F(EntryNames, FlagUnicodeFieldUtf8AndCodePage437) {
    ZipBuilder zip;
    zip.add({.name = "cp437-\x82t\x82.txt", .data = "1", .madeBy = 0}); // no flag, not UTF-8
    zip.add({.name = "flag-\xe6\x97\xa5\xe6\x9c\xac.txt", .data = "3", .flags = 0x0800});   // flagged UTF-8
    zip.add({.name = "legacy-\x94.txt", .data = "4", .unicodePath = "field-\xc3\xb6.txt"}); // 0x7075 field
    EXPECT_EQ(extract(archive("names.zip", zip)).status, ArchiveStatus::Ok);
    // Unflagged names that are all valid UTF-8 are read as UTF-8.
    ZipBuilder utf8;
    utf8.add({.name = "raw-\xc3\xa9t\xc3\xa9.txt", .data = "2"});
    utf8.add({.name = "plain.txt", .data = "5"});
    EXPECT_EQ(extract(archive("utf8.zip", utf8)).status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{{"cp437-\xc3\xa9t\xc3\xa9.txt", "1"},
                                                              {"raw-\xc3\xa9t\xc3\xa9.txt", "2"},
                                                              {"flag-\xe6\x97\xa5\xe6\x9c\xac.txt", "3"},
                                                              {"field-\xc3\xb6.txt", "4"},
                                                              {"plain.txt", "5"}}));
}

// One reading per archive: a name that happens to be valid UTF-8 beside one that is not is read in the
// archive's code page like all the others, never name by name.
TEST_F(EntryNames, OneCodePageForAllOfAnArchivesNames) {
    ZipBuilder zip;
    zip.add({.name = "raw-\xc3\xa9t\xc3\xa9.txt", .data = "2", .madeBy = 0});
    zip.add({.name = "cp437-\x82t\x82.txt", .data = "1", .madeBy = 0});
    EXPECT_EQ(extract(archive("mixed.zip", zip)).status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree(), (std::map<std::string, std::string>{
                              {"raw-\xe2\x94\x9c\xe2\x8c\x90t\xe2\x94\x9c\xe2\x8c\x90.txt", "2"},
                              {"cp437-\xc3\xa9t\xc3\xa9.txt", "1"}}));
}

TEST_F(EntryNames, ArchivePathsThatAreNotUtf8Open) {
    const std::string path = box.path("archives/caf\xe9.zip");
    ZipBuilder().file("inside.txt", "x").writeTo(path);
    EXPECT_EQ(extract(path).status, ArchiveStatus::Ok);
    EXPECT_EQ(destTree().count("inside.txt"), 1u);
}

} // namespace
} // namespace quillmere
