#include "read_ahead_policy.h"

#include <algorithm>

namespace quillmere::read_ahead {

unsigned readersWanted(unsigned readers, const ReadTally& window, std::size_t waiting,
                       std::size_t descriptors) {
    const std::size_t folders = window.folders;
    const bool wait = folders > 0 && window.sleeps >= 0 &&
                      static_cast<std::size_t>(window.sleeps) >= folders && window.time.count() >= 0 &&
                      static_cast<std::size_t>(window.time.count()) >=
                          folders * static_cast<std::size_t>(kWaitingRead.count());
    if (!wait || waiting == 0)
        return readers;
    return std::max(readers, static_cast<unsigned>(std::min<std::size_t>(kMaxReaders, descriptors / 4)));
}

} // namespace quillmere::read_ahead
