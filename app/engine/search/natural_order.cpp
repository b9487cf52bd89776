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

int compareKeys(const std::uint32_t* a, const std::uint32_t* aEnd, const std::uint32_t* b,
                const std::uint32_t* bEnd) {
    const auto [ia, ib] = std::mismatch(a, aEnd, b, bEnd);
    if (ia == aEnd)
        return ib == bEnd ? 0 : -1;
    if (ib == bEnd)
        return 1;
    return *ia < *ib ? -1 : 1;
}

int compareKeys(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    return compareKeys(a.data(), a.data() + a.size(), b.data(), b.data() + b.size());
}

int compareBytes(std::string_view a, std::string_view b) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Appends name's key to key.
void appendNaturalKey(std::string_view name, std::vector<std::uint32_t>& key) {
    const bool unicode = isValidUtf8(name);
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
}

} // namespace

std::vector<std::uint32_t> naturalKey(std::string_view name) {
    std::vector<std::uint32_t> key;
    key.reserve(name.size() + 4);
    appendNaturalKey(name, key);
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
    // All the keys in one buffer and the names put in order in place: the search sorts every folder's
    // names, so a few allocations a folder instead of a few a name.
    const std::size_t n = names.size();
    std::size_t length = 0;
    for (const std::string& name : names)
        length += name.size() + 4;
    std::vector<std::uint32_t> keys;
    keys.reserve(length);
    std::vector<std::size_t> starts(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        starts[i] = keys.size();
        appendNaturalKey(names[i], keys);
    }
    starts[n] = keys.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::uint32_t* const base = keys.data();
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const int c =
            compareKeys(base + starts[x], base + starts[x + 1], base + starts[y], base + starts[y + 1]);
        return c != 0 ? c < 0 : names[x] < names[y];
    });
    // names[i] becomes the name at order[i], cycle by cycle; a place done points at itself.
    for (std::size_t i = 0; i < n; ++i) {
        if (order[i] == i)
            continue;
        std::string first = std::move(names[i]);
        std::size_t at = i;
        for (;;) {
            const std::size_t from = order[at];
            order[at] = at;
            if (from == i) {
                names[at] = std::move(first);
                break;
            }
            names[at] = std::move(names[from]);
            at = from;
        }
    }
}

} // namespace quillmere
