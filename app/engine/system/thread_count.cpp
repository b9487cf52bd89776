#include "thread_count.h"

#include <algorithm>
#include <sched.h>
#include <thread>

namespace quillmere {

unsigned defaultThreadCount() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    if (count <= 0)
        count = static_cast<int>(std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp(count, 1, 16));
}

} // namespace quillmere
