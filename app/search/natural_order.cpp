// Natural, case-folded, locale-independent comparison of file names.
//
// A name is split into runs of ASCII digits and runs of everything else. Runs are compared pairwise: a
// digit run sorts before a non-digit run, digit runs by numeric value (then fewer leading zeros first),
// other runs character by character after simple case folding. Names that are not valid UTF-8 compare
// their non-digit runs by bytes.
#include "natural_order.h"

#include "utf8.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace quillmere {
namespace {

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

std::size_t runEnd(std::string_view s, std::size_t i) {
    const bool digits = isDigit(static_cast<unsigned char>(s[i]));
    while (i < s.size() && isDigit(static_cast<unsigned char>(s[i])) == digits)
        ++i;
    return i;
}

int compareDigitRuns(std::string_view a, std::string_view b) {
    std::size_t za = 0, zb = 0;
    while (za + 1 < a.size() && a[za] == '0')
        ++za;
    while (zb + 1 < b.size() && b[zb] == '0')
        ++zb;
    const std::string_view va = a.substr(za), vb = b.substr(zb);
    if (va.size() != vb.size())
        return va.size() < vb.size() ? -1 : 1;
    if (const int c = va.compare(vb); c != 0)
        return c < 0 ? -1 : 1;
    if (za != zb)
        return za < zb ? -1 : 1;
    return 0;
}

int compareTextRuns(std::string_view a, std::string_view b, bool unicode) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        int32_t ca, cb;
        if (unicode) {
            ca = static_cast<int32_t>(u_foldCase(decodeUtf8(a, i), U_FOLD_CASE_DEFAULT));
            cb = static_cast<int32_t>(u_foldCase(decodeUtf8(b, j), U_FOLD_CASE_DEFAULT));
        } else {
            ca = static_cast<unsigned char>(a[i++]);
            cb = static_cast<unsigned char>(b[j++]);
        }
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

} // namespace

int naturalCompare(std::string_view a, std::string_view b) {
    const bool unicode = isValidUtf8(a) && isValidUtf8(b);
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t ei = runEnd(a, i), ej = runEnd(b, j);
        const bool da = isDigit(static_cast<unsigned char>(a[i]));
        const bool db = isDigit(static_cast<unsigned char>(b[j]));
        int c;
        if (da != db)
            c = da ? -1 : 1;
        else if (da)
            c = compareDigitRuns(a.substr(i, ei - i), b.substr(j, ej - j));
        else
            c = compareTextRuns(a.substr(i, ei - i), b.substr(j, ej - j), unicode);
        if (c != 0)
            return c;
        i = ei;
        j = ej;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

bool naturalLess(std::string_view a, std::string_view b) {
    return naturalCompare(a, b) < 0;
}

} // namespace quillmere
