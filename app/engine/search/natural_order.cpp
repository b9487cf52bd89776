// Natural, case-folded, locale-independent order of file names.
//
// Each name becomes one key, a sequence of numbers compared lexicographically: first the name's group
// (valid UTF-8, then not), then its runs of ASCII digits and of everything else. A digit run is
// [1, length without leading zeros, digits..., number of leading zeros]; a text run is [2, characters...],
// each character (folded code point, or byte in the second group) shifted past the run markers, so that a
// run that ends sorts before one that goes on. Because the order is a comparison of fixed keys, it is a
// strict weak order whatever the names hold.
#include "natural_order.h"

#include "utf8.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <numeric>

namespace quillmere {
namespace {

constexpr std::uint32_t kDigitRun = 1;
constexpr std::uint32_t kTextRun = 2;
constexpr std::uint32_t kFirstCharacter = 3;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int compareKeys(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end())
        return ib == b.end() ? 0 : -1;
    if (ib == b.end())
        return 1;
    return *ia < *ib ? -1 : 1;
}

int compareBytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

} // namespace

std::vector<std::uint32_t> naturalKey(std::string_view name) {
    const bool unicode = isValidUtf8(name);
    std::vector<std::uint32_t> key;
    key.reserve(name.size() + 4);
    key.push_back(unicode ? 0 : 1);
    std::size_t i = 0;
    while (i < name.size()) {
        if (isDigit(name[i])) {
            std::size_t end = i;
            while (end < name.size() && isDigit(name[end]))
                ++end;
            std::size_t zeros = 0;
            while (i + zeros + 1 < end && name[i + zeros] == '0')
                ++zeros;
            key.push_back(kDigitRun);
            key.push_back(static_cast<std::uint32_t>(end - i - zeros));
            for (std::size_t k = i + zeros; k < end; ++k)
                key.push_back(static_cast<std::uint32_t>(name[k] - '0'));
            key.push_back(static_cast<std::uint32_t>(zeros));
            i = end;
            continue;
        }
        key.push_back(kTextRun);
        while (i < name.size() && !isDigit(name[i])) {
            std::uint32_t character;
            if (unicode)
                character = static_cast<std::uint32_t>(u_foldCase(decodeUtf8(name, i), U_FOLD_CASE_DEFAULT));
            else
                character = static_cast<unsigned char>(name[i++]);
            key.push_back(character + kFirstCharacter);
        }
    }
    return key;
}

int naturalCompare(std::string_view a, std::string_view b) {
    if (const int c = compareKeys(naturalKey(a), naturalKey(b)); c != 0)
        return c;
    return compareBytes(a, b);
}

bool naturalLess(std::string_view a, std::string_view b) {
    return naturalCompare(a, b) < 0;
}

void sortNatural(std::vector<std::string>& names) {
    if (names.size() < 2)
        return;
    std::vector<std::vector<std::uint32_t>> keys;
    keys.reserve(names.size());
    for (const std::string& name : names)
        keys.push_back(naturalKey(name));
    std::vector<std::size_t> order(names.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const int c = compareKeys(keys[x], keys[y]);
        return c != 0 ? c < 0 : names[x] < names[y];
    });
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    for (const std::size_t index : order)
        sorted.push_back(std::move(names[index]));
    names = std::move(sorted);
}

} // namespace quillmere
