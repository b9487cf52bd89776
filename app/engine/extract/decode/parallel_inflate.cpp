#include "parallel_inflate.h"

#include "checksum.h"
#include "extract/report/archive_outcome.h"
#include "inflate_data.h"
#include "parallel_slot.h"
#include "system/thread_count.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere {

namespace {

constexpr std::size_t kWindow = 32768;
// A marker stands for the byte at (marker - kMarker) in the 32 KiB before the chunk; literals are < 256.
constexpr std::uint16_t kMarker = 0x8000;
constexpr std::size_t kPiece = 256 * 1024;
// Room kept free at the end of an output buffer: one match, plus what the 8-byte copies write past it.
constexpr std::size_t kSlack = 258 + 16;
// Header candidates that pass every check and still fail when decoded, before a chunk gives up looking
// (hostile data could be full of them; the chunk is then decoded serially).
constexpr int kMaxTrials = 64;

struct DeflateError {};

// --- Bits ------------------------------------------------------------------------------------------------

// The compressed range read LSB first, from the file piece by piece or from memory. Past the range it
// reads zero bytes (a little, so that a stream ending there still decodes its last symbols); the caller
// checks positions against the range's end.
class BitInput {
  public:
    BitInput(const ArchiveFile* file, std::uint64_t start, std::uint64_t size)
        : file_(file), start_(start), size_(size) {}

    // Reads from size bytes of memory at range offset pos only.
    void memory(const std::uint8_t* data, std::size_t size, std::uint64_t pos) {
        data_ = next_ = data;
        end_ = data + size;
        dataPos_ = pos;
        memoryOnly_ = true;
        bits_ = 0;
        count_ = 0;
        overrun_ = 0;
    }

    void seek(std::uint64_t bit) {
        const std::uint64_t byte = bit / 8;
        if (byte >= dataPos_ && byte <= dataPos_ + static_cast<std::uint64_t>(end_ - data_) && data_)
            next_ = data_ + (byte - dataPos_);
        else if (memoryOnly_)
            throw DeflateError{};
        else
            load(byte);
        bits_ = 0;
        count_ = 0;
        overrun_ = 0;
        refill();
        drop(static_cast<unsigned>(bit % 8));
    }

    std::uint64_t position() const {
        return (dataPos_ + static_cast<std::uint64_t>(next_ - data_) + overrun_) * 8 - count_;
    }

    // At least 56 bits in the buffer afterwards.
    void refill() {
        if (end_ - next_ >= 8) {
            std::uint64_t word;
            std::memcpy(&word, next_, 8);
            bits_ |= word << count_;
            next_ += (63 - count_) >> 3;
            count_ |= 56;
        } else {
            slowRefill();
        }
    }
    std::uint64_t bits() const { return bits_; }
    void drop(unsigned n) {
        bits_ >>= n;
        count_ -= n;
    }
    std::uint32_t take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return v;
    }
    void alignToByte() { drop(static_cast<unsigned>((8 - position() % 8) % 8)); }

    // A stored block's bytes, once aligned and past its lengths.
    template <class T> void copy(T* out, std::size_t n) {
        while (n > 0 && count_ >= 8) {
            *out++ = static_cast<T>(take(8));
            --n;
        }
        if (n == 0)
            return;
        if (overrun_ > 0)
            throw DeflateError{};
        bits_ = 0;
        count_ = 0;
        while (n > 0) {
            if (next_ == end_ && !loadNext())
                throw DeflateError{};
            const auto part = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - next_));
            if constexpr (sizeof(T) == 1) {
                std::memcpy(out, next_, part);
            } else {
                for (std::size_t i = 0; i < part; ++i)
                    out[i] = next_[i];
            }
            out += part;
            next_ += part;
            n -= part;
        }
    }

    // The bit state in locals, for the decoding loop: its byte stores could alias the members.
    struct Cursor {
        std::uint64_t bits;
        unsigned count;
        const std::uint8_t* next;
        const std::uint8_t* end;
        void refill(BitInput& in) {
            if (end - next >= 8) {
                std::uint64_t word;
                std::memcpy(&word, next, 8);
                bits |= word << count;
                next += (63 - count) >> 3;
                count |= 56;
            } else {
                in.restore(*this);
                in.slowRefill();
                *this = in.cursor();
            }
        }
        void drop(unsigned n) {
            bits >>= n;
            count -= n;
        }
        std::uint32_t take(unsigned n) {
            const auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
            drop(n);
            return v;
        }
    };
    Cursor cursor() const { return Cursor{bits_, count_, next_, end_}; }
    void restore(const Cursor& c) {
        bits_ = c.bits;
        count_ = c.count;
        next_ = c.next;
    }

  private:
    void slowRefill() {
        while (count_ < 56) {
            if (next_ == end_ && !loadNext()) {
                if (++overrun_ > 64)
                    throw DeflateError{};
                count_ += 8;
                continue;
            }
            bits_ |= std::uint64_t{*next_++} << count_;
            count_ += 8;
        }
    }
    bool loadNext() {
        if (memoryOnly_ || !data_)
            return false;
        const std::uint64_t pos = dataPos_ + static_cast<std::uint64_t>(end_ - data_);
        if (pos >= size_)
            return false;
        load(pos);
        return true;
    }
    void load(std::uint64_t pos) {
        if (pos > size_)
            throw DeflateError{};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size_ - pos));
        buffer_.resize(kPiece);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = file_->read(buffer_.data() + got, want - got, start_ + pos + got);
            if (n <= 0)
                throw DeflateError{}; // the serial decoder meets the same read failure and reports it
            got += static_cast<std::size_t>(n);
        }
        data_ = next_ = buffer_.data();
        end_ = data_ + got;
        dataPos_ = pos;
    }

    const ArchiveFile* file_;
    std::uint64_t start_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buffer_;
    const std::uint8_t* data_ = nullptr;
    const std::uint8_t* next_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t dataPos_ = 0;
    bool memoryOnly_ = false;
    std::uint64_t bits_ = 0;
    unsigned count_ = 0;
    unsigned overrun_ = 0;
};

// --- Huffman tables ------------------------------------------------------------------------------------

// An entry: bits 0-4 the code's length, 5-7 its kind, 8-15 extra bits (or a subtable's index bits),
// 16-31 the value (literal, length or distance base, subtable offset).
enum Kind : std::uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kSub = 3, kBad = 4 };

