#pragma once

namespace quillmere {

// Raises this process's soft limit of open descriptors to its hard limit (desktops start programs at 1024,
// with a hard limit far above): the extraction writes files ahead in proportion to it, so that one flush of
// the disk covers larger groups. Nothing changes when it cannot be raised.
void raiseDescriptorLimit();

} // namespace quillmere
