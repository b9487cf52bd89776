#include "parallel_bzip2.h"

#include "bzip2_data.h"
#include "extract/report/archive_outcome.h"
#include "parallel_slot.h"
#include "system/thread_count.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere {

namespace {

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;
constexpr std::uint64_t kMagicMask = (std::uint64_t{1} << 48) - 1;
// Bits after a magic number: its own 48 and a CRC of 32.
constexpr std::uint64_t kMarkBits = 80;
// Candidates tried as the end of one block: more than that many magic numbers inside one block is
// hostile, and the serial decoder takes over.
constexpr std::size_t kMaxEnds = 4;
constexpr std::size_t kPiece = 256 * 1024;
// Each worker holds up to some 10 MiB of its own beside the shared budget (libbz2's block, the data it
// reads, one block as a stream of its own): at most 16 of them keep the whole under 256 MiB.
constexpr unsigned kMaxWorkers = 16;
// Zero bytes kept after the data read, so that an 8-byte load at any byte read stays inside.
constexpr std::size_t kPad = 16;

// The most bits one block at this level can take: every symbol (at most a block's bytes and its end)
// coded with 20 bits, plus the tables and selectors.
std::uint64_t maxBlockBits(int level) {
    return static_cast<std::uint64_t>(level) * 100000 * 20 + 400000;
}

// For the two bytes after the first byte of a magic number: which shifts (bits 0-7) of the block magic
// and which (bits 8-15) of the end magic they fit. Almost every position is ruled out by this alone.
const std::array<std::uint16_t, 65536>& magicTable() {
    static const std::array<std::uint16_t, 65536> table = [] {
        std::array<std::uint16_t, 65536> t{};
        for (unsigned s = 0; s < 8; ++s) {
            t[(kBlockMagic >> (24 + s)) & 0xFFFF] |= static_cast<std::uint16_t>(1u << s);
            t[(kEndMagic >> (24 + s)) & 0xFFFF] |= static_cast<std::uint16_t>(1u << (8 + s));
        }
        return t;
    }();
    return table;
}

std::uint64_t loadBigEndian(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

// count (at most 32) bits at bit offset bit of data, most significant first.
std::uint32_t bitsAt(const std::uint8_t* data, std::uint64_t bit, unsigned count) {
    const std::uint64_t w = loadBigEndian(data + bit / 8);
    return static_cast<std::uint32_t>((w >> (64 - count - bit % 8)) & ((std::uint64_t{1} << count) - 1));
}

struct Candidate {
    std::uint64_t bit; // in the range
    bool end;          // the end-of-stream magic, not a block's
};

// Candidates starting in bytes [from, to) of data (data[0] is range byte base); data holds n bytes, and
// kPad zero bytes after them. A magic number must lie whole inside the n bytes.
void scan(const std::uint8_t* data, std::size_t n, std::uint64_t base, std::size_t from, std::size_t to,
          std::vector<Candidate>& out) {
    const auto& table = magicTable();
    to = std::min(to, n);
    for (std::size_t i = from; i < to; ++i) {
        const unsigned mask = table[static_cast<unsigned>(data[i + 1]) << 8 | data[i + 2]];
        if (mask == 0)
            continue;
        const std::uint64_t w = loadBigEndian(data + i);
        for (unsigned s = 0; s < 8; ++s) {
            if (!(mask & (0x101u << s)) || i * 8 + s + 48 > static_cast<std::uint64_t>(n) * 8)
                continue;
            const std::uint64_t v = (w >> (16 - s)) & kMagicMask;
            if (v == kBlockMagic || v == kEndMagic)
                out.push_back({(base + i) * 8 + s, v == kEndMagic});
        }
    }
}

// libbz2's large allocations (its block of up to 3.6 MB) kept from block to block by one thread.
struct BzMemory {
    struct Held {
        void* p;
        std::size_t n;
        bool used;
    };
    std::vector<Held> held;
    BzMemory() { held.reserve(8); }
    ~BzMemory() {
        for (const Held& h : held)
            std::free(h.p);
    }
    BzMemory(const BzMemory&) = delete;
    BzMemory& operator=(const BzMemory&) = delete;

    static void* allocate(void* opaque, int items, int size) {
        auto& m = *static_cast<BzMemory*>(opaque);
        if (items < 0 || size < 0)
            return nullptr;
        const std::size_t n = static_cast<std::size_t>(items) * static_cast<std::size_t>(size);
        for (Held& h : m.held)
            if (!h.used && h.n == n) {
                h.used = true;
                return h.p;
            }
        void* p = std::malloc(n == 0 ? 1 : n);
        if (p && m.held.size() < m.held.capacity())
            m.held.push_back({p, n, true});
        return p;
    }
    static void release(void* opaque, void* p) {
        auto& m = *static_cast<BzMemory*>(opaque);
        for (Held& h : m.held)
            if (h.p == p) {
                h.used = false;
                return;
            }
        std::free(p);
    }
};

// Bits [from, to) of data (data[0] is range bit 0 of its first byte) as a stream of their own: the
// header for the level, the bits moved to a byte boundary, and an end marker whose combined CRC is the
// block's own.
void standAlone(const std::uint8_t* data, std::uint64_t from, std::uint64_t to, int level,
                std::vector<char>& out) {
    const std::uint64_t bits = to - from;
    const std::size_t bytes = static_cast<std::size_t>((bits + 7) / 8);
    out.assign(4 + static_cast<std::size_t>((bits + kMarkBits + 7) / 8), 0);
    out[0] = 'B';
    out[1] = 'Z';
    out[2] = 'h';
    out[3] = static_cast<char>('0' + level);
    const std::uint8_t* in = data + from / 8;
    const unsigned s = from % 8;
    auto* o = reinterpret_cast<std::uint8_t*>(out.data() + 4);
    for (std::size_t j = 0; j < bytes; ++j)
        o[j] = static_cast<std::uint8_t>(s ? (in[j] << s | in[j + 1] >> (8 - s)) : in[j]);
    if (bits % 8)
        o[bytes - 1] &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    const auto put = [&](std::uint64_t value, unsigned count, std::uint64_t at) {
        for (unsigned i = 0; i < count; ++i, ++at)
            if ((value >> (count - 1 - i)) & 1)
                o[at / 8] |= static_cast<std::uint8_t>(0x80 >> (at % 8));
    };
    put(kEndMagic, 48, bits);
    put(bitsAt(data, from + 48, 32), 32, bits + 48);
}

// libbz2 on one stand-alone stream held whole in memory.
class AloneDecoder {
  public:
    explicit AloneDecoder(BzMemory& memory) : memory_(memory) {}
    ~AloneDecoder() { close(); }
    AloneDecoder(const AloneDecoder&) = delete;
    AloneDecoder& operator=(const AloneDecoder&) = delete;

    bool open(std::vector<char>& input) {
        close();
        stream_ = bz_stream{};
        stream_.bzalloc = &BzMemory::allocate;
        stream_.bzfree = &BzMemory::release;
        stream_.opaque = &memory_;
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK)
            return false;
        live_ = true;
        stream_.next_in = input.data();
        stream_.avail_in = static_cast<unsigned>(input.size());
        return true;
    }
    void close() {
        if (live_)
            BZ2_bzDecompressEnd(&stream_);
        live_ = false;
    }
    enum class Step { More, Ended, Failed };
    // Decodes into out[0, room): the count in made.
    Step step(char* out, std::size_t room, std::size_t& made) {
        const auto r0 = static_cast<unsigned>(std::min<std::size_t>(room, UINT_MAX));
        stream_.next_out = out;
        stream_.avail_out = r0;
        const int r = BZ2_bzDecompress(&stream_);
        made = r0 - stream_.avail_out;
        if (r == BZ_STREAM_END)
            return Step::Ended;
        if (r != BZ_OK || (stream_.avail_out > 0 && stream_.avail_in == 0))
            return Step::Failed; // damaged, or the input ended first
        return Step::More;
    }

  private:
    BzMemory& memory_;
    bz_stream stream_{};
    bool live_ = false;
};

struct Piece {
    enum class State { Failed, Kept, Verified };
    std::uint64_t begin = 0; // bits in the range: the magic number
    std::uint64_t end = 0;   // where the block ends, once decoded
    bool endMark = false;    // the end-of-stream magic
    State state = State::Failed;
    std::uint32_t crc = 0; // the block's CRC
    std::vector<char> out; // kept decoded bytes
};

struct Segment {
    std::uint64_t begin = 0; // bytes in the range: candidates starting here belong to the segment
    std::uint64_t end = 0;
    bool done = false;
    std::vector<Piece> pieces;
    std::uint64_t bitsUsed = 0; // of the decoded blocks, for the segment size
    std::uint64_t bytesMade = 0;
};

} // namespace