constexpr std::uint32_t makeEntry(std::uint32_t length, std::uint32_t kind, std::uint32_t extra,
                                  std::uint32_t value) {
    return length | kind << 5 | extra << 8 | value << 16;
}
constexpr std::uint32_t kindOf(std::uint32_t e) {
    return e >> 5 & 7;
}

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

std::uint32_t literalPayload(unsigned symbol) {
    if (symbol < 256)
        return makeEntry(0, kLiteral, 0, symbol);
    if (symbol == 256)
        return makeEntry(0, kEnd, 0, 0);
    if (symbol < 286)
        return makeEntry(0, kLength, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
    return makeEntry(0, kBad, 0, 0);
}
std::uint32_t distancePayload(unsigned symbol) {
    return symbol < 30 ? makeEntry(0, kLiteral, kDistExtra[symbol], kDistBase[symbol])
                       : makeEntry(0, kBad, 0, 0);
}
std::uint32_t plainPayload(unsigned symbol) {
    return makeEntry(0, kLiteral, 0, symbol);
}

enum class Incomplete { Refused, SingleCode, SingleOrEmpty };

// A two-level table: codes up to RootBits long in the root, longer ones in subtables of (longest code -
// RootBits) bits. Every count is bounded by the symbol count, so the table has a fixed size.
template <unsigned RootBits, unsigned Symbols, unsigned MaxLength> class Table {
  public:
    static constexpr std::size_t kSize =
        (std::size_t{1} << RootBits) + (MaxLength > RootBits ? Symbols << (MaxLength - RootBits) : 0);

    std::uint32_t lookup(std::uint64_t bits) const {
        std::uint32_t e = entries_[bits & ((1u << RootBits) - 1)];
        if (kindOf(e) == kSub)
            e = entries_[(e >> 16) + ((bits >> RootBits) & ((1u << (e >> 8 & 0xFF)) - 1))];
        return e;
    }

    // False for lengths zlib refuses: an over-subscribed set, or an incomplete one beyond what
    // incomplete allows (zlib takes a single code of one bit, and for distances no code at all).
    bool build(const std::uint8_t* lengths, unsigned n, std::uint32_t (*payload)(unsigned),
               Incomplete incomplete) {
        unsigned count[16] = {};
        for (unsigned s = 0; s < n; ++s)
            ++count[lengths[s]];
        count[0] = 0;
        int left = 1;
        unsigned longest = 0;
        for (unsigned l = 1; l <= 15; ++l) {
            left = left * 2 - static_cast<int>(count[l]);
            if (left < 0)
                return false;
            if (count[l])
                longest = l;
        }
        if (longest > MaxLength)
            return false;
        if (left > 0) {
            const bool single = longest == 1 && incomplete != Incomplete::Refused;
            const bool empty = longest == 0 && incomplete == Incomplete::SingleOrEmpty;
            if (!single && !empty)
                return false;
        }
        const std::uint32_t bad = makeEntry(1, kBad, 0, 0);
        std::fill(entries_, entries_ + (std::size_t{1} << RootBits), bad);
        unsigned nextCode[16] = {};
        for (unsigned l = 1, code = 0; l <= 15; ++l) {
            code = (code + count[l - 1]) << 1;
            nextCode[l] = code;
        }
        const unsigned subBits = longest > RootBits ? longest - RootBits : 0;
        std::size_t used = std::size_t{1} << RootBits;
        for (unsigned s = 0; s < n; ++s) {
            const unsigned l = lengths[s];
            if (l == 0)
                continue;
            const unsigned code = nextCode[l]++;
            unsigned reversed = 0;
            for (unsigned i = 0; i < l; ++i)
                reversed |= (code >> i & 1) << (l - 1 - i);
            const std::uint32_t e = payload(s) | l;
            if (l <= RootBits) {
                for (unsigned i = reversed; i < (1u << RootBits); i += 1u << l)
                    entries_[i] = e;
                continue;
            }
            const unsigned root = reversed & ((1u << RootBits) - 1);
            if (kindOf(entries_[root]) != kSub) {
                if (used + (std::size_t{1} << subBits) > kSize)
                    return false; // cannot happen for a valid set; kept as a bound
                entries_[root] = makeEntry(0, kSub, subBits, static_cast<std::uint32_t>(used));
                std::fill(entries_ + used, entries_ + used + (std::size_t{1} << subBits), bad);
                used += std::size_t{1} << subBits;
            }
            const std::size_t base = entries_[root] >> 16;
            for (unsigned i = reversed >> RootBits; i < (1u << subBits); i += 1u << (l - RootBits))
                entries_[base + i] = e;
        }
        return true;
    }

  private:
    std::uint32_t entries_[kSize];
};

using LiteralTable = Table<11, 288, 15>;
using DistanceTable = Table<8, 32, 15>;
using CodeTable = Table<7, 19, 7>;

struct Tables {
    LiteralTable literals;
    DistanceTable distances;
    CodeTable codes;
};

const Tables& fixedTables() {
    static const Tables* tables = [] {
        auto* t = new Tables;
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        t->literals.build(lengths, 288, literalPayload, Incomplete::Refused);
        std::fill(lengths, lengths + 32, 5);
        t->distances.build(lengths, 32, distancePayload, Incomplete::Refused);
        return t;
    }();
    return *tables;
}

// Reads a dynamic block's code lengths (the three header bits already read) and builds its tables; false
// where zlib would refuse them.
bool readDynamicHeader(BitInput& in, Tables& t) {
    in.refill();
    const unsigned nlen = in.take(5) + 257;
    const unsigned ndist = in.take(5) + 1;
    const unsigned ncode = in.take(4) + 4;
    if (nlen > 286 || ndist > 30)
        return false;
    std::uint8_t codeLengths[19] = {};
    for (unsigned i = 0; i < ncode; ++i) {
        if (i == 10)
            in.refill();
        codeLengths[kCodeOrder[i]] = static_cast<std::uint8_t>(in.take(3));
    }
    if (!t.codes.build(codeLengths, 19, plainPayload, Incomplete::Refused))
        return false;
    std::uint8_t lengths[286 + 30];
    const unsigned total = nlen + ndist;
    for (unsigned i = 0; i < total;) {
        in.refill();
        const std::uint32_t e = t.codes.lookup(in.bits());
        in.drop(e & 31);
        const unsigned symbol = e >> 16;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        unsigned repeat;
        std::uint8_t value = 0;
        if (symbol == 16) {
            if (i == 0)
                return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (repeat > total - i)
            return false;
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    if (lengths[256] == 0)
        return false;
    return t.literals.build(lengths, nlen, literalPayload, Incomplete::SingleCode) &&
           t.distances.build(lengths + nlen, ndist, distancePayload, Incomplete::SingleOrEmpty);
}

template <class T> inline void copyMatch(T* out, std::size_t distance, unsigned length) {
    const T* from = out - distance;
    auto* o = reinterpret_cast<unsigned char*>(out);
    const auto* f = reinterpret_cast<const unsigned char*>(from);
    unsigned char* const end = o + length * sizeof(T);
    // Whole words, reading only what is already written (the distance is at least a word); the last may
    // write past the match, into the room the buffers keep free.
    if (distance * sizeof(T) >= 16) {
        do {
            std::memcpy(o, f, 16);
            o += 16;
            f += 16;
        } while (o < end);
    } else if (distance * sizeof(T) >= 8) {
        do {
            std::memcpy(o, f, 8);
            o += 8;
            f += 8;
        } while (o < end);
    } else if (distance == 1) {
        std::fill(out, out + length, *from);
    } else {
        for (unsigned i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

enum class BlockEnd { Done, Full };

// One block's codes up to its end-of-block code, into out (advanced), back-references reaching back at
// most to begin; Full when out reached limit first.
template <class T>
BlockEnd decodeCodes(BitInput& in, const LiteralTable& literals, const DistanceTable& distances, T*& outRef,
                     const T* begin, const T* limit) {
    T* out = outRef;
    BitInput::Cursor c = in.cursor();
    for (;;) {
        if (out >= limit) {
            in.restore(c);
            outRef = out;
            return BlockEnd::Full;
        }
        c.refill(in);
        std::uint32_t e = literals.lookup(c.bits);
        if (kindOf(e) == kLiteral) {
            c.drop(e & 31);
            *out++ = static_cast<T>(e >> 16);
            // Two more literals fit in the bits left (56 - 3 * 15 >= 0) without a refill.
            e = literals.lookup(c.bits);
            if (kindOf(e) != kLiteral)
                continue;
            c.drop(e & 31);
            *out++ = static_cast<T>(e >> 16);
            e = literals.lookup(c.bits);
            if (kindOf(e) != kLiteral)
                continue;
            c.drop(e & 31);
            *out++ = static_cast<T>(e >> 16);
            continue;
        }
        if (kindOf(e) == kLength) {
            c.drop(e & 31);
            const unsigned length = (e >> 16) + c.take(e >> 8 & 0xFF);
            const std::uint32_t d = distances.lookup(c.bits);
            if (kindOf(d) != kLiteral)
                throw DeflateError{};
            c.drop(d & 31);
            const std::size_t distance = (d >> 16) + c.take(d >> 8 & 0xFF);
            if (distance > static_cast<std::size_t>(out - begin))
                throw DeflateError{};
            copyMatch(out, distance, length);
            out += length;
            continue;
        }
        if (kindOf(e) == kEnd) {
            c.drop(e & 31);
            in.restore(c);
            outRef = out;
            return BlockEnd::Done;
        }
        throw DeflateError{};
    }
}

// --- Chunks ----------------------------------------------------------------------------------------------

// A chunk's output buffer: 16-bit symbols from its start while back-references may still reach into the
// unknown window, then bytes once the last 32 KiB hold no marker.
struct Buffer {
    explicit Buffer(std::size_t bytes) : size(bytes), data(new std::uint64_t[bytes / 8 + 1]) {
        auto* wide = reinterpret_cast<std::uint16_t*>(data.get());
        for (std::size_t i = 0; i < kWindow; ++i)
            wide[i] = static_cast<std::uint16_t>(kMarker + i);
    }
    std::uint16_t* wide() const { return reinterpret_cast<std::uint16_t*>(data.get()); }
    std::uint8_t* bytes() const { return reinterpret_cast<std::uint8_t*>(data.get()); }
    std::size_t size;
    std::unique_ptr<std::uint64_t[]> data;
};

struct Chunk {
    std::uint64_t begin = 0; // the bit range this chunk looks for its first block in
    std::uint64_t end = 0;   // it decodes up to the first block boundary at or past this
    bool done = false;

    bool found = false;
    bool stored = false; // start is the byte where a stored block's lengths begin; else a bit
    std::uint64_t start = 0;
    std::uint64_t stop = 0; // the boundary its output reaches
    bool final = false;     // stop is the end of the last block
    std::unique_ptr<Buffer> buffer;
    std::size_t wideEnd = kWindow; // symbols in wide(), the window's markers included
    bool narrow = false;
    std::size_t narrowAt = 0;    // byte offset of the byte part in the buffer
    std::size_t narrowBegin = 0; // its first byte of output (after the copied window)
    std::size_t narrowEnd = 0;
    std::uint32_t narrowCrc = 0;

    // Set by the consumer once the chunk's place in the stream is known.
    enum class Plan { Open, Use, Skip, Own } plan = Plan::Open;
    std::vector<std::uint8_t> window; // a Use chunk's 32 KiB before it, for its markers
    bool resolved = false;            // a Use chunk's symbols are bytes now, in place
    std::uint32_t wideCrc = 0;

    std::size_t wideCount() const { return wideEnd - kWindow; }
    std::size_t narrowCount() const { return narrow ? narrowEnd - narrowBegin : 0; }
    // Where a resolved chunk's symbols are as bytes: over the symbols themselves, after the markers.
    const std::uint8_t* resolvedBytes() const { return buffer->bytes() + kWindow * sizeof(std::uint16_t); }
    const std::uint8_t* narrowBytes() const { return buffer->bytes() + narrowAt + narrowBegin; }
};

// Symbols to bytes, markers read from window (32 KiB, its last byte just before the symbols). One table
// for both kinds of symbol keeps the loop free of branches.
void resolveSymbols(const std::uint16_t* symbols, std::size_t n, const std::uint8_t* window,
                    std::uint8_t* out) {
    thread_local std::vector<std::uint8_t> table(65536);
    for (unsigned i = 0; i < 256; ++i)
        table[i] = static_cast<std::uint8_t>(i);
    std::memcpy(table.data() + kMarker, window, kWindow);
    const std::uint8_t* t = table.data();
    std::size_t i = 0;
    // Eight at a time, read before written: in place, the eight bytes overlap only symbols already read.
    for (; i + 8 <= n; i += 8) {
        std::uint16_t v[8];
        std::memcpy(v, symbols + i, sizeof v);
        std::uint64_t word = 0;
        for (unsigned k = 0; k < 8; ++k)
            word |= std::uint64_t{t[v[k]]} << (8 * k);
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i)
        out[i] = t[symbols[i]];
}

class ChunkDecoder {
  public:
    ChunkDecoder(const DataRange& range, const std::atomic<bool>& stopping)
        : file_(range.file), start_(range.start), size_(range.end - range.start), totalBits_(size_ * 8),
          stopping_(stopping), in_(range.file, range.start, size_), probe_(nullptr, 0, size_),
          tables_(std::make_unique<Tables>()) {}

    // Decodes the first chunk, whose start and (empty) window are known.
    void decodeFirst(Chunk& chunk) {
        chunk.found = true;
        chunk.start = 0;
        run(chunk, 0, false, true);
    }

    // Finds a block start in the chunk's range by trial and decodes from it.
    void decodeFound(Chunk& chunk) {
        int trials = 0;
        for (std::uint64_t bit = chunk.begin; bit < chunk.end; ++bit) {
            if (stopping_.load(std::memory_order_relaxed))
                return;
            const std::uint64_t byte = bit / 8;
            if (byte + 8 > scanPos_ + scanSize_ || byte <= scanPos_)
                loadScan(byte - 1); // from the byte before: a stored block's header ends in it
            const std::uint8_t* at = scan_.data() + (byte - scanPos_);
            std::uint64_t word;
            std::memcpy(&word, at, 8);
            if (bit % 8 == 0 && byte > 0 && at[-1] >> 5 == 0 && (at[0] ^ at[2]) == 0xFF &&
                (at[1] ^ at[3]) == 0xFF) {
                const Trial trial = run(chunk, byte, true, false);
                if (trial != Trial::Refused || ++trials > kMaxTrials)
                    return;
            }
            word >>= bit % 8;
            if ((word & 7) != 4 || (word >> 3 & 31) > 29 || (word >> 8 & 31) > 29)
                continue;
            if (!codeLengthsComplete(bit, word))
                continue;
            probe_.memory(scan_.data(), scanSize_, scanPos_);
            bool header = false;
            try {
                probe_.seek(bit + 3);
                header = readDynamicHeader(probe_, *tables_);
            } catch (const DeflateError&) {
            }
            if (!header)
                continue;
            const Trial trial = run(chunk, bit, false, false);
            if (trial != Trial::Refused || ++trials > kMaxTrials)
                return;
        }
    }

  private:
    // Whether the code length code of a dynamic header at bit is complete (zlib refuses any other).
    bool codeLengthsComplete(std::uint64_t bit, std::uint64_t word) const {
        const unsigned ncode = static_cast<unsigned>(word >> 13 & 15) + 4;
        const std::uint64_t from = bit + 17;
        std::uint64_t lengths;
        std::memcpy(&lengths, scan_.data() + (from / 8 - scanPos_), 8);
        lengths >>= from % 8;
        unsigned sum = 0;
        for (unsigned i = 0; i < ncode; ++i) {
            const unsigned l = static_cast<unsigned>(lengths >> (3 * i) & 7);
            if (l)
                sum += 128u >> l;
        }
        return sum == 128;
    }

    void loadScan(std::uint64_t byte) {
        scan_.assign(kPiece + 4096 + 16, 0);
        scanPos_ = byte;
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece + 4096, size_ - std::min(size_, byte)));
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = file_->read(scan_.data() + got, want - got, start_ + byte + got);
            if (n <= 0)
                break; // zeros in its place: no candidates there, the serial decoder reports the failure
            got += static_cast<std::size_t>(n);
        }
        scanSize_ = kPiece + 4096;
    }

    // Decodes from a start up to the first boundary at or past the chunk's end. Until the first block (two
    // for a stored start) and the header after it have decoded, any failure refuses the start; after
    // that the chunk keeps what it decoded up to its last boundary, for the serial decoder to go on from.
    enum class Trial { Accepted, Refused, GiveUp };
    Trial run(Chunk& chunk, std::uint64_t start, bool stored, bool known) {
        Buffer& buffer = *chunk.buffer;
        std::uint16_t* const wideBegin = buffer.wide();
        std::uint16_t* wide = wideBegin + kWindow;
        std::uint16_t* const wideLimit = wideBegin + (buffer.size - kSlack * 2) / 2;
        std::uint8_t* narrowBase = nullptr;
        std::uint8_t* narrow = nullptr;
        std::uint8_t* narrowLimit = nullptr;
        bool isNarrow = false;
        std::size_t narrowAt = 0;
        if (known) {
            // Bytes from the start, after the window's markers (which the buffer keeps for later chunks).
            isNarrow = true;
            narrowAt = kWindow * sizeof(std::uint16_t);
            narrowBase = narrow = buffer.bytes() + narrowAt;
            narrowLimit = buffer.bytes() + buffer.size - kSlack;
        }
        std::size_t scanned = kWindow;
        std::size_t lastMarker = kWindow - 1;

        // What the chunk keeps: its output up to the last boundary passed.
        std::uint64_t boundary = stored ? 0 : start;
        std::size_t keptWide = kWindow;
        std::size_t keptNarrow = 0;
        bool keptIsNarrow = isNarrow;
        bool final = false;
        bool accepted = known;
        int blocks = 0;
        // Blocks a start must decode, and the header after them: a stored block's lengths alone match by
        // chance every 64 KiB or so of data, so one more block is asked of it.
        const int needed = stored ? 2 : 1;

        const auto keep = [&](bool isFinal) {
            chunk.found = true;
            chunk.stored = stored;
            chunk.start = start;
            chunk.stop = boundary;
            chunk.final = isFinal;
            chunk.wideEnd = keptWide;
            chunk.narrow = keptIsNarrow;
            chunk.narrowAt = narrowAt;
            chunk.narrowBegin = known ? 0 : kWindow;
            chunk.narrowEnd = keptNarrow;
            return Trial::Accepted;
        };
        // Out of room: the chunk keeps what it has; a first block larger than the buffer is left to the
        // serial decoder rather than looked past.
        const auto full = [&] { return accepted || blocks > 0 ? keep(false) : Trial::GiveUp; };

        try {
            if (stored)
                in_.seek(start * 8);
            else
                in_.seek(start);
            for (;;) {
                if (blocks > 0) {
                    const std::uint64_t pos = in_.position();
                    if (pos > totalBits_)
                        throw DeflateError{};
                    boundary = pos;
                    keptWide = static_cast<std::size_t>(wide - wideBegin);
                    keptIsNarrow = isNarrow;
                    keptNarrow = isNarrow ? static_cast<std::size_t>(narrow - narrowBase) : 0;
                    if (final)
                        return keep(true);
                    if ((pos >= chunk.end && blocks >= needed) || stopping_.load(std::memory_order_relaxed))
                        return keep(false);
                }
                unsigned type;
                if (blocks == 0 && stored) {
                    type = 0;
                } else {
                    in_.refill();
                    final = in_.take(1) != 0;
                    type = in_.take(2);
                    if (blocks == needed)
                        accepted = true; // a header follows the first block: the next checks decide
                }
                const Tables* tables = &fixedTables();
                if (type == 0) {
                    if (!(blocks == 0 && stored))
                        in_.alignToByte();
                    in_.refill();
                    const unsigned length = in_.take(16);
                    if ((length ^ in_.take(16)) != 0xFFFF)
                        throw DeflateError{};
                    if (isNarrow) {
                        if (narrow + length > narrowLimit)
                            return full();
                        in_.copy(narrow, length);
                        narrow += length;
                    } else {
                        if (wide + length > wideLimit)
                            return full();
                        in_.copy(wide, length);
                        wide += length;
                    }
                } else {
                    if (type == 2) {
                        if (!readDynamicHeader(in_, *tables_))
                            throw DeflateError{};
                        if (blocks == needed)
                            accepted = true;
                        tables = tables_.get();
                    } else if (type != 1) {
                        throw DeflateError{};
                    }
                    const BlockEnd end = isNarrow ? decodeCodes(in_, tables->literals, tables->distances,
                                                                narrow, narrowBase, narrowLimit)
                                                  : decodeCodes(in_, tables->literals, tables->distances,
                                                                wide, wideBegin, wideLimit);
                    if (end == BlockEnd::Full)
                        return full();
                }
                ++blocks;
                if (!isNarrow) {
                    // Markers only come from back-references: once the last 32 KiB hold none, none can
                    // appear again, and the rest is decoded as bytes after a copy of those 32 KiB.
                    const auto n = static_cast<std::size_t>(wide - wideBegin);
                    const std::size_t low = std::max(scanned, n - kWindow);
                    for (std::size_t i = n; i-- > low;)
                        if (wideBegin[i] >= 256) {
                            lastMarker = std::max(lastMarker, i);
                            break;
                        }
                    scanned = n;
                    if (n - (lastMarker + 1) >= kWindow) {
                        narrowAt = (n * 2 + 15) / 16 * 16;
                        narrowBase = buffer.bytes() + narrowAt;
                        narrowLimit = buffer.bytes() + buffer.size - kSlack;
                        if (narrowBase + kWindow + kSlack < narrowLimit) {
                            for (std::size_t i = 0; i < kWindow; ++i)
                                narrowBase[i] = static_cast<std::uint8_t>(wideBegin[n - kWindow + i]);
                            narrow = narrowBase + kWindow;
                            isNarrow = true;
                        }
                    }
                }
            }
        } catch (const DeflateError&) {
            // Refused as a start, or the chunk ends at the last good boundary for the serial decoder.
            return accepted ? keep(false) : Trial::Refused;
        }
    }

    const ArchiveFile* file_;
    std::uint64_t start_;
    std::uint64_t size_;
    std::uint64_t totalBits_;
    const std::atomic<bool>& stopping_;
    BitInput in_;
    BitInput probe_;
    std::unique_ptr<Tables> tables_;
    std::vector<std::uint8_t> scan_;
    std::uint64_t scanPos_ = 0;
    std::size_t scanSize_ = 0;
};

} // namespace

// --- The whole -------------------------------------------------------------------------------------------

class ParallelInflate::Impl {
  public:
    Impl(const DataRange& range, const ParallelInflateOptions& options)
        : range_(range), size_(range.end >= range.start ? range.end - range.start : 0), totalBits_(size_ * 8),
          fixedChunk_(options.chunkBytes), beforeBuffer_(options.beforeBuffer) {
        const unsigned threads = std::clamp(options.threads, 1u, 64u);
        inFlight_ = threads + 2;
        bufferBytes_ = std::clamp<std::size_t>(options.memoryBudget / inFlight_, 8 * kWindow + 4 * kSlack,
                                               std::size_t{64} << 20) /
                       16 * 16;
        window_.assign(kWindow, 0);
        chainWindow_.assign(kWindow, 0);
        resolved_.resize(kPiece * 4);
        serialOut_.resize(kPiece);
        serialIn_.resize(kPiece);
        if (range.cipher || range.end < range.start || !range.file) {
            failed_ = true;
            return;
        }
        if (threads < options.serialBelow) {
            buffers_ = std::make_unique<DataBuffers>();
            whole_ = std::make_unique<InflateData>(range, *buffers_);
            ++counts.serial;
            return;
        }
        fixedTables();
        try {
            for (unsigned i = 0; i < threads; ++i)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those there are do the work; with none, zlib does it all.
            if (workers_.empty())
                nextMark_ = totalBits_;
        }
    }

    ~Impl() {
        stopWorkers();
        for (std::thread& t : workers_)
            t.join();
        if (zInit_)
            inflateEnd(&z_);
    }

    Read next(const char*& block, std::size_t& size, std::string& failure);

    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    Counts counts;

  private:
    void stopWorkers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
    }
    void work();
    std::uint64_t chunkBits();
    bool matches(const Chunk& chunk, std::uint64_t position);
    bool markersResolvable(const Chunk& chunk, std::uint64_t before) const;
    void planAhead();
    void releaseFront();
    void appendWindow(std::vector<std::uint8_t>& window, const std::uint8_t* data, std::size_t n);
    void emitted(const std::uint8_t* data, std::size_t n) {
        crc = crc32Update(crc, data, n);
        produced += n;
    }
    // Hands out bytes a worker decoded and checksummed whole: false when there are none.
    bool handOut(const std::uint8_t* data, std::size_t n, std::uint32_t crcOfData, const char*& block,
                 std::size_t& size) {
        if (n == 0)
            return false;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, crcOfData, static_cast<z_off_t>(n)));
        produced += n;
        appendWindow(window_, data, n);
        block = reinterpret_cast<const char*>(data);
        size = n;
        return true;
    }
    bool startSerial(std::uint64_t target);
    Read serialStep(const char*& block, std::size_t& size);
    void resync() {
        chainPos_ = position_;
        chainProduced_ = produced;
        chainWindow_ = window_;
        chainLive_ = !ended_;
    }

    DataRange range_;
    std::uint64_t size_;
    std::uint64_t totalBits_;
    std::uint64_t fixedChunk_;
    void (*beforeBuffer_)();
    unsigned inFlight_ = 1;
    std::size_t bufferBytes_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::atomic<bool> stopping_{false};
    std::deque<std::unique_ptr<Chunk>> chunks_;
    std::deque<Chunk*> toResolve_;
    std::vector<std::unique_ptr<Buffer>> spare_;
    std::uint64_t nextMark_ = 0;
    std::uint64_t doneIn_ = 0; // compressed bits and output bytes of finished chunks, for the chunk size
    std::uint64_t doneOut_ = 0;
    std::vector<std::thread> workers_;

    // The chain runs ahead of what is handed out: through chunks that start where the one before
    // stopped, it knows each one's window, so that workers resolve their markers in parallel.
    bool chainLive_ = true;
    std::size_t planned_ = 0; // chunks at the front of chunks_ with a plan
    std::uint64_t chainPos_ = 0;
    std::uint64_t chainProduced_ = 0;
    std::vector<std::uint8_t> chainWindow_;
    std::vector<std::uint8_t> tail_ = std::vector<std::uint8_t>(kWindow);

    // What is handed out.
    std::uint64_t position_ = 0;       // the true bit position decoded up to
    std::vector<std::uint8_t> window_; // the last 32 KiB handed out, right-aligned
    bool ended_ = false;
    bool failed_ = false;
    Chunk* emitting_ = nullptr;
    int phase_ = 0;
    std::size_t wideAt_ = 0;
    std::vector<std::uint8_t> resolved_;

    z_stream z_{};
    bool zInit_ = false;
    bool serial_ = false;
    std::uint64_t serialTarget_ = 0;
    std::uint64_t feedStart_ = 0;
    std::uint64_t feedAt_ = 0;
    std::vector<std::uint8_t> serialIn_;
    std::vector<std::uint8_t> serialOut_;

    // On too few threads the serial decoder does it all.
    std::unique_ptr<DataBuffers> buffers_;
    std::unique_ptr<InflateData> whole_;
};

