#include "stream_end.h"

#include "checksum.h"
#include "decoder_limits.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillmere {
namespace {

constexpr std::size_t kPiece = 64 * 1024;

struct Buffers {
    std::vector<unsigned char> input = std::vector<unsigned char>(kPiece);
    std::vector<unsigned char> output = std::vector<unsigned char>(kPiece);
};

Buffers& buffers() {
    thread_local Buffers held;
    return held;
}

// Feeds the file from start piece by piece; the decoder says how much of the last piece it left.
class Feed {
  public:
    Feed(const ArchiveFile& file, std::uint64_t start, std::uint64_t& budget)
        : file_(file), position_(start), budget_(budget) {}
    // The next piece, or 0 at the end of the file or the budget, -1 on a read error.
    ssize_t next(unsigned char* buffer) {
        const std::uint64_t left = std::min(budget_, file_.size() - std::min(file_.size(), position_));
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, left));
        if (want == 0)
            return 0;
        const ssize_t n = file_.read(buffer, want, position_);
        if (n > 0) {
            position_ += static_cast<std::uint64_t>(n);
            budget_ -= static_cast<std::uint64_t>(n);
        }
        return n;
    }
    std::uint64_t fed() const { return position_; }

  private:
    const ArchiveFile& file_;
    std::uint64_t position_;
    std::uint64_t& budget_;
};

// What one decoding step did.
enum class Step { More, End, Failed };

// Runs f when the scope ends: each library's own clean-up.
template <class F> struct AtExit {
    F f;
    ~AtExit() { f(); }
};
template <class F> AtExit(F) -> AtExit<F>;

// Decodes the stream from the feed until it ends, counting and checksumming what it decodes to, around
// one library's three steps: the input it has left, a new piece of input, one step into the output.
template <class Left, class Give, class Decode>
std::optional<StreamEnd> decodeToEnd(Feed& feed, std::uint64_t start, Left left, Give give, Decode decode) {
    Buffers& b = buffers();
    StreamEnd end;
    for (;;) {
        if (left() == 0) {
            const ssize_t n = feed.next(b.input.data());
            if (n <= 0)
                return std::nullopt;
            give(b.input.data(), static_cast<std::size_t>(n));
        }
        std::size_t produced = 0;
        const Step step = decode(b.output.data(), b.output.size(), produced);
        end.crc = crc32Update(end.crc, b.output.data(), produced);
        end.uncompressed += produced;
        if (step == Step::End) {
            end.compressed = feed.fed() - left() - start;
            return end;
        }
        if (step == Step::Failed)
            return std::nullopt;
    }
}

std::optional<StreamEnd> inflateToEnd(Feed& feed, std::uint64_t start) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    const AtExit end{[&] { inflateEnd(&z); }};
    return decodeToEnd(
        feed, start, [&] { return z.avail_in; },
        [&](unsigned char* data, std::size_t size) {
            z.next_in = data;
            z.avail_in = static_cast<uInt>(size);
        },
        [&](unsigned char* out, std::size_t size, std::size_t& produced) {
            z.next_out = out;
            z.avail_out = static_cast<uInt>(size);
            const int r = inflate(&z, Z_NO_FLUSH);
            produced = size - z.avail_out;
            // Z_BUF_ERROR: nothing could be done, which only means wanting input when all of it was taken.
            return r == Z_STREAM_END                                    ? Step::End
                   : r == Z_OK || (r == Z_BUF_ERROR && z.avail_in == 0) ? Step::More
                                                                        : Step::Failed;
        });
}

std::optional<StreamEnd> bzip2ToEnd(Feed& feed, std::uint64_t start) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
        return std::nullopt;
    const AtExit end{[&] { BZ2_bzDecompressEnd(&z); }};
    return decodeToEnd(
        feed, start, [&] { return z.avail_in; },
        [&](unsigned char* data, std::size_t size) {
            z.next_in = reinterpret_cast<char*>(data);
            z.avail_in = static_cast<unsigned>(size);
        },
        [&](unsigned char* out, std::size_t size, std::size_t& produced) {
            z.next_out = reinterpret_cast<char*>(out);
            z.avail_out = static_cast<unsigned>(size);
            const int r = BZ2_bzDecompress(&z);
            produced = size - z.avail_out;
            return r == BZ_STREAM_END ? Step::End : r == BZ_OK ? Step::More : Step::Failed;
        });
}

// LZMA (method 14: a 4-byte header and 5 bytes of properties before the stream) and XZ (95).
std::optional<StreamEnd> lzmaToEnd(Feed& feed, std::uint64_t start, std::uint16_t method) {
    constexpr std::uint64_t kMemoryLimit = kMaxDecoderDictionary + (64u << 20);
    lzma_stream z = LZMA_STREAM_INIT;
    // For LZMA the decoder reads the .lzma framing: the properties, the size (unknown: the end marker closes
    // the stream), then the stream, which begins in the first piece.
    std::vector<unsigned char> first;
    if (method == 14) {
        Buffers& b = buffers();
        const ssize_t n = feed.next(b.input.data());
        if (n < 9 || b.input[2] != 5 || b.input[3] != 0 ||
            !decoderMemoryAcceptable(14, b.input.data(), static_cast<std::size_t>(n)))
            return std::nullopt;
        first.resize(static_cast<std::size_t>(n) + 4);
        std::memcpy(first.data(), b.input.data() + 4, 5);
        std::memset(first.data() + 5, 0xFF, 8);
        std::memcpy(first.data() + 13, b.input.data() + 9, static_cast<std::size_t>(n) - 9);
    }
    if ((method == 14 ? lzma_alone_decoder(&z, kMemoryLimit) : lzma_stream_decoder(&z, kMemoryLimit, 0)) !=
        LZMA_OK)
        return std::nullopt;
    const AtExit end{[&] { lzma_end(&z); }};
    z.next_in = first.data();
    z.avail_in = first.size();
    return decodeToEnd(
        feed, start, [&] { return z.avail_in; },
        [&](unsigned char* data, std::size_t size) {
            z.next_in = data;
            z.avail_in = size;
        },
        [&](unsigned char* out, std::size_t size, std::size_t& produced) {
            z.next_out = out;
            z.avail_out = size;
            const lzma_ret r = lzma_code(&z, LZMA_RUN);
            produced = size - z.avail_out;
            return r == LZMA_STREAM_END ? Step::End : r == LZMA_OK ? Step::More : Step::Failed;
        });
}

} // namespace

bool streamMarksItsEnd(std::uint16_t method, std::uint16_t flags) {
    return method == 8 || method == 12 || method == 95 || (method == 14 && (flags & 0x0002) != 0);
}

std::optional<StreamEnd> findStreamEnd(const ArchiveFile& file, std::uint16_t method, std::uint16_t flags,
                                       std::uint64_t start, std::uint64_t& budget) {
    if (!streamMarksItsEnd(method, flags) || start >= file.size())
        return std::nullopt;
    Feed feed(file, start, budget);
    std::optional<StreamEnd> end;
    switch (method) {
    case 8:
        end = inflateToEnd(feed, start);
        break;
    case 12:
        end = bzip2ToEnd(feed, start);
        break;
    default:
        end = lzmaToEnd(feed, start, method);
        break;
    }
    // What was read beyond a stream's end is not spent: only the stream itself is, so that many small
    // entries cost their own size, not a piece each.
    if (end)
        budget += feed.fed() - start - end->compressed;
    return end;
}

} // namespace quillmere
