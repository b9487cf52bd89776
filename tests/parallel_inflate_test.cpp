// One deflate stream inflated on several threads must give exactly what the serial decoder gives: the
// same bytes and CRC-32 where the stream is sound, a failure where it is not. The streams are built to
// mislead the block finder; small chunks make a few MiB cross many chunk boundaries.
#include "extract/decode/inflate_data.h"
#include "extract/decode/parallel_inflate.h"
#include "extract/plan/archive_file.h"
#include "support/decoder_samples.h"
#include "support/temp_tree.h"
#include "system/thread_count.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <new>
#include <random>
#include <unistd.h>

namespace quillmere {
namespace {

struct Deflation {
    int level = 6;
    int strategy = Z_DEFAULT_STRATEGY;
    std::size_t flushEvery = 0; // input bytes between flushes, 0 for none
    int flush = Z_SYNC_FLUSH;
};

std::string deflateWith(const std::string& data, const Deflation& how) {
    z_stream z{};
    deflateInit2(&z, how.level, Z_DEFLATED, -15, 8, how.strategy);
    std::string out;
    std::vector<char> buffer(1 << 16);
    std::size_t at = 0;
    for (;;) {
        const std::size_t piece =
            how.flushEvery ? std::min(how.flushEvery, data.size() - at) : data.size() - at;
        const bool last = at + piece == data.size();
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        z.avail_in = static_cast<uInt>(piece);
        int r;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            r = deflate(&z, last ? Z_FINISH : how.flush);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && r != Z_STREAM_END));
        at += piece;
        if (last)
            break;
    }
    deflateEnd(&z);
    return out;
}

using Outcome = test::Drained;
using test::drain;
using test::logText;
using test::randomBytes;
using test::RangeFile;

Outcome serial(const DataRange& range) {
    DataBuffers buffers;
    InflateData data(range, buffers);
    return drain(data);
}

