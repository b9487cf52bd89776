#include "bzip2_data.h"

#include "extract/report/archive_outcome.h"

#include <algorithm>
#include <climits>

namespace quillmere {

Bzip2Data::Bzip2Data(const DataRange& range, DataBuffers& buffers)
    : input_(range, buffers.input), output_(buffers.output) {
    ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
    if (!ready_)
        failure = reason::kDamagedData;
}

Bzip2Data::~Bzip2Data() {
    if (ready_)
        BZ2_bzDecompressEnd(&stream_);
}

EntryData::Read Bzip2Data::fail() {
    failure = reason::kDamagedData;
    return Read::Failed;
}

EntryData::Read Bzip2Data::next(const char*& block, std::size_t& size) {
    if (!ready_)
        return Read::Failed;
    if (ended_)
        return Read::End;
    const unsigned int room = static_cast<unsigned int>(std::min<std::size_t>(output_.size(), UINT_MAX));
    stream_.next_out = output_.data();
    stream_.avail_out = room;
    while (stream_.avail_out == room) {
        if (stream_.avail_in == 0) {
            // The data ended before the stream did, or could not be read.
            const ssize_t n = input_.next();
            if (n <= 0)
                return fail();
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<unsigned int>(n);
        }
        const int r = BZ2_bzDecompress(&stream_);
        if (r == BZ_STREAM_END) {
            ended_ = true;
            break;
        }
        if (r != BZ_OK)
            return fail();
    }
    block = output_.data();
    size = room - stream_.avail_out;
    return size > 0 ? Read::Block : Read::End;
}

} // namespace quillmere
