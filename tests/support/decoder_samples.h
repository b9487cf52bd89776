#pragma once

#include "extract/decode/entry_data.h"
#include "extract/plan/archive_file.h"
#include "support/temp_tree.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmere::test {

// Lines of a web server's log, the same for the same seed: text that compresses as real logs do.
std::string logText(std::size_t size, unsigned seed = 1);

std::string randomBytes(std::size_t size, unsigned seed);

// Compressed bytes in a file of their own, read as an archive's data range.
class RangeFile {
  public:
    RangeFile(const TempTree& tree, const std::string& bytes, const std::string& name = "stream");
    DataRange range() const { return DataRange{&file_, 0, size_}; }

  private:
    ArchiveFile file_;
    std::uint64_t size_ = 0;
};

struct Drained {
    bool ok = false; // the decoder reached its end
    std::string data;
};

// Everything a decoder gives until its end or its failure, which must say why.
Drained drain(EntryData& data);

} // namespace quillmere::test