std::uint64_t ParallelInflate::Impl::chunkBits() {
    if (fixedChunk_ > 0)
        return fixedChunk_ * 8;
    // Aim at a quarter of a buffer of output (symbols take two bytes until the markers are gone), from the
    // ratio seen so far (text-like until something is known).
    const double ratio =
        doneIn_ > 0 ? std::max(1.0, static_cast<double>(doneOut_) * 8 / static_cast<double>(doneIn_)) : 8.0;
    const double bytes = static_cast<double>(bufferBytes_) / 4 / ratio;
    return static_cast<std::uint64_t>(std::clamp(bytes, 32.0 * 1024, static_cast<double>(bufferBytes_))) * 8;
}

void ParallelInflate::Impl::work() {
    // Made at the first chunk, inside its guard: memory that cannot be had fails that chunk, not the thread.
    std::optional<ChunkDecoder> decoder;
    for (;;) {
        Chunk* chunk = nullptr;
        Chunk* resolve = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] {
                return stopping_ || !toResolve_.empty() ||
                       (nextMark_ < totalBits_ && chunks_.size() < inFlight_);
            });
            if (stopping_)
                return;
            if (!toResolve_.empty()) {
                resolve = toResolve_.front();
                toResolve_.pop_front();
            } else {
                try {
                    auto made = std::make_unique<Chunk>();
                    made->begin = nextMark_;
                    made->end = std::min(totalBits_, nextMark_ + chunkBits());
                    if (!spare_.empty()) {
                        made->buffer = std::move(spare_.back());
                        spare_.pop_back();
                    }
                    chunk = made.get();
                    chunks_.push_back(std::move(made));
                    nextMark_ = chunk->end;
                } catch (const std::bad_alloc&) {
                    // No memory for another chunk: the consumer decodes what no chunk covers serially.
                    nextMark_ = totalBits_;
                    lock.unlock();
                    done_.notify_all();
                    continue;
                }
            }
        }
        if (resolve) {
            // In place: byte i lands on symbol i / 2, which is read already.
            auto* out = const_cast<std::uint8_t*>(resolve->resolvedBytes());
            resolveSymbols(resolve->buffer->wide() + kWindow, resolve->wideCount(), resolve->window.data(),
                           out);
            resolve->wideCrc = crc32Update(0, out, resolve->wideCount());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                resolve->resolved = true;
            }
            done_.notify_all();
            continue;
        }
        try {
            if (!chunk->buffer) {
                if (beforeBuffer_)
                    beforeBuffer_();
                chunk->buffer = std::make_unique<Buffer>(bufferBytes_);
            }
            if (!decoder)
                decoder.emplace(range_, stopping_);
            if (chunk->begin == 0)
                decoder->decodeFirst(*chunk);
            else
                decoder->decodeFound(*chunk);
            if (chunk->found && chunk->narrow)
                chunk->narrowCrc = crc32Update(0, chunk->narrowBytes(), chunk->narrowCount());
        } catch (...) {
            chunk->found = false; // decoded serially instead
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunk->done = true;
            const std::uint64_t from = chunk->stored ? chunk->start * 8 : chunk->start;
            const std::size_t out = chunk->wideCount() + chunk->narrowCount();
            if (chunk->found && chunk->stop > from && out >= 65536) {
                doneIn_ += chunk->stop - from;
                doneOut_ += out;
            }
            // Planned here, not only when the consumer comes back from writing the chunk before: its
            // markers are then resolved by the workers while it writes.
            planAhead();
        }
        done_.notify_all();
    }
}