class ParallelBzip2::Impl {
  public:
    Impl(const DataRange& range, const ParallelBzip2Options& options)
        : range_(range), size_(range.end > range.start ? range.end - range.start : 0),
          fixedSegment_(options.segmentBytes) {
        const unsigned threads = std::clamp(options.threads, 1u, kMaxWorkers);
        inFlight_ = threads + 2;
        segmentCap_ = std::max<std::size_t>(options.memoryBudget / inFlight_, std::size_t{1} << 20);
        std::uint8_t head[4] = {};
        if (range.cipher || !range.file || size_ < 4 || !range.file->readExact(head, 4, range.start) ||
            head[0] != 'B' || head[1] != 'Z' || head[2] != 'h' || head[3] < '1' || head[3] > '9') {
            startSerial(); // not a stream this decoder can split: libbz2 says what it is
            return;
        }
        level_ = head[3] - '0';
        position_ = 32;
        try {
            for (unsigned i = 0; i < threads; ++i) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++alive_;
                }
                try {
                    workers_.emplace_back([this] { work(); });
                } catch (...) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --alive_;
                    throw;
                }
            }
        } catch (const std::system_error&) {
            if (workers_.empty())
                startSerial();
        }
    }

    ~Impl() {
        stopWorkers();
        for (std::thread& t : workers_)
            t.join();
    }

    Read next(const char*& block, std::size_t& size, std::string& failure);
    Counts counts;

  private:
    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
    }
    std::uint64_t segmentBytes() const {
        if (fixedSegment_ > 0)
            return fixedSegment_;
        // Output of about half a segment's share of the budget, from the ratio seen so far.
        const double ratio =
            bitsUsed_ > 0
                ? std::max(1.0, static_cast<double>(bytesMade_) * 8 / static_cast<double>(bitsUsed_))
                : 8.0;
        const double bytes = static_cast<double>(segmentCap_) / 2 / ratio;
        return static_cast<std::uint64_t>(std::clamp(bytes, 64.0 * 1024, 2.0 * 1024 * 1024));
    }
    void work();
    void decodeSegment(Segment& segment, BzMemory& memory, std::vector<std::uint8_t>& data,
                       std::vector<char>& alone, std::vector<char>& scratch);
    bool readInto(std::vector<std::uint8_t>& data, std::uint64_t base, std::uint64_t to);
    void startSerial() {
        stopWorkers();
        serial_ = std::make_unique<Bzip2Data>(range_, serialBuffers_);
        skip_ = produced_;
        counts.serial = true;
    }
    bool startOwn(const Piece& piece);
    void tookBlock(std::uint32_t blockCrc, std::uint64_t end) {
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ blockCrc;
        position_ = end;
    }

    DataRange range_;
    std::uint64_t size_;
    std::uint64_t fixedSegment_;
    int level_ = 9;
    unsigned inFlight_ = 1;
    std::size_t segmentCap_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::atomic<bool> stopping_{false};
    std::deque<std::unique_ptr<Segment>> segments_;
    std::uint64_t nextByte_ = 0;
    std::uint64_t bitsUsed_ = 0;
    std::uint64_t bytesMade_ = 0;
    std::vector<std::thread> workers_;
    unsigned alive_ = 0; // workers still taking segments

    // What is handed out.
    std::uint64_t position_ = 0; // the bit where the next block's (or the end's) magic must be
    std::uint32_t combined_ = 0;
    std::uint64_t produced_ = 0;
    std::size_t pieceAt_ = 0; // in the front segment
    bool ended_ = false;
    bool failed_ = false;

    // A block decoded again here, its bytes too many to keep ahead.
    BzMemory ownMemory_;
    AloneDecoder own_{ownMemory_};
    bool owning_ = false;
    std::vector<char> ownIn_;
    std::vector<char> ownOut_;
    std::uint32_t ownCrc_ = 0;
    std::uint64_t ownEnd_ = 0;

    // The serial decoder, once it took over: its first skip_ bytes were handed out already.
    DataBuffers serialBuffers_;
    std::unique_ptr<Bzip2Data> serial_;
    std::uint64_t skip_ = 0;
};

