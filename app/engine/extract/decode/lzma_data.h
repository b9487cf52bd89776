#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"

#include <lzma.h>

namespace quillmere {

// LZMA (method 14) and XZ (method 95) entries, read from the directory's data range and decoded with
// liblzma under a memory limit, so that no stated dictionary can make the decoder take more memory than
// we allow (a limit libarchive does not set).
class LzmaData : public EntryData {
  public:
    // method: 14 or 95 (the entry's own, or the one under its cipher).
    LzmaData(const DataRange& range, std::uint16_t method, const CentralEntry& entry, DataBuffers& buffers);
    ~LzmaData() override;
    LzmaData(const LzmaData&) = delete;
    LzmaData& operator=(const LzmaData&) = delete;

    Read next(const char*& block, std::size_t& size) override;

  private:
    Read fail(const char* why);

    CompressedRange input_;
    std::vector<char>& output_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    unsigned char header_[13] = {}; // the .lzma header made from the entry's LZMA properties
    bool ready_ = false, ended_ = false;
};

} // namespace quillmere
