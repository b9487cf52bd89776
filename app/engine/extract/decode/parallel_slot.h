#pragma once

#include "entry_data.h"
#include "system/thread_count.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace quillmere {

// One large entry at a time is decoded on several threads, whatever its method: each takes every core the
// run allows and a memory budget of its own. Whoever takes the slot gives it back when its entry is done.
bool takeParallelSlot();
void releaseParallelSlot();

// A parallel decoder that holds the slot while its entry reads.
template <class Decoder> class SlotHeld : public EntryData {
  public:
    template <class Options>
    SlotHeld(const DataRange& range, const Options& options) : inner_(range, options) {}
    ~SlotHeld() override { releaseParallelSlot(); }
    SlotHeld(const SlotHeld&) = delete;
    SlotHeld& operator=(const SlotHeld&) = delete;
    Read next(const char*& block, std::size_t& size) override {
        const Read r = inner_.next(block, size);
        if (r == Read::Failed)
            failure = inner_.failure;
        return r;
    }
    std::optional<std::uint32_t> producedCrc() const override { return inner_.producedCrc(); }

  private:
    Decoder inner_;
};

// The parallel decoder for an entry where it pays: no cipher, at least `from` bytes by the directory and
// from / `share` compressed (the directory's size alone could make every small entry start all the
// threads), four threads or more (of the run's threads, at most one per core), and the slot free; null
// otherwise, and also when the decoder cannot be had (no threads, no memory): the serial one does it.
template <class Decoder, class Options>
std::unique_ptr<EntryData> parallelDecoderFor(const DataRange& range, std::uint64_t uncompressedSize,
                                              unsigned threads, std::uint64_t from, std::uint64_t share) {
    const std::uint64_t compressed = range.end > range.start ? range.end - range.start : 0;
    if (range.cipher || uncompressedSize < from || compressed < from / share)
        return nullptr;
    // Counted only for an entry this large: it is a system call, and every entry asks.
    const unsigned cores = std::min(threads, defaultThreadCount());
    if (cores < 4)
        return nullptr;
    if (!takeParallelSlot())
        return nullptr;
    Options options;
    options.threads = cores;
    try {
        return std::make_unique<SlotHeld<Decoder>>(range, options);
    } catch (...) {
        releaseParallelSlot();
        return nullptr;
    }
}

} // namespace quillmere
