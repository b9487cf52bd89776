#pragma once

#include <functional>
#include <string>

namespace quillmere::test {

// Visits every item below folder (not following links) and removes it, however deep the tree: folders
// are entered one at a time with openat and left with "..", so neither PATH_MAX nor the descriptor limit
// bounds the depth. visit(relative path, st_mode) sees each item before it goes. Returns false when
// something could not be removed.
bool removeTreeBelow(const std::string& folder,
                     const std::function<void(const std::string& relative, unsigned mode)>& visit = {});

// Makes `chains` sibling folders c0, c1, ... below folder, each the top of a chain `levels` deep: every
// level holds the chain's next folder "a" and a leaf folder "b" with one archive "z.zip", so that every
// folder of a chain still has a subfolder to visit while the walk is at the bottom. Returns the number of
// archives made (chains x levels), or 0 when something could not be made.
std::size_t makeLeafChains(const std::string& folder, int chains, int levels);

} // namespace quillmere::test
