#include "parallel_slot.h"

#include <atomic>

namespace quillmere {

namespace {
std::atomic<bool> parallelBusy{false};
}

bool takeParallelSlot() {
    return !parallelBusy.exchange(true);
}

void releaseParallelSlot() {
    parallelBusy.store(false);
}

} // namespace quillmere
