#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillmere {

// An entry's uncompressed bytes, block by block.
class EntryData {
  public:
    enum class Read { Block, End, Failed };
    virtual ~EntryData() = default;
    virtual Read next(const char*& block, std::size_t& size) = 0;
    std::string failure; // the reason, once next() returned Failed
};

// Buffers for reading entries, allocated once per archive rather than once per entry.
struct DataBuffers {
    std::vector<char> input = std::vector<char>(256 * 1024);
    std::vector<char> output = std::vector<char>(256 * 1024);
};

} // namespace quillmere
