#include "search/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillmere {
namespace {

TEST(NaturalOrder, SortsAsPeopleCount) {
    std::vector<std::string> names = {
        "my file", "part10", "Same", "100%",    "part2b", "same",   "50% off",
        "part2",   "b",      "A",    "file007", "file7",  "file07", "\xc3\x89t\xc3\xa9",
        "eta"};
    std::sort(names.begin(), names.end(), naturalLess);
    const std::vector<std::string> expected = {
        "50% off", "100%",  "A",      "b",      "eta",  "file7", "file07",           "file007",
        "my file", "part2", "part2b", "part10", "Same", "same",  "\xc3\x89t\xc3\xa9"};
    EXPECT_EQ(names, expected);
}

// The search sorts each folder's names in place, following the order's cycles: whatever the order they
// come in (names longer than a short string's own buffer among them), the result is the comparison's.
TEST(NaturalOrder, SortingInPlaceGivesTheComparisonsOrderFromAnyStart) {
    std::vector<std::string> names = {"my file",
                                      "part10",
                                      "Same",
                                      "100%",
                                      "part2b",
                                      "same",
                                      "50% off",
                                      "part2",
                                      "b",
                                      "A",
                                      "file007",
                                      "file7",
                                      "file07",
                                      "\xc3\x89t\xc3\xa9",
                                      "eta",
                                      "a folder name well past any short string buffer 12",
                                      "a folder name well past any short string buffer 3"};
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end(), naturalLess);
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::shuffle(names.begin(), names.end(), random);
        std::vector<std::string> sorted = names;
        sortNatural(sorted);
        ASSERT_EQ(sorted, expected) << "round " << round;
    }
}

TEST(NaturalOrder, FoldsCaseBeyondAscii) {
    // Greek and accented letters compare without regard to case, like ASCII ones.
    EXPECT_TRUE(naturalLess("\xce\xb1"
                            "1",
                            "\xce\x91"
                            "2")); // α1 < Α2
    EXPECT_TRUE(naturalLess("\xc3\xa9"
                            "a",
                            "\xc3\x89"
                            "b")); // éa < Éb
    EXPECT_EQ(naturalCompare("x", "x"), 0);
}

TEST(NaturalOrder, InvalidUtf8ComparesByBytesAndStaysTotal) {
    const std::string bad1 = "a\xff", bad2 = "a\xfe";
    EXPECT_TRUE(naturalLess(bad2, bad1));
    EXPECT_FALSE(naturalLess(bad1, bad1));
    EXPECT_TRUE(naturalLess("a", bad1)); // a prefix sorts first
}

// Deciding "UTF-8 or bytes" per pair made these three a cycle (B < _\xff < a < B), which std::sort may
// not be given. With one key per name they are ordered, and every order of input sorts the same.
TEST(NaturalOrder, MixedUtf8AndBytesIsAStrictWeakOrder) {
    const std::vector<std::string> names = {"_\xff.zip",
                                            "B.zip",
                                            "a.zip",
                                            "b\xfe"
                                            "1",
                                            "10.zip",
                                            "\xc3\xa9.zip"};
    for (const std::string& x : names)
        for (const std::string& y : names)
            for (const std::string& z : names)
                if (naturalLess(x, y) && naturalLess(y, z)) {
                    EXPECT_TRUE(naturalLess(x, z)) << x << " < " << y << " < " << z;
                }
    std::vector<std::string> sorted = names;
    sortNatural(sorted);
    EXPECT_EQ(sorted, (std::vector<std::string>{"10.zip", "a.zip", "B.zip", "\xc3\xa9.zip", "_\xff.zip",
                                                "b\xfe"
                                                "1"}));
    std::vector<std::string> reversed(names.rbegin(), names.rend());
    sortNatural(reversed);
    EXPECT_EQ(reversed, sorted);
}

} // namespace
} // namespace quillmere