bool ParallelInflate::Impl::matches(const Chunk& chunk, std::uint64_t position) {
    if (!chunk.found)
        return false;
    if (!chunk.stored)
        return chunk.start == position;
    // A stored block's header sits before its byte-aligned lengths: it must be at the true position,
    // not the last block, and align to where the chunk began.
    std::uint8_t bytes[2] = {};
    const std::uint64_t at = position / 8;
    if (at >= size_ ||
        range_.file->read(bytes, std::min<std::uint64_t>(2, size_ - at), range_.start + at) <= 0)
        return false;
    const unsigned header = ((bytes[0] | bytes[1] << 8) >> (position % 8)) & 7;
    return header == 0 && (position + 3 + 7) / 8 == chunk.start;
}

bool ParallelInflate::Impl::markersResolvable(const Chunk& chunk, std::uint64_t before) const {
    if (before >= kWindow)
        return true;
    // Early in the stream the window is shorter: a marker before it reaches before the stream's start.
    const auto lowest = static_cast<std::uint16_t>(kMarker + (kWindow - before));
    const std::uint16_t* wide = chunk.buffer->wide();
    for (std::size_t i = kWindow; i < chunk.wideEnd; ++i)
        if (wide[i] >= 256 && wide[i] < lowest)
            return false;
    return true;
}

