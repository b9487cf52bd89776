// One bzip2 stream decoded on several threads must give exactly what the serial decoder gives: the same
// bytes where the stream is sound, a failure where it is not. Level 1 (100 kB blocks) and small segments
// make a few MB cross many blocks and segment boundaries.
#include "extract/decode/bzip2_data.h"
#include "extract/decode/parallel_bzip2.h"
#include "extract/decode/parallel_inflate.h"
#include "extract/plan/archive_file.h"
#include "support/decoder_samples.h"
#include "support/temp_tree.h"
#include "system/thread_count.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

std::string compress(const std::string& data, int level) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    auto n = static_cast<unsigned>(out.size());
    const int r = BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(data.data()),
                                           static_cast<unsigned>(data.size()), level, 0, 0);
    EXPECT_EQ(r, BZ_OK);
    out.resize(n);
    return out;
}

// Bytes drawn from a set chosen so that every block's table of the byte values in use spells the magic
// number: its first 16 bits say which sixteens of values occur, the next 32 which values occur in the
// first two of them. The number then stands inside every block, 105 bits after the block's own magic.
std::string spellingMagic(std::uint64_t magic, std::size_t size, unsigned seed) {
    const unsigned ranges = static_cast<unsigned>(magic >> 32) & 0xFFFF;
    const unsigned maps[2] = {static_cast<unsigned>(magic >> 16) & 0xFFFF,
                              static_cast<unsigned>(magic) & 0xFFFF};
    std::vector<char> values;
    int seen = 0;
    for (unsigned r = 0; r < 16; ++r) {
        if (!(ranges & (0x8000u >> r)))
            continue;
        const unsigned map = seen < 2 ? maps[seen] : 0x8000u;
        ++seen;
        for (unsigned v = 0; v < 16; ++v)
            if (map & (0x8000u >> v))
                values.push_back(static_cast<char>(r * 16 + v));
    }
    std::mt19937 random(seed);
    std::string data(size, '\0');
    // No byte twice in a row: runs of four would add their lengths to the values in use.
    char last = 0;
    for (char& c : data) {
        do
            c = values[random() % values.size()];
        while (c == last);
        last = c;
    }
    return data;
}

std::vector<std::uint64_t> magicsIn(const std::string& stream, std::uint64_t magic) {
    std::vector<std::uint64_t> at;
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < stream.size(); ++i)
        for (int b = 7; b >= 0; --b) {
            w = (w << 1 | ((static_cast<unsigned char>(stream[i]) >> b) & 1)) &
                ((std::uint64_t{1} << 48) - 1);
            const std::uint64_t end = i * 8 + static_cast<std::uint64_t>(8 - b);
            if (end >= 48 && w == magic)
                at.push_back(end - 48);
        }
    return at;
}

using Outcome = test::Drained;
using test::drain;
using test::logText;
using test::randomBytes;
using test::RangeFile;

Outcome serial(const DataRange& range) {
    DataBuffers buffers;
    Bzip2Data data(range, buffers);
    return drain(data);
}

ParallelBzip2Options smallSegments(unsigned threads, std::size_t budget = std::size_t{16} << 20) {
    ParallelBzip2Options options;
    options.threads = threads;
    options.segmentBytes = 16 * 1024;
    options.memoryBudget = budget;
    return options;
}

struct StreamCase {
    const char* name;
    std::function<std::string()> stream;
    std::size_t budget = std::size_t{16} << 20;
    bool reDecoded = false; // blocks too large for the budget, decoded again by the reading thread
};

std::vector<StreamCase> streamCases() {
    return {
        {"SeveralBlocks", [] { return compress(logText(3u << 20), 1); }},
        {"OneBlock", [] { return compress(logText(50000), 1); }},
        {"LargeBlocks", [] { return compress(logText(3u << 20, 2), 9); }},
        {"RandomBytes", [] { return compress(randomBytes(1u << 20, 3), 1); }},
        {"Empty", [] { return compress("", 1); }},
        {"BlockMagicInsideBlocks", [] { return compress(spellingMagic(kBlockMagic, 2u << 20, 4), 1); }},
        {"EndMagicInsideBlocks", [] { return compress(spellingMagic(kEndMagic, 2u << 20, 5), 1); }},
        // Runs of one byte grow up to fifty-fold when decoded: blocks beyond the budget.
        {"LongRuns",
         [] {
             std::mt19937 random(6);
             std::string data;
             while (data.size() < 8u << 20)
                 data.append(200 + random() % 3000, static_cast<char>('a' + random() % 4));
             return compress(data, 1);
         },
         std::size_t{2} << 20, true},
        // The serial decoder stops at the end of the first stream: so must this one.
        {"TwoStreams", [] { return compress(logText(1u << 20, 7), 1) + compress(logText(1u << 20, 8), 1); }},
        {"TrailingBytes", [] { return compress(logText(1u << 20, 9), 1) + std::string(100, '\x31'); }},
    };
}

