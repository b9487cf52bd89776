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

} // namespace quillmere::test