void ParallelInflate::Impl::appendWindow(std::vector<std::uint8_t>& window, const std::uint8_t* data,
                                         std::size_t n) {
    if (n >= kWindow) {
        std::memcpy(window.data(), data + n - kWindow, kWindow);
        return;
    }
    std::memmove(window.data(), window.data() + n, kWindow - n);
    std::memcpy(window.data() + kWindow - n, data, n);
}

// Under the lock: gives the finished chunks after the planned ones their plan, as long as each starts
// where the one before stopped.
void ParallelInflate::Impl::planAhead() {
    while (chainLive_ && planned_ < chunks_.size()) {
        Chunk& c = *chunks_[planned_];
        if (!c.done)
            return;
        ++planned_;
        if (chainPos_ >= c.end) {
            c.plan = Chunk::Plan::Skip;
            continue;
        }
        if (!matches(c, chainPos_) || !markersResolvable(c, chainProduced_) || (!c.final && c.stop < c.end)) {
            c.plan = Chunk::Plan::Own; // the consumer takes it from here, and the chain waits for it
            chainLive_ = false;
            return;
        }
        c.plan = Chunk::Plan::Use;
        c.window = chainWindow_;
        const std::size_t wide = c.wideCount();
        if (wide > 0) {
            const std::size_t tail = std::min(wide, kWindow);
            resolveSymbols(c.buffer->wide() + c.wideEnd - tail, tail, chainWindow_.data(), tail_.data());
            appendWindow(chainWindow_, tail_.data(), tail);
            toResolve_.push_back(&c);
            work_.notify_one();
        } else {
            c.resolved = true;
        }
        if (c.narrowCount() > 0)
            appendWindow(chainWindow_, c.narrowBytes(), c.narrowCount());
        chainPos_ = c.stop;
        chainProduced_ += wide + c.narrowCount();
        if (c.final)
            chainLive_ = false;
    }
}