class ParallelBzip2Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ParallelBzip2Streams, GiveTheSerialBytes) {
    const StreamCase& c = GetParam();
    const std::string stream = c.stream();
    test::TempTree tree;
    RangeFile file(tree, stream);
    const Outcome expected = serial(file.range());
    ASSERT_TRUE(expected.ok);
    for (unsigned threads : {4u, 7u}) {
        ParallelBzip2 parallel(file.range(), smallSegments(threads, c.budget));
        const Outcome got = drain(parallel);
        EXPECT_TRUE(got.ok) << threads;
        EXPECT_TRUE(got.data == expected.data)
            << threads << " threads: " << got.data.size() << " bytes, not " << expected.data.size();
        EXPECT_FALSE(parallel.counts().serial) << threads;
        EXPECT_EQ(parallel.counts().own > 0, c.reDecoded) << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(ParallelBzip2, ParallelBzip2Streams, ::testing::ValuesIn(streamCases()),
                         [](const auto& row) { return std::string(row.param.name); });

// The magic numbers really stand inside the blocks, so that the decoder meets false ones.
TEST(ParallelBzip2, SpelledMagicNumbersStandInsideTheBlocks) {
    const std::string blocks = compress(spellingMagic(kBlockMagic, 2u << 20, 4), 1);
    const std::vector<std::uint64_t> found = magicsIn(blocks, kBlockMagic);
    ASSERT_GE(found.size(), 2u);
    EXPECT_EQ(found[0], 32u);
    EXPECT_EQ(found[1], 32u + 105);
    // Every block holds one: twice as many as blocks, at many bit offsets.
    EXPECT_EQ(found.size() % 2, 0u);
    std::set<std::uint64_t> shifts;
    for (std::uint64_t at : found)
        shifts.insert(at % 8);
    EXPECT_GE(shifts.size(), 4u);
    const std::string ends = compress(spellingMagic(kEndMagic, 2u << 20, 5), 1);
    const std::vector<std::uint64_t> endsFound = magicsIn(ends, kEndMagic);
    EXPECT_EQ(endsFound.size(), magicsIn(ends, kBlockMagic).size() + 1); // one per block, and the real end
}

// Damage anywhere fails the entry where the serial decoder fails it, never with other bytes.
TEST(ParallelBzip2, DamagedStreamsFailLikeTheSerialDecoder) {
    const std::string data = logText(2u << 20, 10);
    const std::string sound = compress(data, 1);
    const std::vector<std::uint64_t> blocks = magicsIn(sound, kBlockMagic);
    const std::vector<std::uint64_t> end = magicsIn(sound, kEndMagic);
    ASSERT_GE(blocks.size(), 5u);
    ASSERT_EQ(end.size(), 1u);
    const auto flip = [&](std::uint64_t bit) {
        std::string s = sound;
        s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
        return s;
    };
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"cut in a block", sound.substr(0, sound.size() / 2)},
        {"cut in the end marker", sound.substr(0, sound.size() - 5)},
        {"last byte missing", sound.substr(0, sound.size() - 1)},
        {"a bit of a block's data", flip(blocks[3] + 5000)},
        {"a bit of a block's CRC", flip(blocks[2] + 60)},
        {"a bit of a block's magic", flip(blocks[4] + 10)},
        {"a bit of the combined CRC", flip(end[0] + 60)},
        {"a bit of the end magic", flip(end[0] + 3)},
        {"the level",
         [&] {
             std::string s = sound;
             s[3] = '0';
             return s;
         }()},
    };
    test::TempTree tree;
    int i = 0;
    for (const auto& [what, stream] : damaged) {
        RangeFile file(tree, stream, "damaged" + std::to_string(i++));
        const Outcome expected = serial(file.range());
        ParallelBzip2 parallel(file.range(), smallSegments(4));
        const Outcome got = drain(parallel);
        EXPECT_EQ(got.ok, expected.ok) << what;
        // Before failing it gives sound blocks only (how many depends on where each decoder holds its
        // output back: the serial one loses the piece it was filling).
        EXPECT_EQ(data.compare(0, got.data.size(), got.data), 0) << what;
    }
}

// A reader that stops early (the entry was skipped or the destination failed) must not hang or leak the
// workers.
TEST(ParallelBzip2, StopsWhenTheReaderStopsEarly) {
    test::TempTree tree;
    RangeFile file(tree, compress(logText(3u << 20, 11), 1));
    for (int blocks : {0, 1, 5}) {
        ParallelBzip2 parallel(file.range(), smallSegments(8));
        for (int i = 0; i < blocks; ++i) {
            const char* block = nullptr;
            std::size_t size = 0;
            ASSERT_EQ(parallel.next(block, size), EntryData::Read::Block);
        }
    }
}

// Entries take the parallel decoder only where it pays, within the run's threads, and one at a time, the
// slot shared with the parallel inflater: each takes every core.
TEST(ParallelBzip2, ChosenForLargeEntriesOneAtATime) {
    const std::string data = logText(2u << 20, 12);
    test::TempTree tree;
    RangeFile file(tree, compress(data, 1));
    const DataRange range = file.range();
    const std::uint64_t from = range.end * 32; // the compressed size just enough
    EXPECT_FALSE(parallelBzip2For(range, from - 1, 16, from));
    EXPECT_FALSE(parallelBzip2For(DataRange{range.file, 0, range.end - 1}, from, 16, from));
    EXPECT_FALSE(parallelBzip2For(range, kParallelBzip2From - 1, 16));
    if (defaultThreadCount() < 4) {
        EXPECT_FALSE(parallelBzip2For(range, from, 16, from));
        return;
    }
    EXPECT_FALSE(parallelBzip2For(range, from, 3, from)); // a run on fewer threads keeps to them
    {
        std::unique_ptr<EntryData> first = parallelBzip2For(range, from, 16, from);
        ASSERT_TRUE(first);
        EXPECT_FALSE(parallelBzip2For(range, from, 16, from));
        const DataRange deflated{range.file, 0, kParallelInflateFrom};
        EXPECT_FALSE(parallelInflateFor(deflated, kParallelInflateFrom, 16));
        EXPECT_TRUE(drain(*first).data == data);
    }
    std::unique_ptr<EntryData> again = parallelBzip2For(range, from, 16, from);
    ASSERT_TRUE(again);
    EXPECT_TRUE(drain(*again).data == data);
}

} // namespace
} // namespace quillmere
