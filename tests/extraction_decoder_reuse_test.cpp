// The inflate decoder is kept from entry to entry: whatever one entry leaves in it (bytes past its stream,
// a stream that broke, a reading stopped early) must not reach the next deflated entry. Run by both
// builds, with ISA-L and with zlib.
#include "support/extraction_fixture.h"

#include <zlib.h>

#include <array>
#include <fstream>
#include <functional>

namespace quillmere {
namespace {

using test::ZipBuilder;
using Tree = std::map<std::string, std::string>;

ZipBuilder::Entry deflated(const std::string& name, const std::string& data) {
    ZipBuilder::Entry entry;
    entry.name = name;
    entry.data = data;
    entry.deflate = true;
    return entry;
}

// Text that deflates well but not to nothing: one read of its compressed bytes gives many output blocks,
// so a reader that stops after the first leaves most of that read unconsumed.
std::string bigText() {
    std::string text;
    for (int line = 0; text.size() < 3 * 1024 * 1024; ++line)
        text += "line " + std::to_string(line * 7919 % 100003) + " of the big file\n";
    return text;
}

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Other contents of the same size and CRC-32 as text (its first byte changed, its last four chosen):
// the one kind of file the destination compares byte by byte before taking it for the same.
std::string sameCrcOtherContents(const std::string& text) {
    std::string other = text;
    other[0] = other[0] == 'X' ? 'Y' : 'X';
    // The CRC of the last four bytes is linear in them: solve for the bits that give text's CRC.
    const auto withLast = [&](std::uint32_t last) {
        for (int i = 0; i < 4; ++i)
            other[other.size() - 4 + i] = static_cast<char>(last >> (8 * i));
        return crcOf(other);
    };
    const std::uint32_t base = withLast(0);
    std::array<std::uint32_t, 32> columns{};
    std::array<std::uint32_t, 32> inputs{};
    for (int bit = 0; bit < 32; ++bit) {
        columns[bit] = withLast(1u << bit) ^ base;
        inputs[bit] = 1u << bit;
    }
    std::uint32_t want = crcOf(text) ^ base;
    std::uint32_t solution = 0;
    for (int row = 31, used = 0; row >= 0; --row) { // elimination, highest bit first
        int pivot = used;
        while (pivot < 32 && !(columns[pivot] >> row & 1))
            ++pivot;
        if (pivot == 32)
            continue;
        std::swap(columns[pivot], columns[used]);
        std::swap(inputs[pivot], inputs[used]);
        for (int j = 0; j < 32; ++j)
            if (j != used && (columns[j] >> row & 1)) {
                columns[j] ^= columns[used];
                inputs[j] ^= inputs[used];
            }
        if (want >> row & 1) {
            want ^= columns[used];
            solution ^= inputs[used];
        }
        ++used;
    }
    withLast(solution);
    return other;
}

struct LeftoverCase {
    const char* label;
    // Adds the entries that leave something in the decoder (planting files in the destination where
    // needed); returns what the destination holds from them afterwards.
    std::function<Tree(ZipBuilder& zip, const std::string& dest)> setUp;
    std::vector<std::string> damaged; // entries reported "damaged data"
};

void PrintTo(const LeftoverCase& row, std::ostream* out) {
    *out << row.label;
}

Tree bytesAfterTheStream(ZipBuilder& zip, const std::string&) {
    ZipBuilder::Entry entry = deflated("padded.txt", std::string(3000, 'p'));
    entry.stored = test::rawDeflate(entry.data) + std::string(512, '\xff');
    zip.add(entry);
    return {{"padded.txt", entry.data}};
}

Tree damagedStream(ZipBuilder& zip, const std::string&) {
    // Block type 3 does not exist: the stream breaks at its first byte, all the rest unread.
    ZipBuilder::Entry entry = deflated("broken.bin", std::string(3000, 'b'));
    entry.stored = std::string(2000, '\xff');
    zip.add(entry);
    return {};
}

Tree comparisonThatStopsEarly(ZipBuilder& zip, const std::string& dest) {
    // Another file of the same size and CRC is there: the comparison stops at its first block, and the
    // entry is written beside it.
    const std::string text = bigText();
    const std::string other = sameCrcOtherContents(text);
    EXPECT_EQ(crcOf(other), crcOf(text));
    std::ofstream(dest + "/big.txt", std::ios::binary) << other;
    zip.add(deflated("big.txt", text));
    return {{"big.txt", other}, {"big (2).txt", text}};
}

class DecoderLeftovers : public test::ExtractionTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(DecoderLeftovers, NeverReachTheNextDeflatedEntry) {
    const LeftoverCase& row = GetParam();
    ZipBuilder zip;
    Tree expected = row.setUp(zip, dest());
    const std::string next(40000, 'n');
    zip.add(deflated("next.txt", next));
    const ArchiveOutcome first = extract(archive("first.zip", zip));
    std::vector<std::string> damaged;
    for (const auto& problem : first.problems) {
        EXPECT_EQ(problem.reason, "damaged data") << problem.entry;
        damaged.push_back(problem.entry);
    }
    EXPECT_EQ(damaged, row.damaged);

    // And the next archive's first deflated entry, on the same decoder.
    ZipBuilder second;
    const std::string laterText = "later, deflated " + std::string(5000, 'l');
    second.add(deflated("later.txt", laterText));
    const ArchiveOutcome later = extract(archive("second.zip", second));
    EXPECT_EQ(later.status, ArchiveStatus::Ok);
    EXPECT_TRUE(later.problems.empty());

    expected["next.txt"] = next;
    expected["later.txt"] = laterText;
    const Tree found = destTree();
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& [path, contents] : expected) {
        const auto it = found.find(path);
        ASSERT_NE(it, found.end()) << path << " missing";
        EXPECT_TRUE(it->second == contents) << path << " differs";
    }
    expectConfined();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DecoderLeftovers,
    ::testing::Values(LeftoverCase{"BytesAfterTheDeflateStream", bytesAfterTheStream, {}},
                      LeftoverCase{"DamagedEntry", damagedStream, {"broken.bin"}},
                      LeftoverCase{"SameSizeComparisonThatStopsEarly", comparisonThatStopsEarly, {}}),
    [](const ::testing::TestParamInfo<LeftoverCase>& row) { return std::string(row.param.label); });

} // namespace
} // namespace quillmere