std::uint32_t crcOf(const std::string& data) {
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

ParallelInflateOptions smallChunks(unsigned threads) {
    ParallelInflateOptions options;
    options.threads = threads;
    options.serialBelow = 0;
    options.chunkBytes = 24 * 1024;
    options.memoryBudget = std::size_t{4} << 20; // buffers of well under a MiB: some chunks fill theirs
    return options;
}

struct StreamCase {
    const char* name;
    std::function<std::string()> data;
    Deflation how;
    bool findsStarts; // whether chunks found by trial must be used, not all decoded serially
    // Built from data, when the stream is not simply its deflation.
    std::function<std::string(const std::string&)> stream = nullptr;
};

// Deflate streams as data: stored, or coded as literals, their block headers look real and decode.
std::string embeddedStreams() {
    std::string inner;
    for (unsigned i = 0; inner.size() < 2u << 20; ++i)
        inner += deflateWith(logText(256 * 1024, i + 7), Deflation{});
    return inner;
}

// Blocks that repeat what came 20 to 30 KiB before, with changes: back-references reach across every
// chunk boundary and keep markers alive far into each chunk.
std::string farRepeats() {
    std::mt19937 random(3);
    std::string base = randomBytes(24 * 1024, 5);
    std::string data;
    while (data.size() < 3u << 20) {
        for (int i = 0; i < 16; ++i)
            base[random() % base.size()] = static_cast<char>(random());
        data += base;
    }
    return data;
}

std::string halfRandom() {
    std::string data;
    for (unsigned i = 0; data.size() < 3u << 20; ++i)
        data += i % 2 ? randomBytes(64 * 1024, i) : logText(64 * 1024, i);
    return data;
}

// Everything but the last byte flushed, so that the last block holds one literal.
std::string tinyLastBlock(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size() - 1);
    deflate(&z, Z_FULL_FLUSH);
    z.avail_in = 1;
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<StreamCase> streamCases() {
    const auto log = [] { return logText(3u << 20); };
    return {
        {"LogText", log, {}, true},
        {"BestCompression", log, {9}, true},
        {"StoredOnly", [] { return logText(2u << 20); }, {0}, true},
        {"FixedHuffman", log, {6, Z_FIXED}, false},
        {"HuffmanOnly", log, {6, Z_HUFFMAN_ONLY}, true},
        {"RunLengths", log, {6, Z_RLE}, true},
        {"SyncFlushes", log, {6, Z_DEFAULT_STRATEGY, 10000, Z_SYNC_FLUSH}, true},
        {"FullFlushes", log, {6, Z_DEFAULT_STRATEGY, 50000, Z_FULL_FLUSH}, true},
        {"ManyTinyFlushes",
         [] { return logText(512 * 1024); },
         {6, Z_DEFAULT_STRATEGY, 100, Z_SYNC_FLUSH},
         true},
        {"Incompressible", [] { return randomBytes(3u << 20, 9); }, {}, true},
        {"HalfRandom", halfRandom, {}, true},
        {"FalseHeadersInStoredData", embeddedStreams, {0}, false},
        {"FalseHeadersInLiterals", embeddedStreams, {6, Z_HUFFMAN_ONLY}, false},
        {"BackReferencesAcrossChunks", farRepeats, {9}, false},
        {"Zeros", [] { return std::string(8u << 20, '\0'); }, {}, false},
        {"TinyLastBlock", log, {}, true, tinyLastBlock},
        {"OneByte", [] { return std::string("x"); }, {}, false},
        {"Empty", [] { return std::string(); }, {}, false},
    };
}

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

class ParallelInflateStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ParallelInflateStreams, GiveTheSerialBytesAndCrc) {
    const StreamCase& c = GetParam();
    const std::string data = c.data();
    const std::string stream = c.stream ? c.stream(data) : deflateWith(data, c.how);
    test::TempTree tree;
    RangeFile file(tree, stream);
    const Outcome reference = serial(file.range());
    ASSERT_TRUE(reference.ok);
    ASSERT_EQ(reference.data, data);
    for (unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        ParallelInflate parallel(file.range(), smallChunks(threads));
        const Outcome got = drain(parallel);
        ASSERT_TRUE(got.ok) << parallel.failure;
        ASSERT_EQ(got.data.size(), data.size());
        ASSERT_TRUE(got.data == data)
            << "first difference at "
            << std::mismatch(got.data.begin(), got.data.end(), data.begin()).first - got.data.begin()
            << " used " << parallel.counts().used << " serial " << parallel.counts().serial;
        EXPECT_EQ(parallel.size(), data.size());
        EXPECT_EQ(parallel.crc(), crcOf(data));
        if (c.findsStarts) {
            EXPECT_GT(parallel.counts().used, 4u) << "serial " << parallel.counts().serial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ParallelInflate, ParallelInflateStreams, ::testing::ValuesIn(streamCases()),
                         [](const ::testing::TestParamInfo<StreamCase>& row) {
                             return std::string(row.param.name);
                         });

// The default chunk size and memory bound, on a stream large enough for several chunks of them.
TEST(ParallelInflate, DefaultChunksGiveTheSerialBytes) {
    const std::string data = logText(24u << 20, 4);
    test::TempTree tree;
    RangeFile file(tree, deflateWith(data, {}));
    ParallelInflateOptions options;
    options.threads = 4;
    ParallelInflate parallel(file.range(), options);
    const Outcome got = drain(parallel);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.data == data);
    EXPECT_EQ(parallel.crc(), crcOf(data));
    EXPECT_GT(parallel.counts().used, 1u);
}

// On two threads the serial decoder is faster: it does the whole stream, and fails where it fails.
TEST(ParallelInflate, TwoThreadsLeaveItToTheSerialDecoder) {
    const std::string data = logText(2u << 20, 6);
    const std::string sound = deflateWith(data, {});
    test::TempTree tree;
    RangeFile file(tree, sound);
    RangeFile cut(tree, sound.substr(0, sound.size() / 2), "cut");
    ParallelInflateOptions options;
    options.threads = 2;
    ParallelInflate parallel(file.range(), options);
    const Outcome got = drain(parallel);
    ASSERT_TRUE(got.ok);
    EXPECT_TRUE(got.data == data);
    EXPECT_EQ(parallel.crc(), crcOf(data));
    EXPECT_EQ(parallel.counts().used, 0u);
    ParallelInflate broken(cut.range(), options);
    EXPECT_FALSE(drain(broken).ok);
    EXPECT_FALSE(broken.failure.empty());
}

// Damage anywhere: the parallel decoder fails exactly where the serial one does, and gives the same
// bytes where the damage happens to still decode.
TEST(ParallelInflate, DamagedStreamsFailLikeTheSerialDecoder) {
    const std::string data = halfRandom();
    const std::string sound = deflateWith(data, {});
    std::mt19937 random(11);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (int i = 0; i < 12; ++i) {
        std::string s = sound;
        const std::size_t at = random() % s.size();
        for (std::size_t j = at; j < std::min(s.size(), at + 1 + random() % 64); ++j)
            s[j] = static_cast<char>(random());
        damaged.emplace_back("bytes changed at " + std::to_string(at), s);
    }
    damaged.emplace_back("cut in half", sound.substr(0, sound.size() / 2));
    damaged.emplace_back("last byte missing", sound.substr(0, sound.size() - 1));
    damaged.emplace_back("garbage after the end", sound + randomBytes(100000, 2));
    damaged.emplace_back("not deflate", randomBytes(1u << 20, 3));
    std::string badBlockType = sound;
    badBlockType[0] = static_cast<char>(badBlockType[0] | 6);
    damaged.emplace_back("reserved block type", badBlockType);
    for (const auto& [what, stream] : damaged) {
        SCOPED_TRACE(what);
        test::TempTree tree;
        RangeFile file(tree, stream);
        const Outcome reference = serial(file.range());
        for (unsigned threads : {2u, 6u}) {
            ParallelInflate parallel(file.range(), smallChunks(threads));
            const Outcome got = drain(parallel);
            ASSERT_EQ(got.ok, reference.ok) << parallel.failure;
            if (reference.ok)
                EXPECT_TRUE(got.data == reference.data);
            else
                EXPECT_FALSE(parallel.failure.empty());
        }
    }
}

// Memory that cannot be had on a worker fails that chunk alone: the serial decoder covers it, and the
// program goes on (an exception leaving a worker would end it).
std::atomic<int> buffersLeft{0};
void failAfterSomeBuffers() {
    if (buffersLeft.fetch_sub(1) <= 0)
        throw std::bad_alloc();
}

TEST(ParallelInflate, BuffersThatCannotBeHadAreDecodedSerially) {
    const std::string data = logText(3u << 20, 9);
    test::TempTree tree;
    RangeFile file(tree, deflateWith(data, {}));
    for (int granted : {0, 3}) {
        SCOPED_TRACE(granted);
        buffersLeft = granted;
        ParallelInflateOptions options = smallChunks(6);
        options.beforeBuffer = failAfterSomeBuffers;
        ParallelInflate parallel(file.range(), options);
        const Outcome got = drain(parallel);
        ASSERT_TRUE(got.ok) << parallel.failure;
        EXPECT_TRUE(got.data == data);
        EXPECT_EQ(parallel.crc(), crcOf(data));
        EXPECT_GT(parallel.counts().serial, 0u);
    }
}

// A reader that stops early (the entry was skipped or the destination failed) must not hang or leak the
// workers.
TEST(ParallelInflate, StopsWhenTheReaderStopsEarly) {
    const std::string data = logText(4u << 20, 8);
    test::TempTree tree;
    RangeFile file(tree, deflateWith(data, {}));
    for (int blocks : {0, 1, 5}) {
        ParallelInflate parallel(file.range(), smallChunks(8));
        for (int i = 0; i < blocks; ++i) {
            const char* block = nullptr;
            std::size_t size = 0;
            ASSERT_EQ(parallel.next(block, size), EntryData::Read::Block);
        }
    }
}

// Entries take the parallel decoder only where it pays, within the run's threads, and one at a time: each
// takes every core.
TEST(ParallelInflate, ChosenForLargeEntriesOneAtATime) {
    const std::string data = randomBytes(5u << 20, 12); // stored: a compressed size worth the threads
    test::TempTree tree;
    RangeFile file(tree, deflateWith(data, {}));
    const DataRange range = file.range();
    // From 16 MiB on runs of 8 threads or more, else from 64 MiB.
    const std::uint64_t from = parallelInflateFrom(std::min(16u, defaultThreadCount()));
    ASSERT_GE(range.end, from / 16);
    EXPECT_FALSE(parallelInflateFor(range, from - 1, 16));
    EXPECT_FALSE(parallelInflateFor(DataRange{range.file, 0, from / 16 - 1}, from, 16));
    if (defaultThreadCount() < 4) {
        EXPECT_FALSE(parallelInflateFor(range, from, 16));
        return;
    }
    EXPECT_FALSE(parallelInflateFor(range, from, 3)); // a run on fewer threads keeps to them
    EXPECT_FALSE(parallelInflateFor(range, kParallelInflateFromManyThreads, 4)); // its cores are busy
    {
        std::unique_ptr<EntryData> first = parallelInflateFor(range, from, 16);
        ASSERT_TRUE(first);
        EXPECT_FALSE(parallelInflateFor(range, from, 16));
        EXPECT_TRUE(drain(*first).data == data);
    }
    std::unique_ptr<EntryData> again = parallelInflateFor(range, from, 16);
    ASSERT_TRUE(again);
    EXPECT_TRUE(drain(*again).data == data);
}

} // namespace
} // namespace quillmere
