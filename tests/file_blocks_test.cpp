// The one loop that reads a file to compare it: with another file, or with bytes in memory, across the
// ends of its blocks and the end of either file.
#include "extract/place/destination_tree.h"
#include "support/temp_tree.h"
#include "system/file_blocks.h"
#include "system/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace quillmere {
namespace {

struct CompareCase {
    const char* label;
    std::string a;
    std::string b;
    bool same;
};

void PrintTo(const CompareCase& c, std::ostream* out) {
    *out << c.label;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 977);
    return bytes;
}

std::string changedAt(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
}

class FileComparison : public ::testing::TestWithParam<CompareCase> {
  protected:
    UniqueFd file(const std::string& name, const std::string& contents) {
        box.write(name, contents);
        return UniqueFd(open(box.path(name).c_str(), O_RDONLY | O_CLOEXEC));
    }
    test::TempTree box;
};

TEST_P(FileComparison, TwoFilesAreTheSameOnlyWhenEveryByteIsAndBothEndTogether) {
    const CompareCase& c = GetParam();
    const UniqueFd a = file("a", c.a), b = file("b", c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sameContents(a.get(), b.get()), c.same);
    EXPECT_EQ(sameContents(b.get(), a.get()), c.same);
}

// The same through a buffer smaller than the bytes (every read is a block of its own), from an offset.
TEST_P(FileComparison, AFileHoldsTheBytesOnlyWhenEachOneIsThere) {
    const CompareCase& c = GetParam();
    const UniqueFd a = file("a", "head" + c.a);
    ASSERT_TRUE(a);
    std::vector<char> buffer(4093);
    const bool prefix = c.b.size() <= c.a.size() && c.a.compare(0, c.b.size(), c.b) == 0;
    EXPECT_EQ(fileHolds(a.get(), 4, c.b, buffer), prefix);
}

const std::size_t kBlock = 64 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Table, FileComparison,
    ::testing::Values(
        CompareCase{"both_empty", "", "", true}, CompareCase{"small_equal", "abc", "abc", true},
        CompareCase{"empty_and_not", "", "x", false},
        CompareCase{"equal_over_several_blocks", pattern(3 * kBlock + 17), pattern(3 * kBlock + 17), true},
        CompareCase{"one_byte_longer_after_a_whole_block", pattern(kBlock), pattern(kBlock + 1), false},
        CompareCase{"last_byte_of_a_block_differs", pattern(2 * kBlock),
                    changedAt(pattern(2 * kBlock), kBlock - 1), false},
        CompareCase{"first_byte_of_the_next_block_differs", pattern(2 * kBlock),
                    changedAt(pattern(2 * kBlock), kBlock), false},
        CompareCase{"last_byte_differs", pattern(kBlock + 5), changedAt(pattern(kBlock + 5), kBlock + 4),
                    false}),
    [](const auto& row) { return std::string(row.param.label); });

} // namespace
} // namespace quillmere