void ParallelBzip2::Impl::work() {
    struct Leaving {
        Impl& impl;
        ~Leaving() {
            {
                std::lock_guard<std::mutex> lock(impl.mutex_);
                --impl.alive_;
            }
            impl.done_.notify_all();
        }
    } leaving{*this};
    try {
        BzMemory memory;
        std::vector<std::uint8_t> data;
        std::vector<char> alone;
        std::vector<char> scratch(kPiece);
        for (;;) {
            Segment* segment = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock,
                           [&] { return stopping_ || (nextByte_ < size_ && segments_.size() < inFlight_); });
                if (stopping_)
                    return;
                auto made = std::make_unique<Segment>();
                made->begin = nextByte_;
                made->end = std::min(size_, nextByte_ + segmentBytes());
                nextByte_ = made->end;
                segment = made.get();
                segments_.push_back(std::move(made));
            }
            try {
                decodeSegment(*segment, memory, data, alone, scratch);
            } catch (...) {
                // Out of memory: what was decoded stands, the rest is missing and decoded serially.
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                segment->done = true;
                bitsUsed_ += segment->bitsUsed;
                bytesMade_ += segment->bytesMade;
            }
            done_.notify_all();
        }
    } catch (...) {
        // Without its buffers this worker does nothing; the others, or the serial decoder, do the rest.
    }
}

