#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillmere {

// What an encrypted entry's data begins with, read once before any password is tried: ZipCrypto's
// 12-byte header, or WinZip AES's salt and password verification value.
struct EntryLock {
    enum class Cipher { ZipCrypto, Aes };
    Cipher cipher = Cipher::ZipCrypto;
    std::uint16_t method = 0;      // the compression method of the data under the cipher
    bool crcStored = true;         // AE-2 leaves the CRC out and relies on the authentication code
    unsigned char header[12] = {}; // ZipCrypto: the encryption header as stored
    unsigned char check = 0;       // ZipCrypto: what the header's last byte decrypts to
    int otherCheck = -1;           // ZipCrypto: a second value some writers give it, or -1
    unsigned keyBytes = 0;         // AES: 16, 24 or 32
    unsigned saltBytes = 0;        // AES: 8, 12 or 16
    unsigned char salt[16] = {};
    unsigned char verifier[2] = {};
    DataRange data;           // the ciphertext of the compressed data itself (no header, no code)
    std::uint64_t codeAt = 0; // AES: where the 10-byte authentication code lies
};

// Reads the encryption header of an encrypted entry of file. Returns the entry's reason when it cannot
// be read with any password ("damaged data", "unsupported compression method"), else an empty string.
std::string readEntryLock(const ArchiveFile& file, const CentralEntry& entry, EntryLock& lock);

// The keys one password gives for one entry, wiped when they go.
class EntryKey {
  public:
    // Null when the password fails the entry's password check (ZipCrypto's check byte, which a wrong
    // password passes once in 256 times, twice where two values are taken; AES's 2-byte verification value,
    // once in 65,536 times). For AES this derives the keys (PBKDF2-HMAC-SHA1, 1,000 rounds).
    static std::unique_ptr<EntryKey> open(const EntryLock& lock, std::string_view password);
    ~EntryKey();
    EntryKey(const EntryKey&) = delete;
    EntryKey& operator=(const EntryKey&) = delete;

    const EntryLock& lock() const { return lock_; }
    // A cipher positioned at the start of the compressed data (each reader of the entry gets its own).
    std::unique_ptr<StreamCipher> cipher() const;

  private:
    explicit EntryKey(const EntryLock& lock) : lock_(lock) {}

    const EntryLock& lock_;
    std::uint32_t zipKeys_[3] = {}; // ZipCrypto: the three keys after the header
    unsigned char aesKey_[32] = {}; // AES: the encryption key and the authentication key
    unsigned char macKey_[32] = {};
};

} // namespace quillmere
