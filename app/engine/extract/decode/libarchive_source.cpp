// The entries left to libarchive (Zstandard, PPMd, and every entry of an archive read from its local
// headers): its reader over the archive's bytes, and the data it decompresses.
#include "libarchive_source.h"

#include "decoder_limits.h"
#include "extract/report/archive_outcome.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace quillmere {
namespace {

std::string dataFailureReason(archive* reader) {
    const char* text = archive_error_string(reader);
    const std::string_view message = text ? text : "";
    if (message.find("Unsupported ZIP compression") != std::string_view::npos ||
        message.find("compression method") != std::string_view::npos)
        return reason::kUnsupportedMethod;
    // libarchive reads no entry the directory calls encrypted; these are entries whose local header alone
    // says so.
    if (message.find("ncorrect passphrase") != std::string_view::npos)
        return reason::kWrongPassword;
    if (message.find("ncrypt") != std::string_view::npos ||
        message.find("assphrase") != std::string_view::npos)
        return reason::kPasswordNeeded;
    return reason::kDamagedData;
}

} // namespace

void ArchiveWindow::reset(std::uint64_t start, std::uint64_t end) {
    start_ = start;
    end_ = end;
}

int ArchiveWindow::open(archive* reader) {
    position_ = 0;
    buffer_.resize(128 * 1024);
    archive_read_set_callback_data(reader, this);
    archive_read_set_read_callback(reader, &ArchiveWindow::read);
    archive_read_set_seek_callback(reader, &ArchiveWindow::seek);
    archive_read_set_skip_callback(reader, &ArchiveWindow::skip);
    return archive_read_open1(reader);
}

la_ssize_t ArchiveWindow::read(archive* reader, void* self, const void** buffer) {
    auto* window = static_cast<ArchiveWindow*>(self);
    *buffer = window->buffer_.data();
    for (;;) {
        const std::uint64_t at = window->start_ + window->position_;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(window->buffer_.size(), window->end_ - std::min(window->end_, at)));
        const ssize_t n = want == 0 ? 0 : window->file_.read(window->buffer_.data(), want, at);
        if (n >= 0) {
            window->position_ += static_cast<std::uint64_t>(n);
            return n;
        }
        if (errno != EINTR) {
            archive_set_error(reader, errno, "read error");
            return -1;
        }
    }
}

la_int64_t ArchiveWindow::skip(archive*, void* self, la_int64_t request) {
    auto* window = static_cast<ArchiveWindow*>(self);
    const std::uint64_t left =
        window->end_ - window->start_ - std::min(window->position_, window->end_ - window->start_);
    const auto step =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)), left);
    window->position_ += step;
    return static_cast<la_int64_t>(step);
}

la_int64_t ArchiveWindow::seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* window = static_cast<ArchiveWindow*>(self);
    const auto size = static_cast<la_int64_t>(window->end_ - window->start_);
    la_int64_t target = offset;
    if (whence == SEEK_CUR)
        target += static_cast<la_int64_t>(window->position_);
    else if (whence == SEEK_END)
        target += size;
    if (target < 0)
        return ARCHIVE_FATAL;
    window->position_ = static_cast<std::uint64_t>(target);
    return target;
}

EntryData::Read LibarchiveData::next(const char*& block, std::size_t& size) {
    const void* data = nullptr;
    la_int64_t offset = 0;
    int r;
    // Empty blocks (which libarchive gives, with no buffer, for some entries) carry nothing;
    // passed on, a null buffer would reset the caller's CRC.
    do {
        r = archive_read_data_block(reader_, &data, &size, &offset);
    } while (r == ARCHIVE_OK && size == 0);
    if (r == ARCHIVE_EOF)
        return Read::End;
    // libarchive reports a bad CRC as a warning: anything but OK ends the entry as a failure.
    if (r != ARCHIVE_OK || offset != static_cast<la_int64_t>(delivered_)) {
        failure = dataFailureReason(reader_);
        return Read::Failed;
    }
    delivered_ += size;
    block = static_cast<const char*>(data);
    return Read::Block;
}

bool decoderFits(const ArchiveFile& file, const CentralEntry& entry) {
    if (entry.encrypted())
        return true;
    unsigned char head[kDecoderHeadSize];
    const ssize_t n =
        file.read(head, std::min<std::uint64_t>(sizeof head, entry.compressedSize), entry.dataStart());
    // Both methods count: libarchive decodes by the local header's.
    return n >= 0 && decoderMemoryAcceptable(entry.method, head, static_cast<std::size_t>(n)) &&
           decoderMemoryAcceptable(entry.localMethod, head, static_cast<std::size_t>(n));
}

archive* LibarchiveCursor::seek(std::size_t position) {
    if (alone_ && position < entries_.size()) {
        // Its header, its data and a data descriptor after it.
        const CentralEntry& entry = entries_[position];
        restart();
        window_.reset(entry.localHeaderOffset,
                      std::min(file_.size(), entry.dataEnd() + std::min<std::uint64_t>(24, file_.size())));
        visited_ = position;
    }
    if (opened_ && visited_ > position)
        restart();
    if (!opened_) {
        opened_ = true;
        reader_.reset(archive_read_new());
        if (alone_)
            archive_read_support_format_zip_streamable(reader_.get());
        else
            archive_read_support_format_zip_seekable(reader_.get());
        // Every entry's CRC-32 is checked by the caller against the central directory.
        archive_read_set_format_option(reader_.get(), "zip", "ignorecrc32", "1");
        if (window_.open(reader_.get()) != ARCHIVE_OK)
            broken_ = true;
    }
    while (!broken_ && visited_ <= position) {
        // libarchive decodes some entries as it passes them (a link's target), so it passes none whose
        // decoder would take more memory than we allow.
        if (visited_ < entries_.size() && !passable(entries_[visited_])) {
            broken_ = true;
            break;
        }
        archive_entry* header = nullptr;
        const int r = archive_read_next_header(reader_.get(), &header);
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) {
            broken_ = true;
            break;
        }
        ++visited_;
        if (visited_ == position + 1)
            return r == ARCHIVE_FAILED ? nullptr : reader_.get();
    }
    return nullptr;
}

void LibarchiveCursor::restart() {
    reader_.reset();
    opened_ = false;
    broken_ = false;
    visited_ = 0;
}

bool LibarchiveCursor::passable(const CentralEntry& entry) const {
    const auto plain = [](std::uint16_t method) { return method == 0 || method == 8; };
    if (entry.unixType() == S_IFLNK && (!plain(entry.method) || !plain(entry.localMethod)))
        return false;
    return decoderFits(file_, entry);
}

} // namespace quillmere
