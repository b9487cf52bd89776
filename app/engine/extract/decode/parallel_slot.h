#pragma once

namespace quillmere {

// One large entry at a time is decoded on several threads, whatever its method: each takes every core the
// run allows and a memory budget of its own. Whoever takes the slot gives it back when its entry is done.
bool takeParallelSlot();
void releaseParallelSlot();

} // namespace quillmere