bool ParallelBzip2::Impl::readInto(std::vector<std::uint8_t>& data, std::uint64_t base, std::uint64_t to) {
    to = std::min(to, size_);
    const std::size_t have = data.size() - kPad;
    const std::size_t want = static_cast<std::size_t>(to - base);
    if (want <= have)
        return true;
    data.resize(want + kPad);
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(have), data.end(), 0);
    return range_.file->readExact(data.data() + have, want - have, range_.start + base + have);
}

void ParallelBzip2::Impl::decodeSegment(Segment& segment, BzMemory& memory, std::vector<std::uint8_t>& data,
                                        std::vector<char>& alone, std::vector<char>& scratch) {
    const std::uint64_t base = segment.begin;
    data.assign(kPad, 0);
    // A magic number starting in the segment's last byte reaches 6 bytes past it.
    if (!readInto(data, base, segment.end + 7))
        return;
    std::vector<Candidate> found;
    scan(data.data(), data.size() - kPad, base, 0, static_cast<std::size_t>(segment.end - base), found);
    const std::size_t inSegment = found.size();
    std::uint64_t scanned = segment.end; // bytes looked at for candidates
    const std::uint64_t span = maxBlockBits(level_);
    // The candidate after index i, looking further on (no further than a block can reach from `from`).
    const auto ensure = [&](std::size_t i, std::uint64_t from) {
        while (found.size() <= i) {
            if (scanned >= size_ || scanned * 8 > from + span)
                return false;
            const std::uint64_t to = std::min(size_, scanned + kPiece);
            if (!readInto(data, base, to + 7))
                return false;
            scan(data.data(), data.size() - kPad, base, static_cast<std::size_t>(scanned - base),
                 static_cast<std::size_t>(to - base), found);
            scanned = to;
        }
        return true;
    };
    std::size_t kept = 0;
    AloneDecoder decoder(memory);
    for (std::size_t i = 0; i < inSegment; ++i) {
        if (stopping_.load(std::memory_order_relaxed))
            return;
        Piece piece;
        piece.begin = found[i].bit;
        piece.endMark = found[i].end;
        if (piece.endMark) {
            segment.pieces.push_back(std::move(piece));
            continue;
        }
        for (std::size_t k = 1; k <= kMaxEnds && piece.state == Piece::State::Failed; ++k) {
            if (!ensure(i + k, piece.begin))
                break;
            const std::uint64_t to = found[i + k].bit;
            if (to - piece.begin > span)
                break;
            if (to - piece.begin < kMarkBits + 40)
                continue; // too short for a block: a magic number inside the one found
            standAlone(data.data(), piece.begin - base * 8, to - base * 8, level_, alone);
            if (!decoder.open(alone))
                return;
            // Kept while the segment's share of the budget lasts, then only checked (the reading thread
            // decodes it again).
            const std::size_t limit = kept < segmentCap_ ? segmentCap_ - kept : 0;
            piece.out.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(level_) * 110000));
            std::size_t made = 0;
            bool beyond = false, failed = false;
            for (;;) {
                if (stopping_.load(std::memory_order_relaxed))
                    return;
                if (made == piece.out.size() && made < limit)
                    piece.out.resize(std::min(limit, made * 2));
                const bool into = made < piece.out.size();
                std::size_t n = 0;
                const AloneDecoder::Step r =
                    into ? decoder.step(piece.out.data() + made, piece.out.size() - made, n)
                         : decoder.step(scratch.data(), scratch.size(), n);
                if (into)
                    made += n;
                else if (n > 0)
                    beyond = true;
                if (r == AloneDecoder::Step::Failed)
                    failed = true;
                if (r != AloneDecoder::Step::More)
                    break;
            }
            piece.state = failed   ? Piece::State::Failed
                          : beyond ? Piece::State::Verified
                                   : Piece::State::Kept;
            decoder.close();
            if (piece.state == Piece::State::Failed) {
                piece.out.clear();
                continue;
            }
            piece.end = to;
            piece.crc = bitsAt(data.data(), piece.begin - base * 8 + 48, 32);
            if (piece.state == Piece::State::Kept) {
                piece.out.resize(made);
                kept += piece.out.capacity();
                segment.bitsUsed += to - piece.begin;
                segment.bytesMade += made;
            } else {
                std::vector<char>().swap(piece.out);
            }
        }
        segment.pieces.push_back(std::move(piece));
    }
}

