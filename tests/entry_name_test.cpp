#include "extract/plan/entry_name.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct PathCase {
    const char* label;
    std::string name;
    EntryPath::Verdict verdict;
    std::vector<std::string> components;
};

void PrintTo(const PathCase& c, std::ostream* out) {
    *out << c.label;
}

class EntryPathConfinement : public ::testing::TestWithParam<PathCase> {};

TEST_P(EntryPathConfinement, ConfinesToTheDestination) {
    const PathCase& c = GetParam();
    const EntryPath path = confineEntryPath(c.name);
    EXPECT_EQ(path.verdict, c.verdict);
    EXPECT_EQ(path.components, c.components);
}

using V = EntryPath::Verdict;
INSTANTIATE_TEST_SUITE_P(
    Table, EntryPathConfinement,
    ::testing::Values(PathCase{"plain", "a/b.txt", V::Inside, {"a", "b.txt"}},
                      PathCase{"backslashes", "a\\b\\c.txt", V::Inside, {"a", "b", "c.txt"}},
                      PathCase{"leading_slash", "/abs/x", V::Inside, {"abs", "x"}},
                      PathCase{"drive_letter", "C:\\x", V::Inside, {"x"}},
                      PathCase{"drive_letter_slash", "c:/dir/x", V::Inside, {"dir", "x"}},
                      PathCase{"dots_and_empties", "./a//./b", V::Inside, {"a", "b"}},
                      PathCase{"colon_later_kept", "a/C:/x", V::Inside, {"a", "C:", "x"}},
                      PathCase{"parent", "../x", V::Unsafe, {}},
                      PathCase{"parent_inside", "a/../../x", V::Unsafe, {}},
                      PathCase{"parent_backslash", "..\\x", V::Unsafe, {}},
                      PathCase{"dot", ".", V::Destination, {}}, PathCase{"empty", "", V::Destination, {}},
                      PathCase{"dotdot_in_name_ok", "a..b/..c", V::Inside, {"a..b", "..c"}}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(EntryNameDecoding, LegacyNamesAreUtf8WhenValidElseCodePage437) {
    EXPECT_EQ(decodeLegacyName("plain.txt"), "plain.txt");
    EXPECT_EQ(decodeLegacyName("\xc3\xa9t\xc3\xa9.txt"), "\xc3\xa9t\xc3\xa9.txt"); // UTF-8 kept
    EXPECT_EQ(decodeLegacyName("\x82t\x82.txt"), "\xc3\xa9t\xc3\xa9.txt");         // CP437 é
    EXPECT_EQ(decodeLegacyName("\x8e\x99\x9a"), "\xc3\x84\xc3\x96\xc3\x9c");       // ÄÖÜ
    EXPECT_EQ(decodeLegacyName("\xb0\xdb"), "\xe2\x96\x91\xe2\x96\x88");           // ░█
}

} // namespace
} // namespace quillmere
