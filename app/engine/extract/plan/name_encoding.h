#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct UConverter;

namespace quillmere {

struct ZipDirectory;

// How the names of one archive that carry no UTF-8 flag are read.
struct NameEncoding {
    std::string name;      // as the report names it: "UTF-8", "CP437", "CP866", "Shift_JIS", ...
    std::string converter; // ICU's converter; empty for UTF-8 and CP437, which are read without ICU

    bool isUtf8() const { return name == "UTF-8"; }
    bool isCp437() const { return name == "CP437"; }
    // Read in a code page other than the format's own or UTF-8: the report says so.
    bool worthANote() const { return !isUtf8() && !isCp437(); }
};

// The encoding a user names: one of the code pages we choose from, by its name or number ("CP866",
// "koi8-r", "932", "Shift_JIS", "GBK"), or any converter name or alias ICU knows. Nothing when neither
// knows it.
std::optional<NameEncoding> namedEncoding(std::string_view name);

// The one reading of all of an archive's unflagged names: UTF-8 when every one is valid UTF-8; else the
// legacy code page that reads all of them as plain text of one script (letters, no control or
// box-drawing characters), CP437 on a tie or when the names hold too few non-ASCII bytes to tell. The
// same bytes give the same choice on every machine and in every locale.
NameEncoding chooseNameEncoding(const std::vector<std::string_view>& names);

// Decodes names in one encoding, its converter opened once. Bytes the encoding cannot read come out as
// U+FFFD, so a name never fails to decode.
class NameDecoder {
  public:
    explicit NameDecoder(NameEncoding encoding);
    ~NameDecoder();
    NameDecoder(const NameDecoder&) = delete;
    NameDecoder& operator=(const NameDecoder&) = delete;

    std::string decode(std::string_view raw);

  private:
    NameEncoding encoding_;
    UConverter* converter_ = nullptr;
    std::u16string buffer_;
};

// Reads every name of the directory that was kept as raw bytes (no UTF-8 flag, no Unicode path field) in
// the archive's one encoding: the imposed one when given, else the one chooseNameEncoding picks from all
// of them. The choice is kept in the directory.
void decodeLegacyNames(ZipDirectory& directory, const std::optional<NameEncoding>& imposed);

} // namespace quillmere
