#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::test {

// Writes zip archives byte by byte, so that tests can make exactly the archive a case needs: hostile
// names, wrong checksums, names that disagree, ZIP64 fields, overlapping data.
class ZipBuilder {
  public:
    enum class Cipher { None, ZipCrypto, Aes128, Aes192, Aes256 };
    struct Entry {
        std::string name;         // raw bytes as stored
        std::string data;         // uncompressed contents
        bool deflate = false;     // method 8 instead of stored
        std::uint16_t method = 0; // used when not 0 and not deflating (e.g. 9 for an unsupported one)
        std::uint16_t flags = 0;  // 0x0800 UTF-8, 0x0001 encrypted
        std::uint16_t madeBy = 3 << 8 | 30; // Unix
        std::uint32_t unixMode = 0100644;
        std::optional<std::uint32_t> crc = std::nullopt;       // a wrong value on purpose
        std::optional<std::string> localName = std::nullopt;   // a local header name that differs
        std::optional<std::string> unicodePath = std::nullopt; // Info-ZIP 0x7075 field
        bool zip64 = false;                                    // sizes and offset in the ZIP64 extra field
        std::uint32_t mtimeDos = 0x5a215c00;                   // 2025-01-01 11:32:00
        std::optional<std::uint64_t> shareDataWith =
            std::nullopt;            // overlapping: reuse an earlier entry's offset
        std::string extraField = {}; // raw extra fields appended to both headers
        bool compress = false;       // compress data with method: 12 bzip2, 14 LZMA (end marker), 95 XZ
        // Encrypted with password: ZipCrypto (flag bit 0) or WinZip AES (method 99 with the real method in
        // its 0x9901 field; AE-2 stores CRC 0, AE-1 the CRC).
        Cipher cipher = Cipher::None;
        std::string password = {};
        int aesVersion = 2;
        bool tamper = false;           // flip a bit of the encrypted data (after any header)
        bool checkByteFromCrc = false; // ZipCrypto's check byte from the CRC also where flag bit 3 is set
        // Sizes and offsets that lie (in the ZIP64 field when zip64, else in the 32-bit fields).
        std::optional<std::uint64_t> statedCompressedSize = std::nullopt;
        std::optional<std::uint64_t> statedOffset = std::nullopt;
        std::optional<std::uint64_t> statedSize = std::nullopt; // uncompressed
        // Sizes and CRC after the data (flag bit 3), zero in the local header; with or without the
        // descriptor's signature, with 32- or 64-bit sizes.
        bool descriptor = false;
        bool descriptorSignature = true;
        bool descriptor64 = false;
        // The bytes stored for the entry, as given (data is then only its stated contents and CRC): a
        // stream with bytes after its end, or one that is not deflate at all.
        std::optional<std::string> stored = std::nullopt;
    };

    ZipBuilder& add(Entry entry);
    ZipBuilder& file(const std::string& name, const std::string& data);
    ZipBuilder& folder(const std::string& name);
    ZipBuilder& zip64End(bool on = true);
    // A split archive on disks of partSize bytes each (the marker that starts the first, offsets counted
    // per disk, disk numbers in the records), as zip -s writes them.
    ZipBuilder& disks(std::size_t partSize);

    std::string bytes() const;
    void writeTo(const std::string& path) const;
    // For disks(): the parts, the last one being the ".zip"; writes NAME.z01, NAME.z02 ... beside zipPath.
    std::vector<std::string> parts() const;
    void writeParts(const std::string& zipPath) const;

  private:
    std::vector<Entry> entries_;
    bool zip64End_ = false;
    std::size_t diskSize_ = 0;
};

// Little-endian fields of an archive's bytes, for tests that read or alter what was built.
std::uint32_t le16At(const std::string& bytes, std::size_t at);
std::uint32_t le32At(const std::string& bytes, std::size_t at);
// Where the directory starts, as the end record (the last 22 bytes, no comment) says.
std::size_t directoryOffset(const std::string& bytes);

// data as a raw deflate stream (no zlib header), as zip entries hold it.
std::string rawDeflate(const std::string& data);

// data compressed as a zip entry of that method holds it: 12 bzip2, 14 LZMA (with its end marker), 95 XZ.
std::string compressed(std::uint16_t method, const std::string& data);

// Writes a zip with libarchive, deflate by default: name -> contents ("name/" a folder). With encryption
// ("zipcrypt", "aes128", "aes256"), every file is encrypted with password.
void writeLibarchiveZip(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& items,
                        const char* compression = "deflate", const char* encryption = nullptr,
                        const char* password = nullptr);

// Writes a zip holding one entry of `size` zero bytes, streamed, so that tests get large entries cheaply.
void writeLargeZeroZip(const std::string& path, const std::string& name, std::uint64_t size);

} // namespace quillmere::test
