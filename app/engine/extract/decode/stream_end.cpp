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

std::optional<StreamEnd> inflateEnd(Feed& feed, std::uint64_t start) {
    Buffers& b = buffers();
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
        return std::nullopt;
    StreamEnd end;
    std::optional<StreamEnd> result;
    for (;;) {
        if (z.avail_in == 0) {
            const ssize_t n = feed.next(b.input.data());
            if (n <= 0)
                break;
            z.next_in = b.input.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = b.output.data();
        z.avail_out = static_cast<uInt>(b.output.size());
        const int r = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = b.output.size() - z.avail_out;
        end.crc = crc32Update(end.crc, b.output.data(), produced);
        end.uncompressed += produced;
        if (r == Z_STREAM_END) {
            end.compressed = feed.fed() - z.avail_in - start;
            result = end;
            break;
        }
        if (r != Z_OK && r != Z_BUF_ERROR)
            break;
        if (r == Z_BUF_ERROR && z.avail_in > 0)
            break;
    }
    inflateEnd(&z);
    return result;
}

std::optional<StreamEnd> bzip2End(Feed& feed, std::uint64_t start) {
    Buffers& b = buffers();
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
        return std::nullopt;
    StreamEnd end;
    std::optional<StreamEnd> result;
    for (;;) {
        if (z.avail_in == 0) {
            const ssize_t n = feed.next(b.input.data());
            if (n <= 0)
                break;
            z.next_in = reinterpret_cast<char*>(b.input.data());
            z.avail_in = static_cast<unsigned>(n);
        }
        z.next_out = reinterpret_cast<char*>(b.output.data());
        z.avail_out = static_cast<unsigned>(b.output.size());
        const int r = BZ2_bzDecompress(&z);
        const std::size_t produced = b.output.size() - z.avail_out;
        end.crc = crc32Update(end.crc, b.output.data(), produced);
        end.uncompressed += produced;
        if (r == BZ_STREAM_END) {
            end.compressed = feed.fed() - z.avail_in - start;
            result = end;
            break;
        }
        if (r != BZ_OK)
            break;
    }
    BZ2_bzDecompressEnd(&z);
    return result;
}

// LZMA (method 14: a 4-byte header and 5 bytes of properties before the stream) and XZ (95).
std::optional<StreamEnd> lzmaEnd(Feed& feed, std::uint64_t start, std::uint16_t method) {
    Buffers& b = buffers();
    lzma_stream z = LZMA_STREAM_INIT;
    constexpr std::uint64_t kMemoryLimit = kMaxDecoderDictionary + (64u << 20);
    unsigned char header[13] = {};
    std::size_t skip = 0; // bytes of the first piece that are zip's LZMA header
    if (method == 14) {
        const ssize_t n = feed.next(b.input.data());
        if (n < 9 || b.input[2] != 5 || b.input[3] != 0 ||
            !decoderMemoryAcceptable(14, b.input.data(), static_cast<std::size_t>(n)))
            return std::nullopt;
        std::memcpy(header, b.input.data() + 4, 5);
        std::memset(header + 5, 0xFF, 8); // size unknown: the end marker closes the stream
        if (lzma_alone_decoder(&z, kMemoryLimit) != LZMA_OK)
            return std::nullopt;
        z.next_in = header;
        z.avail_in = sizeof header;
        skip = static_cast<std::size_t>(n);
    } else if (lzma_stream_decoder(&z, kMemoryLimit, 0) != LZMA_OK) {
        return std::nullopt;
    }
    StreamEnd end;
    std::optional<StreamEnd> result;
    bool headerGiven = method != 14;
    for (;;) {
        if (z.avail_in == 0) {
            if (!headerGiven) {
                headerGiven = true;
                z.next_in = b.input.data() + 9;
                z.avail_in = skip - 9;
            } else {
                const ssize_t n = feed.next(b.input.data());
                if (n <= 0)
                    break;
                z.next_in = b.input.data();
                z.avail_in = static_cast<std::size_t>(n);
            }
            if (z.avail_in == 0)
                continue;
        }
        z.next_out = b.output.data();
        z.avail_out = b.output.size();
        const lzma_ret r = lzma_code(&z, LZMA_RUN);
        const std::size_t produced = b.output.size() - z.avail_out;
        end.crc = crc32Update(end.crc, b.output.data(), produced);
        end.uncompressed += produced;
        if (r == LZMA_STREAM_END) {
            end.compressed = feed.fed() - z.avail_in - start;
            result = end;
            break;
        }
        if (r != LZMA_OK)
            break;
    }
    lzma_end(&z);
    return result;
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
        end = inflateEnd(feed, start);
        break;
    case 12:
        end = bzip2End(feed, start);
        break;
    default:
        end = lzmaEnd(feed, start, method);
        break;
    }
    // What was read beyond a stream's end is not spent: only the stream itself is, so that many small
    // entries cost their own size, not a piece each.
    if (end)
        budget += feed.fed() - start - end->compressed;
    return end;
}

} // namespace quillmere