bool ParallelBzip2::Impl::startOwn(const Piece& piece) {
    const std::uint64_t first = piece.begin / 8;
    const std::uint64_t last = std::min(size_, (piece.end + 7) / 8 + 1);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(last - first) + kPad, 0);
    if (!range_.file->readExact(bytes.data(), static_cast<std::size_t>(last - first), range_.start + first))
        return false;
    standAlone(bytes.data(), piece.begin - first * 8, piece.end - first * 8, level_, ownIn_);
    if (!own_.open(ownIn_))
        return false;
    ownOut_.resize(kPiece);
    ownCrc_ = piece.crc;
    ownEnd_ = piece.end;
    owning_ = true;
    ++counts.own;
    return true;
}

EntryData::Read ParallelBzip2::Impl::next(const char*& block, std::size_t& size, std::string& failure) {
    for (;;) {
        if (failed_) {
            failure = reason::kDamagedData;
            return Read::Failed;
        }
        if (serial_) {
            const Read r = serial_->next(block, size);
            if (r == Read::Failed) {
                failed_ = true;
                continue;
            }
            if (r == Read::End)
                return r;
            if (skip_ >= size) {
                skip_ -= size;
                continue;
            }
            block += skip_;
            size -= static_cast<std::size_t>(skip_);
            skip_ = 0;
            produced_ += size;
            return Read::Block;
        }
        if (ended_)
            return Read::End;
        if (owning_) {
            std::size_t n = 0;
            const AloneDecoder::Step r = own_.step(ownOut_.data(), ownOut_.size(), n);
            if (r == AloneDecoder::Step::Failed) {
                // It decoded on a worker: only memory can fail it here.
                owning_ = false;
                own_.close();
                startSerial();
                continue;
            }
            if (r == AloneDecoder::Step::Ended) {
                owning_ = false;
                own_.close();
                tookBlock(ownCrc_, ownEnd_);
            }
            if (n == 0)
                continue;
            produced_ += n;
            block = ownOut_.data();
            size = n;
            return Read::Block;
        }
        Segment* segment = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done_.wait(lock, [&] {
                return (!segments_.empty() && segments_.front()->done) ||
                       (segments_.empty() && nextByte_ >= size_) || alive_ == 0;
            });
            if (!segments_.empty() && segments_.front()->done)
                segment = segments_.front().get();
        }
        if (!segment) {
            // No data left and no end found (libbz2 says how it fails), or no workers left.
            startSerial();
            continue;
        }
        if (position_ / 8 >= segment->end) {
            std::unique_ptr<Segment> passed;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                passed = std::move(segments_.front());
                segments_.pop_front();
            }
            work_.notify_one();
            pieceAt_ = 0;
            continue;
        }
        auto& pieces = segment->pieces;
        while (pieceAt_ < pieces.size() && pieces[pieceAt_].begin < position_)
            ++pieceAt_;
        if (pieceAt_ == pieces.size() || pieces[pieceAt_].begin != position_) {
            startSerial(); // no magic number where the block before ended: damaged, or not decoded
            continue;
        }
        Piece& piece = pieces[pieceAt_];
        if (piece.endMark) {
            if (position_ + kMarkBits <= size_ * 8) {
                std::uint8_t bytes[16] = {};
                const std::uint64_t first = position_ / 8;
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(8 + 3, size_ - first));
                if (range_.file->readExact(bytes, n, range_.start + first) &&
                    bitsAt(bytes, position_ % 8 + 48, 32) == combined_) {
                    ended_ = true;
                    stopWorkers();
                    return Read::End;
                }
            }
            startSerial(); // a stream cut short or its CRC wrong: failed as libbz2 fails it
            continue;
        }
        switch (piece.state) {
        case Piece::State::Failed:
            startSerial();
            continue;
        case Piece::State::Verified:
            if (!startOwn(piece))
                startSerial();
            continue;
        case Piece::State::Kept:
            ++counts.used;
            tookBlock(piece.crc, piece.end);
            if (piece.out.empty())
                continue;
            produced_ += piece.out.size();
            block = piece.out.data();
            size = piece.out.size();
            return Read::Block;
        }
    }
}

ParallelBzip2::ParallelBzip2(const DataRange& range, const ParallelBzip2Options& options)
    : impl_(std::make_unique<Impl>(range, options)) {}

ParallelBzip2::~ParallelBzip2() = default;

EntryData::Read ParallelBzip2::next(const char*& block, std::size_t& size) {
    return impl_->next(block, size, failure);
}

ParallelBzip2::Counts ParallelBzip2::counts() const {
    return impl_->counts;
}

std::unique_ptr<EntryData> parallelBzip2For(const DataRange& range, std::uint64_t uncompressedSize,
                                            unsigned threads, std::uint64_t from) {
    return parallelDecoderFor<ParallelBzip2, ParallelBzip2Options>(range, uncompressedSize, threads, from,
                                                                   32);
}

} // namespace quillmere
