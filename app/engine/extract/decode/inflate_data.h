#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"

namespace quillmere {

// Stored entries (method 0): the data range itself.
class StoredData : public EntryData {
  public:
    StoredData(const DataRange& range, DataBuffers& buffers);
    Read next(const char*& block, std::size_t& size) override;

  private:
    CompressedRange input_;
};

// Deflated entries (method 8), read from the directory's data range and inflated with ISA-L where the
// build has it (about twice as fast), else with zlib. The decoder's memory is fixed by the format; it is
// the buffers' own, so two readers on the same buffers must not read at the same time.
class InflateData : public EntryData {
  public:
    InflateData(const DataRange& range, DataBuffers& buffers);
    ~InflateData() override;
    InflateData(const InflateData&) = delete;
    InflateData& operator=(const InflateData&) = delete;

    Read next(const char*& block, std::size_t& size) override;

  private:
    Read fail();

    CompressedRange input_;
    std::vector<char>& output_;
    InflateState& decoder_; // the buffers', reset when this entry starts reading
    bool started_ = false;
    bool ended_ = false;
};

} // namespace quillmere