void ParallelInflate::Impl::releaseFront() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Chunk> chunk = std::move(chunks_.front());
        chunks_.pop_front();
        if (planned_ > 0)
            --planned_;
        if (chunk->buffer)
            spare_.push_back(std::move(chunk->buffer));
    }
    work_.notify_all();
}

bool ParallelInflate::Impl::startSerial(std::uint64_t target) {
    if (!zInit_) {
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK)
            return false;
        zInit_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
        return false;
    }
    const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(produced, kWindow));
    if (have > 0 &&
        inflateSetDictionary(&z_, window_.data() + kWindow - have, static_cast<uInt>(have)) != Z_OK)
        return false;
    feedStart_ = position_ / 8;
    if (position_ % 8 != 0) {
        std::uint8_t byte = 0;
        if (feedStart_ >= size_ || range_.file->read(&byte, 1, range_.start + feedStart_) != 1)
            return false;
        const int bits = 8 - static_cast<int>(position_ % 8);
        if (inflatePrime(&z_, bits, byte >> (position_ % 8)) != Z_OK)
            return false;
        ++feedStart_;
    }
    feedAt_ = feedStart_;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    serialTarget_ = target;
    serial_ = true;
    ++counts.serial;
    return true;
}

EntryData::Read ParallelInflate::Impl::serialStep(const char*& block, std::size_t& size) {
    z_.next_out = serialOut_.data();
    z_.avail_out = static_cast<uInt>(serialOut_.size());
    while (z_.avail_out > 0) {
        if (z_.avail_in == 0 && feedAt_ < size_) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(serialIn_.size(), size_ - feedAt_));
            const ssize_t n = range_.file->read(serialIn_.data(), want, range_.start + feedAt_);
            if (n <= 0)
                return Read::Failed;
            feedAt_ += static_cast<std::uint64_t>(n);
            z_.next_in = serialIn_.data();
            z_.avail_in = static_cast<uInt>(n);
        }
        const uInt inBefore = z_.avail_in;
        const uInt outBefore = z_.avail_out;
        const int r = inflate(&z_, Z_BLOCK);
        if (r == Z_STREAM_END) {
            ended_ = true;
            serial_ = false;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            return Read::Failed;
        if ((z_.data_type & 128) && !(z_.data_type & 64)) {
            const std::uint64_t pos =
                (feedStart_ + z_.total_in) * 8 - static_cast<unsigned>(z_.data_type & 63);
            if (pos >= serialTarget_) {
                position_ = pos;
                serial_ = false;
                break;
            }
        }
        if (z_.avail_in == inBefore && z_.avail_out == outBefore && (z_.avail_in > 0 || feedAt_ >= size_))
            return Read::Failed; // the data ends before the stream does, or is not deflate
    }
    const std::size_t n = serialOut_.size() - z_.avail_out;
    if (n > 0) {
        emitted(serialOut_.data(), n);
        appendWindow(window_, serialOut_.data(), n);
    }
    block = reinterpret_cast<const char*>(serialOut_.data());
    size = n;
    return n > 0 ? Read::Block : Read::End;
}

