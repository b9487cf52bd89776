/*
 * Decompresses one entry's bzip2 data block by block. The constructor sets up the decoder; next()
 * refills input_ from the file and decodes into output_ until there is something to return. Input
 * not yet decoded stays in input_ for the following call, which overwrites the block returned
 * before.
 */
#include "bzip2_data.h"

#include "archive_outcome.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

namespace quillmere {

Bzip2Data::Bzip2Data(int fd, const CentralEntry& entry, DataBuffers& buffers)
    : fd_(fd), entry_(entry), position_(entry.dataStart()), input_(buffers.input), output_(buffers.output) {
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
    // bzip2 counts in unsigned int, so a larger buffer is used only up to UINT_MAX.
    const unsigned int room = static_cast<unsigned int>(std::min<std::size_t>(output_.size(), UINT_MAX));
    stream_.next_out = output_.data();
    stream_.avail_out = room;
    // The decoder may take in much input before its first byte comes out; returning then would
    // look like the end.
    while (stream_.avail_out == room) {
        const std::uint64_t left = entry_.dataEnd() - position_;
        if (stream_.avail_in == 0) {
            if (left == 0)
                return fail(); // the data ended before the stream did
            ssize_t n;
            do
                n = pread(fd_, input_.data(),
                          static_cast<std::size_t>(std::min<std::uint64_t>(left, input_.size())),
                          static_cast<off_t>(position_));
            while (n < 0 && errno == EINTR);
            // Zero means the file stops before dataEnd().
            if (n <= 0)
                return fail();
            position_ += static_cast<std::uint64_t>(n);
            stream_.next_in = input_.data();
            stream_.avail_in = static_cast<unsigned int>(n);
        }
        const int r = BZ2_bzDecompress(&stream_);
        if (r == BZ_STREAM_END) {
            // Bytes decoded in this call still go out as a block; the next call reports the end.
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
