// The code page of an archive's unflagged names. Windows and the older tools write names in the machine's
// OEM or ANSI code page without saying which; one archive was made on one machine, so one code page is
// chosen for all of its names together, from the names alone. Every candidate reads every name; a reading
// with a byte the code page cannot decode, a control or box-drawing character, or letters of two scripts
// is out; the others are scored by how much the characters look like text of the code page's own languages
// (letters that those languages use often, words in one case pattern), and for the multi-byte code pages
// also by ICU's detector, which counts the most common characters of each.
#include "name_encoding.h"

#include "central_directory.h"
#include "entry_name.h"
#include "search/utf8.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace quillmere {
namespace {

enum class Languages {
    Western,
    CentralEuropean,
    Cyrillic,
    Japanese,
    SimplifiedChinese,
    TraditionalChinese,
    Korean
};

struct CodePage {
    const char* name;      // as the report says it
    const char* converter; // ICU's converter for decoding
    const char* detector;  // ICU's converter for deciding, when stricter than the one for decoding
    const char* ucsdet;    // the charset detector's name for it (multi-byte code pages)
    Languages languages;
    std::vector<const char*> aliases;
};

// In the order in which a tie is decided: the format's own first, then the more common code pages.
const std::vector<CodePage>& codePages() {
    static const std::vector<CodePage> pages = {
        {"CP437", "ibm-437", nullptr, nullptr, Languages::Western, {"437", "cp437", "ibm437", "ibm-437"}},
        {"CP850", "ibm-850", nullptr, nullptr, Languages::Western, {"850", "cp850", "ibm850", "ibm-850"}},
        {"Windows-1252", "windows-1252", nullptr, nullptr, Languages::Western, {"1252", "cp1252"}},
        {"CP866", "ibm-866", nullptr, nullptr, Languages::Cyrillic, {"866", "cp866", "ibm866", "ibm-866"}},
        {"Windows-1251", "windows-1251", nullptr, nullptr, Languages::Cyrillic, {"1251", "cp1251"}},
        {"KOI8-R", "KOI8-R", nullptr, nullptr, Languages::Cyrillic, {"koi8r"}},
        {"CP852",
         "ibm-852",
         nullptr,
         nullptr,
         Languages::CentralEuropean,
         {"852", "cp852", "ibm852", "ibm-852"}},
        {"Windows-1250", "windows-1250", nullptr, nullptr, Languages::CentralEuropean, {"1250", "cp1250"}},
        {"Shift_JIS",
         "cp932",
         nullptr,
         "Shift_JIS",
         Languages::Japanese,
         {"932", "cp932", "sjis", "shift-jis", "windows-31j"}},
        {"GBK",
         "GB18030",
         nullptr,
         "GB18030",
         Languages::SimplifiedChinese,
         {"936", "cp936", "gb18030", "gb2312", "windows-936"}},
        {"Big5",
         "windows-950",
         nullptr,
         "Big5",
         Languages::TraditionalChinese,
         {"950", "cp950", "windows-950"}},
        // Deciding by EUC-KR proper: the CP949 extension would read many Japanese names as rare syllables.
        {"EUC-KR",
         "windows-949",
         "EUC-KR",
         "EUC-KR",
         Languages::Korean,
         {"949", "cp949", "uhc", "windows-949"}},
        {"EUC-JP", "EUC-JP", nullptr, "EUC-JP", Languages::Japanese, {"eucjp"}},
    };
    return pages;
}

bool multiByte(Languages languages) {
    return languages == Languages::Japanese || languages == Languages::SimplifiedChinese ||
           languages == Languages::TraditionalChinese || languages == Languages::Korean;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

UScriptCode scriptOf(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    return U_FAILURE(status) ? USCRIPT_COMMON : script;
}

// How often the languages of a single-byte code page use a (lower-case) letter: 1 for their common letters,
// less for rare ones, 0 for a letter of another script.
double letterWeight(Languages languages, UChar32 c) {
    static const std::u16string westernCommon = u"éèàáâäåæçêíñóôöøúüßãõ";
    static const std::u16string westernRare = u"ëîïûìòùÿýœ";
    static const std::u16string centralCommon = u"áéíóúýäöüôčďěňřšťžůąćęłńśźżőű";
    static const std::u16string centralRare = u"ĺľŕăâîşţ";
    // Russian letters by frequency, most common first, and the other letters of the Cyrillic code pages.
    static const std::u16string russian = u"оеаинтсрвлкмдпуяыьгзбчйхжшюцщэфъё";
    static const std::u16string otherCyrillic = u"іїєґў";
    const UScriptCode script = scriptOf(c);
    const auto in = [&](const std::u16string& set) {
        return c <= 0xFFFF && set.find(char16_t(c)) != set.npos;
    };
    switch (languages) {
    case Languages::Western:
        if (script != USCRIPT_LATIN)
            return 0;
        return in(westernCommon) ? 1.0 : in(westernRare) ? 0.6 : 0.3;
    case Languages::CentralEuropean:
        if (script != USCRIPT_LATIN)
            return 0;
        return in(centralCommon) ? 1.0 : in(centralRare) ? 0.6 : 0.3;
    case Languages::Cyrillic: {
        if (script != USCRIPT_CYRILLIC)
            return 0;
        const std::size_t rank = c <= 0xFFFF ? russian.find(char16_t(c)) : russian.npos;
        if (rank != russian.npos)
            return rank < 10 ? 1.0 : rank < 20 ? 0.8 : rank < 28 ? 0.55 : 0.35;
        return in(otherCyrillic) ? 0.5 : 0.3;
    }
    default:
        return 0;
    }
}

// A character no name is made of: controls, the replacement character, private use, box drawing, block
// elements, geometric shapes, arrows and mathematical operators (what code page 437 gives mistaken bytes).
bool implausible(UChar32 c) {
    if (u_iscntrl(c) || c == 0xFFFD || u_charType(c) == U_PRIVATE_USE_CHAR || u_charType(c) == U_UNASSIGNED)
        return true;
    return (c >= 0x2190 && c <= 0x23FF) || (c >= 0x2500 && c <= 0x25FF) || c == 0x0192 || c == 0x20A7;
}

// The weight of a character of a multi-byte reading, or a negative value when the code page's languages
// would not write it in a name.
double cjkWeight(Languages languages, UChar32 c) {
    const bool kana = (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF);
    const bool halfwidthKana = c >= 0xFF61 && c <= 0xFF9F;
    const bool hangul = (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x3130 && c <= 0x318F);
    const bool han = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
                     (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF);
    const bool punctuation = (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF60) ||
                             (c >= 0xFFE0 && c <= 0xFFEF) || (c >= 0x2460 && c <= 0x24FF) ||
                             (c >= 0x3200 && c <= 0x33FF);
    const bool bopomofo = c >= 0x3100 && c <= 0x312F;
    switch (languages) {
    case Languages::Japanese:
        return kana ? 1.0 : halfwidthKana ? 0.5 : han ? 0.75 : punctuation ? 0.5 : -1;
    case Languages::SimplifiedChinese:
        return han ? 0.75 : punctuation ? 0.5 : -1;
    case Languages::TraditionalChinese:
        return han ? 0.75 : punctuation || bopomofo ? 0.5 : -1;
    case Languages::Korean:
        // Korean names are written in Hangul; a reading made mostly of Hanja is another language's.
        return hangul ? 1.0 : han ? 0.4 : punctuation ? 0.5 : -1;
    default:
        return -1;
    }
}

// Fewer non-ASCII bytes than this in all names together: nothing to tell one code page from another.
constexpr std::size_t kEnoughHighBytes = 4;
// A reading below this score is no evidence against the format's own code page.
constexpr double kPlausible = 60;
// What ICU's detector gives multi-byte text with too few characters to judge.
constexpr double kDetectorUnsure = 10;

class Chooser {
  public:
    explicit Chooser(const std::vector<std::string_view>& names) : names_(names) {}

    // The reading's score from 0 to 100, or a negative value when it is out.
    double score(const CodePage& page) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* converter = ucnv_open(page.detector ? page.detector : page.converter, &status);
        if (U_FAILURE(status))
            return -1;
        ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        const bool cjk = multiByte(page.languages);
        double weights = 0, penalties = 0;
        std::size_t characters = 0, ownScript = 0;
        UScriptCode archiveScript = USCRIPT_INVALID_CODE;
        bool out = false;
        for (std::string_view name : names_) {
            ucnv_reset(converter);
            status = U_ZERO_ERROR;
            buffer_.resize(name.size() * 2 + 2);
            const int32_t length =
                ucnv_toUChars(converter, buffer_.data(), static_cast<int32_t>(buffer_.size()), name.data(),
                              static_cast<int32_t>(name.size()), &status);
            if (U_FAILURE(status)) {
                out = true;
                break;
            }
            // Words: runs of letters. A word mixing scripts, or turning from lower to upper case at a
            // non-ASCII letter, is not how anyone writes.
            UChar32 previous = 0;
            UScriptCode wordScript = USCRIPT_INVALID_CODE;
            bool wordMixed = false;
            for (int32_t i = 0; i < length;) {
                UChar32 c;
                U16_NEXT(buffer_.data(), i, length, c);
                const bool letter = u_isalpha(c);
                if (!letter) {
                    previous = 0;
                    wordScript = USCRIPT_INVALID_CODE;
                    wordMixed = false;
                }
                if (c < 0x80) {
                    // ASCII reads the same in every candidate
                } else if (implausible(c)) {
                    out = true;
                    break;
                } else {
                    ++characters;
                    if (cjk) {
                        const double w = cjkWeight(page.languages, c);
                        if (w < 0) {
                            out = true;
                            break;
                        }
                        weights += w;
                        // Kana and Hangul belong to one language; Han characters are read by several.
                        if (w == 1.0)
                            ++ownScript;
                    } else if (letter) {
                        weights += letterWeight(page.languages, u_tolower(c));
                        const UScriptCode script = scriptOf(c);
                        if (archiveScript == USCRIPT_INVALID_CODE)
                            archiveScript = script;
                        else if (script != archiveScript) {
                            out = true;
                            break;
                        }
                    } else {
                        // punctuation and signs: possible in a name, but no evidence for the code page
                    }
                }
                if (letter && !cjk) {
                    const UScriptCode script = scriptOf(c);
                    if (wordScript == USCRIPT_INVALID_CODE)
                        wordScript = script;
                    else if (script != wordScript && !wordMixed) {
                        wordMixed = true;
                        penalties += 1;
                    }
                    if (previous != 0 && (previous >= 0x80 || c >= 0x80) && u_islower(previous) &&
                        u_isupper(c))
                        penalties += 1;
                    previous = c;
                }
            }
            if (out)
                break;
        }
        ucnv_close(converter);
        if (out || characters == 0)
            return -1;
        double own = std::max(0.0, weights - penalties) / static_cast<double>(characters) * 100;
        if (cjk) {
            const double detector = detectorConfidence(page.ucsdet);
            // Han characters alone, too few for the detector to find its common ones among them, say
            // nothing: Japanese names read as Chinese come out as rare characters just as well.
            if (ownScript == 0 && detector <= kDetectorUnsure)
                own = std::min(own, kPlausible - 1);
            own = std::max(own, detector);
        }
        return own;
    }

  private:
    // ICU's charset detector over all names together; 0 for a code page it does not see at all.
    double detectorConfidence(const char* name) {
        if (!detected_) {
            detected_ = true;
            std::string text;
            for (std::string_view n : names_) {
                text.append(n);
                text += '\n';
            }
            UErrorCode status = U_ZERO_ERROR;
            UCharsetDetector* detector = ucsdet_open(&status);
            ucsdet_setText(detector, text.data(), static_cast<int32_t>(text.size()), &status);
            int32_t count = 0;
            const UCharsetMatch** matches = ucsdet_detectAll(detector, &count, &status);
            for (int32_t i = 0; U_SUCCESS(status) && i < count; ++i) {
                UErrorCode nameStatus = U_ZERO_ERROR;
                const char* found = ucsdet_getName(matches[i], &nameStatus);
                if (U_SUCCESS(nameStatus) && found)
                    confidence_[found] =
                        std::max(confidence_[found], double(ucsdet_getConfidence(matches[i], &nameStatus)));
            }
            ucsdet_close(detector);
        }
        const auto it = confidence_.find(name);
        return it == confidence_.end() ? 0 : it->second;
    }

    const std::vector<std::string_view>& names_;
    std::vector<UChar> buffer_;
    bool detected_ = false;
    std::map<std::string, double> confidence_;
};

} // namespace

