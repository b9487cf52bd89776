#include "read_ahead_policy.h"

#include <algorithm>

namespace quillmere::read_ahead {

bool readsWait(const ReadTally& window) {
    const std::size_t folders = window.folders;
    return folders > 0 && window.sleeps >= 0 && static_cast<std::size_t>(window.sleeps) >= folders &&
           window.time.count() >= 0 &&
           static_cast<std::size_t>(window.time.count()) >=
               folders * static_cast<std::size_t>(kWaitingRead.count());
}

unsigned readersWanted(unsigned readers, const ReadTally& window, std::size_t waiting,
                       std::size_t descriptors) {
    if (!readsWait(window) || waiting == 0)
        return readers;
    return std::max(readers, static_cast<unsigned>(std::min<std::size_t>(kMaxReaders, descriptors / 4)));
}

} // namespace quillmere::read_ahead
