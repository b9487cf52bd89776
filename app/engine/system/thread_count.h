#pragma once

namespace quillmere {

// Threads a long job uses by default: one per core this process may run on, at most 16.
unsigned defaultThreadCount();

} // namespace quillmere