std::optional<NameEncoding> namedEncoding(std::string_view name) {
    const std::string wanted = lower(name);
    if (wanted == "utf-8" || wanted == "utf8")
        return NameEncoding{"UTF-8", {}};
    for (const CodePage& page : codePages()) {
        if (lower(page.name) == wanted || lower(page.converter) == wanted)
            return NameEncoding{page.name, std::strcmp(page.name, "CP437") == 0 ? "" : page.converter};
        for (const char* alias : page.aliases)
            if (alias == wanted)
                return NameEncoding{page.name, std::strcmp(page.name, "CP437") == 0 ? "" : page.converter};
    }
    const std::string text(name);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(text.c_str(), &status);
    if (U_FAILURE(status) || !converter)
        return std::nullopt;
    ucnv_close(converter);
    return NameEncoding{text, text};
}

NameEncoding chooseNameEncoding(const std::vector<std::string_view>& names) {
    std::vector<std::string_view> legacy;
    std::size_t highBytes = 0;
    for (std::string_view name : names) {
        const std::size_t high = static_cast<std::size_t>(std::count_if(
            name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
        if (high == 0)
            continue;
        highBytes += high;
        legacy.push_back(name);
    }
    if (std::all_of(legacy.begin(), legacy.end(), [](std::string_view name) { return isValidUtf8(name); }))
        return {"UTF-8", {}};
    const CodePage& cp437 = codePages().front();
    if (highBytes < kEnoughHighBytes)
        return {cp437.name, {}};
    Chooser chooser(legacy);
    const CodePage* best = &cp437;
    double bestScore = -1;
    for (const CodePage& page : codePages()) {
        const double score = chooser.score(page);
        if (score > bestScore + 1e-9) {
            bestScore = score;
            best = &page;
        }
    }
    if (bestScore < kPlausible)
        return {cp437.name, {}};
    return {best->name, best == &cp437 ? std::string() : best->converter};
}

NameDecoder::NameDecoder(NameEncoding encoding) : encoding_(std::move(encoding)) {
    if (encoding_.converter.empty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(encoding_.converter.c_str(), &status);
    if (U_FAILURE(status))
        converter_ = nullptr;
}

NameDecoder::~NameDecoder() {
    if (converter_)
        ucnv_close(converter_);
}

std::string NameDecoder::decode(std::string_view raw) {
    std::string out;
    out.reserve(raw.size() * 2);
    const auto append = [&](UChar32 c) {
        char bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        [[maybe_unused]] UBool error = false;
        U8_APPEND(bytes, n, U8_MAX_LENGTH, c, error);
        out.append(bytes, static_cast<std::size_t>(n));
    };
    if (!converter_) {
        if (encoding_.isUtf8()) {
            // Invalid sequences become U+FFFD, one per byte.
            for (std::size_t i = 0; i < raw.size();) {
                const std::size_t start = i;
                const std::int32_t c = decodeUtf8(raw, i);
                if (c < 0) {
                    append(0xFFFD);
                    ++i;
                } else {
                    out.append(raw.substr(start, i - start));
                }
            }
            return out;
        }
        for (const char c : raw) {
            const auto byte = static_cast<unsigned char>(c);
            append(cp437Character(byte));
        }
        return out;
    }
    ucnv_reset(converter_);
    buffer_.resize(raw.size() * 2 + 2);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_toUChars(converter_, buffer_.data(), static_cast<int32_t>(buffer_.size()),
                                         raw.data(), static_cast<int32_t>(raw.size()), &status);
    if (U_FAILURE(status))
        return NameDecoder(NameEncoding{"CP437", {}}).decode(raw);
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(buffer_.data(), i, length, c);
        append(c);
    }
    return out;
}

void decodeLegacyNames(ZipDirectory& directory, const std::optional<NameEncoding>& imposed) {
    std::vector<std::string_view> raw;
    for (const CentralEntry& entry : directory.entries)
        if (entry.legacyName)
            raw.push_back(entry.name);
    if (raw.empty())
        return;
    const NameEncoding encoding = imposed ? *imposed : chooseNameEncoding(raw);
    if (encoding.worthANote())
        directory.namesReadAs = encoding.name;
    if (encoding.isUtf8() && !imposed)
        return; // every one is valid UTF-8 already
    NameDecoder decoder(encoding);
    for (CentralEntry& entry : directory.entries) {
        if (!entry.legacyName)
            continue;
        entry.name = directory.names.keep(decoder.decode(entry.name));
        // A trail byte 0x5C at the end of the raw name was no separator.
        entry.storedAsFolder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    }
}

} // namespace quillmere
