#include "descriptor_limit.h"

#include <sys/resource.h>

namespace quillmere {

void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    // Best effort: the run adapts to whatever limit stays.
    (void)setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace quillmere
