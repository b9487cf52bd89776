#pragma once

#include <string_view>

namespace quillmere {

// The one order of names used by every list of the program: natural order (digit runs compare by value),
// case-insensitive by Unicode simple case folding, identical in every locale. Names still equal are
// ordered by their exact bytes, so the order is total.
bool naturalLess(std::string_view a, std::string_view b);

// Three-way form of naturalLess: negative, zero (same bytes) or positive.
int naturalCompare(std::string_view a, std::string_view b);

} // namespace quillmere
