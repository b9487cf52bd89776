#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The one order of names used by every list of the program: natural order (digit runs compare by value),
// case-insensitive by Unicode simple case folding, identical in every locale. Names that are valid UTF-8
// come first; names that are not compare their text by bytes. Names still equal are ordered by their
// exact bytes, so the order is total.
bool naturalLess(std::string_view a, std::string_view b);

// Three-way form of naturalLess: negative, zero (same bytes) or positive.
int naturalCompare(std::string_view a, std::string_view b);

// The sort key of a name: comparing two keys lexicographically, then the names' bytes, is the order above.
// Computed once per name, so that sorting compares by a fixed key whatever bytes the names hold.
std::vector<std::uint32_t> naturalKey(std::string_view name);

// Sorts names in the order above, computing each name's key once.
void sortNatural(std::vector<std::string>& names);

} // namespace quillmere
