#include "lzma_data.h"

#include "decoder_limits.h"
#include "extract/report/archive_outcome.h"

#include <cstring>

namespace quillmere {
namespace {

// The dictionary and the decoder's own tables.
constexpr std::uint64_t kMemoryLimit = kMaxDecoderDictionary + (64u << 20);

} // namespace

LzmaData::LzmaData(const DataRange& range, std::uint16_t method, const CentralEntry& entry,
                   DataBuffers& buffers)
    : input_(range, buffers.input), output_(buffers.output) {
    if (method == 95) {
        ready_ = lzma_stream_decoder(&stream_, kMemoryLimit, 0) == LZMA_OK;
    } else if (method == 14) {
        // Zip's LZMA: version (2), size of the properties (2, always 5), the properties, then the stream.
        // It becomes a .lzma stream: the properties and the uncompressed size (unknown when an end
        // marker closes the stream, general flag bit 1).
        unsigned char head[9];
        if (!input_.read(head, sizeof head) || head[2] != 5 || head[3] != 0) {
            failure = reason::kDamagedData;
            return;
        }
        std::memcpy(header_, head + 4, 5);
        const std::uint64_t size = (entry.flags & 0x0002) != 0 ? ~std::uint64_t{0} : entry.uncompressedSize;
        for (int i = 0; i < 8; ++i)
            header_[5 + i] = static_cast<unsigned char>(size >> (8 * i));
        ready_ = lzma_alone_decoder(&stream_, kMemoryLimit) == LZMA_OK;
        if (ready_) {
            stream_.next_in = header_;
            stream_.avail_in = sizeof header_;
        }
    }
    if (!ready_ && failure.empty())
        failure = reason::kDamagedData;
}

LzmaData::~LzmaData() {
    lzma_end(&stream_);
}

EntryData::Read LzmaData::fail(const char* why) {
    failure = why;
    return Read::Failed;
}

EntryData::Read LzmaData::next(const char*& block, std::size_t& size) {
    if (!ready_)
        return Read::Failed;
    if (ended_)
        return Read::End;
    stream_.next_out = reinterpret_cast<std::uint8_t*>(output_.data());
    stream_.avail_out = output_.size();
    while (stream_.avail_out == output_.size()) {
        lzma_action action = LZMA_RUN;
        if (stream_.avail_in == 0) {
            const ssize_t n = input_.next();
            if (n < 0)
                return fail(reason::kDamagedData);
            if (n == 0) {
                action = LZMA_FINISH;
            } else {
                stream_.next_in = reinterpret_cast<const std::uint8_t*>(input_.data());
                stream_.avail_in = static_cast<std::size_t>(n);
            }
        }
        const lzma_ret r = lzma_code(&stream_, action);
        if (r == LZMA_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR)
            return fail(reason::kNeedsTooMuchMemory); // a dictionary beyond what we allow
        if (r == LZMA_OPTIONS_ERROR)
            return fail(reason::kUnsupportedMethod); // a filter or option liblzma does not read
        if (r != LZMA_OK)
            return fail(reason::kDamagedData);
        if (action == LZMA_FINISH && stream_.avail_out == output_.size())
            return fail(reason::kDamagedData); // the data ended before the stream did
    }
    block = output_.data();
    size = output_.size() - stream_.avail_out;
    return size > 0 ? Read::Block : Read::End;
}

} // namespace quillmere
