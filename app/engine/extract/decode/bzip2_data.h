#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"

#include <bzlib.h>

namespace quillmere {

// bzip2 entries (method 12), read from the directory's data range and decoded with libbz2 in its normal
// mode (libarchive opens it in the low-memory mode, which is several times slower). Its memory is bounded
// by the format: at most 900 kB blocks.
class Bzip2Data : public EntryData {
  public:
    Bzip2Data(const DataRange& range, DataBuffers& buffers);
    ~Bzip2Data() override;
    Bzip2Data(const Bzip2Data&) = delete;
    Bzip2Data& operator=(const Bzip2Data&) = delete;

    Read next(const char*& block, std::size_t& size) override;

  private:
    Read fail();

    CompressedRange input_;
    std::vector<char>& output_;
    bz_stream stream_{};
    bool ready_ = false, ended_ = false;
};

} // namespace quillmere