EntryData::Read ParallelInflate::Impl::next(const char*& block, std::size_t& size, std::string& failure) {
    const auto fail = [&] {
        stopWorkers();
        failed_ = true;
        failure = reason::kDamagedData;
        return Read::Failed;
    };
    if (whole_ && !failed_) {
        const Read r = whole_->next(block, size);
        if (r == Read::Failed)
            return fail();
        if (r == Read::Block)
            emitted(reinterpret_cast<const std::uint8_t*>(block), size);
        return r;
    }
    for (;;) {
        if (failed_)
            return fail();
        if (emitting_) {
            Chunk& c = *emitting_;
            if (c.plan == Chunk::Plan::Use) {
                // Resolved by a worker: the bytes as they stand.
                if (phase_ == 0) {
                    phase_ = 1;
                    if (handOut(c.resolvedBytes(), c.wideCount(), c.wideCrc, block, size))
                        return Read::Block;
                }
                if (phase_ == 1) {
                    phase_ = 2;
                    if (handOut(c.narrowBytes(), c.narrowCount(), c.narrowCrc, block, size))
                        return Read::Block;
                }
                emitting_ = nullptr;
                position_ = c.stop;
                ended_ = c.final;
                releaseFront();
                continue;
            }
            // The consumer's own: resolved here, piece by piece, then the rest of its range serially.
            const std::uint16_t* wide = c.buffer->wide();
            if (wideAt_ < c.wideEnd) {
                const std::size_t n = std::min(resolved_.size(), c.wideEnd - wideAt_);
                resolveSymbols(wide + wideAt_, n, window_.data(), resolved_.data());
                wideAt_ += n;
                if (wideAt_ == c.wideEnd) {
                    // The markers all refer to the window before the chunk: it moves on only now.
                    const std::size_t tail = std::min(c.wideCount(), kWindow);
                    resolveSymbols(wide + c.wideEnd - tail, tail, window_.data(), tail_.data());
                    appendWindow(window_, tail_.data(), tail);
                }
                emitted(resolved_.data(), n);
                block = reinterpret_cast<const char*>(resolved_.data());
                size = n;
                return Read::Block;
            }
            if (phase_ == 0) {
                phase_ = 1;
                if (handOut(c.narrowBytes(), c.narrowCount(), c.narrowCrc, block, size))
                    return Read::Block;
            }
            emitting_ = nullptr;
            position_ = c.stop;
            ended_ = c.final;
            const std::uint64_t end = c.end;
            releaseFront();
            if (!ended_ && position_ < end) {
                if (!startSerial(end))
                    return fail();
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                resync();
            }
            continue;
        }
        if (serial_) {
            const Read r = serialStep(block, size);
            if (r == Read::Failed)
                return fail();
            if (!serial_) {
                std::lock_guard<std::mutex> lock(mutex_);
                resync();
            }
            if (r == Read::Block)
                return r;
            continue;
        }
        if (ended_) {
            stopWorkers();
            return Read::End;
        }
        Chunk* chunk = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (chunks_.empty() && nextMark_ >= totalBits_) {
                lock.unlock();
                // Nothing left to look at and the stream has not ended: zlib says how it fails.
                if (!startSerial(UINT64_MAX))
                    return fail();
                continue;
            }
            for (;;) {
                planAhead();
                if (!chunks_.empty()) {
                    Chunk& front = *chunks_.front();
                    if (front.done && front.plan == Chunk::Plan::Open && !chainLive_) {
                        // After the consumer's own chunk the chain waits; once it is done, this is the
                        // consumer's too.
                        front.plan = Chunk::Plan::Own;
                        planned_ = std::max<std::size_t>(planned_, 1);
                    }
                    if (front.plan != Chunk::Plan::Open && (front.plan != Chunk::Plan::Use || front.resolved))
                        break;
                }
                done_.wait(lock);
            }
            chunk = chunks_.front().get();
        }
        if (chunk->plan == Chunk::Plan::Skip || position_ >= chunk->end) {
            const bool own = chunk->plan != Chunk::Plan::Skip;
            releaseFront();
            if (own) {
                std::lock_guard<std::mutex> lock(mutex_);
                resync();
            }
            continue;
        }
        if (chunk->plan == Chunk::Plan::Use) {
            ++counts.used;
            emitting_ = chunk;
            phase_ = 0;
            continue;
        }
        if (matches(*chunk, position_) && markersResolvable(*chunk, produced)) {
            ++counts.used;
            emitting_ = chunk;
            wideAt_ = kWindow;
            phase_ = 0;
            continue;
        }
        const std::uint64_t end = chunk->end;
        releaseFront();
        if (!startSerial(end))
            return fail();
    }
}

ParallelInflate::ParallelInflate(const DataRange& range, const ParallelInflateOptions& options)
    : impl_(std::make_unique<Impl>(range, options)) {}

ParallelInflate::~ParallelInflate() = default;

EntryData::Read ParallelInflate::next(const char*& block, std::size_t& size) {
    return impl_->next(block, size, failure);
}

std::uint32_t ParallelInflate::crc() const {
    return impl_->crc;
}
std::uint64_t ParallelInflate::size() const {
    return impl_->produced;
}
ParallelInflate::Counts ParallelInflate::counts() const {
    return impl_->counts;
}

std::unique_ptr<EntryData> parallelInflateFor(const DataRange& range, std::uint64_t uncompressedSize,
                                              unsigned threads) {
    // The bound depends on the run's cores, which cost a system call to count: not for the many entries
    // below every bound (two calls an entry were a tenth of the preparing threads' system calls on small
    // files).
    if (uncompressedSize < std::min(kParallelInflateFrom, kParallelInflateFromManyThreads))
        return nullptr;
    return parallelDecoderFor<ParallelInflate, ParallelInflateOptions>(
        range, uncompressedSize, threads, parallelInflateFrom(std::min(threads, defaultThreadCount())), 16);
}

} // namespace quillmere
