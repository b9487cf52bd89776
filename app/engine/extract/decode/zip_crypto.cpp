// The two ciphers of zip archives. ZipCrypto (the format's traditional cipher) is three keys updated with
// CRC-32 steps, which no library carries, so it is written here. WinZip AES is built from OpenSSL's
// libcrypto: PBKDF2-HMAC-SHA1 for the keys, AES in ECB mode to make the counter mode the format uses (a
// little-endian counter from 1, which OpenSSL's own CTR mode, big-endian, does not give), and HMAC-SHA1
// over the ciphertext, whose first 10 bytes the entry stores after its data.
#include "zip_crypto.h"

#include "extract/report/archive_outcome.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

namespace quillmere {
namespace {

constexpr std::size_t kZipCryptoHeader = 12;
constexpr std::size_t kAesCode = 10;
constexpr int kAesRounds = 1000;

bool readAt(const ArchiveFile& file, void* out, std::size_t size, std::uint64_t at) {
    return file.readExact(out, size, at);
}

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

struct ZipCryptoKeys {
    std::uint32_t k[3] = {0x12345678u, 0x23456789u, 0x34567890u};

    static std::uint32_t crcStep(std::uint32_t crc, unsigned char byte) {
        return kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    void update(unsigned char plain) {
        k[0] = crcStep(k[0], plain);
        k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
        k[2] = crcStep(k[2], static_cast<unsigned char>(k[1] >> 24));
    }
    unsigned char decrypt(unsigned char c) {
        const std::uint32_t t = (k[2] | 2) & 0xFFFF;
        const auto plain = static_cast<unsigned char>(c ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
        update(plain);
        return plain;
    }
    void wipe() { OPENSSL_cleanse(k, sizeof k); }
};

class ZipCryptoCipher : public StreamCipher {
  public:
    explicit ZipCryptoCipher(const std::uint32_t (&keys)[3]) { std::memcpy(keys_.k, keys, sizeof keys_.k); }
    ~ZipCryptoCipher() override { keys_.wipe(); }
    ZipCryptoCipher(const ZipCryptoCipher&) = delete;
    ZipCryptoCipher& operator=(const ZipCryptoCipher&) = delete;

    void decrypt(char* data, std::size_t size) override {
        // In locals whose address is never taken, so that they stay in registers: the stores through
        // bytes (which may alias anything) would otherwise make every key be read and written per byte.
        std::uint32_t k0 = keys_.k[0], k1 = keys_.k[1], k2 = keys_.k[2];
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            const std::uint32_t t = (k2 | 2) & 0xFFFF;
            const auto plain =
                static_cast<unsigned char>(bytes[i] ^ static_cast<unsigned char>((t * (t ^ 1)) >> 8));
            bytes[i] = plain;
            k0 = ZipCryptoKeys::crcStep(k0, plain);
            k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
            k2 = ZipCryptoKeys::crcStep(k2, static_cast<unsigned char>(k1 >> 24));
        }
        keys_.k[0] = k0;
        keys_.k[1] = k1;
        keys_.k[2] = k2;
    }

  private:
    ZipCryptoKeys keys_;
};

const EVP_CIPHER* aesEcb(unsigned keyBytes) {
    switch (keyBytes) {
    case 16:
        return EVP_aes_128_ecb();
    case 24:
        return EVP_aes_192_ecb();
    default:
        return EVP_aes_256_ecb();
    }
}

// HMAC-SHA1, fetched once for the process.
EVP_MAC* hmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

class AesCipher : public StreamCipher {
  public:
    AesCipher(const EntryLock& lock, const unsigned char* key, const unsigned char* macKey)
        : lock_(lock), position_(lock.data.start) {
        aes_ = EVP_CIPHER_CTX_new();
        mac_ = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
        char digest[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!aes_ || !mac_ || EVP_EncryptInit_ex(aes_, aesEcb(lock.keyBytes), nullptr, key, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(aes_, 0) != 1 ||
            EVP_MAC_init(mac_, macKey, lock.keyBytes, params) != 1) {
            release();
            throw std::bad_alloc();
        }
    }
    ~AesCipher() override {
        release();
        OPENSSL_cleanse(stream_, sizeof stream_);
    }
    AesCipher(const AesCipher&) = delete;
    AesCipher& operator=(const AesCipher&) = delete;

    void decrypt(char* data, std::size_t size) override {
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        EVP_MAC_update(mac_, bytes, size); // the code covers the ciphertext
        position_ += size;
        for (std::size_t i = 0; i < size; ++i) {
            if (used_ == sizeof stream_)
                refill();
            bytes[i] ^= stream_[used_++];
        }
    }

    bool finish() override {
        // What the decoder left unread still counts.
        unsigned char rest[16 * 1024];
        while (position_ < lock_.data.end) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof rest, lock_.data.end - position_));
            if (!readAt(*lock_.data.file, rest, n, position_))
                return false;
            EVP_MAC_update(mac_, rest, n);
            position_ += n;
        }
        unsigned char stored[kAesCode];
        unsigned char code[EVP_MAX_MD_SIZE];
        std::size_t codeSize = 0;
        return readAt(*lock_.data.file, stored, sizeof stored, lock_.codeAt) &&
               EVP_MAC_final(mac_, code, &codeSize, sizeof code) == 1 && codeSize >= kAesCode &&
               CRYPTO_memcmp(code, stored, kAesCode) == 0;
    }

  private:
    void refill() {
        // Counter blocks 1, 2, 3 ... as 128-bit little-endian numbers, encrypted in one call.
        unsigned char counters[sizeof stream_] = {};
        for (std::size_t block = 0; block < sizeof stream_ / 16; ++block) {
            ++counter_;
            for (int i = 0; i < 8; ++i)
                counters[block * 16 + i] = static_cast<unsigned char>(counter_ >> (8 * i));
        }
        int written = 0;
        if (EVP_EncryptUpdate(aes_, stream_, &written, counters, sizeof counters) != 1 ||
            written != static_cast<int>(sizeof counters))
            throw std::bad_alloc();
        used_ = 0;
    }
    void release() {
        EVP_CIPHER_CTX_free(aes_); // both wipe their keys
        EVP_MAC_CTX_free(mac_);
        aes_ = nullptr;
        mac_ = nullptr;
    }

    const EntryLock& lock_;
    std::uint64_t position_;
    EVP_CIPHER_CTX* aes_ = nullptr;
    EVP_MAC_CTX* mac_ = nullptr;
    std::uint64_t counter_ = 0;
    unsigned char stream_[16 * 256] = {};
    std::size_t used_ = sizeof stream_;
};

} // namespace

std::string readEntryLock(const ArchiveFile& file, const CentralEntry& entry, EntryLock& lock) {
    if ((entry.flags & 0x0040) != 0)
        return reason::kUnsupportedMethod; // PKWARE's strong encryption
    lock.data.file = &file;
    if (entry.method == 99) {
        if (entry.aesVersion == 0)
            return reason::kDamagedData; // no AES field says how it was encrypted
        if (entry.aesStrength < 1 || entry.aesStrength > 3 || entry.aesVersion > 2)
            return reason::kUnsupportedMethod;
        lock.cipher = EntryLock::Cipher::Aes;
        lock.method = entry.aesMethod;
        lock.crcStored = entry.aesVersion == 1;
        lock.keyBytes = 8u + 8u * entry.aesStrength;
        lock.saltBytes = 4u + 4u * entry.aesStrength;
        if (entry.compressedSize < lock.saltBytes + 2 + kAesCode ||
            !readAt(file, lock.salt, lock.saltBytes, entry.dataStart()) ||
            !readAt(file, lock.verifier, 2, entry.dataStart() + lock.saltBytes))
            return reason::kDamagedData;
        lock.data.start = entry.dataStart() + lock.saltBytes + 2;
        lock.data.end = entry.dataEnd() - kAesCode;
        lock.codeAt = lock.data.end;
        return {};
    }
    lock.cipher = EntryLock::Cipher::ZipCrypto;
    lock.method = entry.method;
    if (entry.compressedSize < kZipCryptoHeader ||
        !readAt(file, lock.header, sizeof lock.header, entry.dataStart()))
        return reason::kDamagedData;
    // The header's last byte is the CRC's high byte, or, where the sizes and CRC follow the data (flag bit
    // 3), the high byte of the local header's DOS time, which the writer knew when it began. Some writers
    // that set bit 3 still give the CRC's byte: both are taken there (a wrong password that passes only
    // costs a decoding, which its CRC then refuses).
    if ((entry.flags & 0x0008) != 0) {
        unsigned char time[2];
        if (!readAt(file, time, sizeof time, entry.localHeaderOffset + 10))
            return reason::kDamagedData;
        lock.check = time[1];
        lock.otherCheck = static_cast<unsigned char>(entry.crc >> 24);
    } else {
        lock.check = static_cast<unsigned char>(entry.crc >> 24);
    }
    lock.data.start = entry.dataStart() + kZipCryptoHeader;
    lock.data.end = entry.dataEnd();
    return {};
}

std::unique_ptr<EntryKey> EntryKey::open(const EntryLock& lock, std::string_view password) {
    std::unique_ptr<EntryKey> key(new EntryKey(lock));
    if (lock.cipher == EntryLock::Cipher::ZipCrypto) {
        ZipCryptoKeys keys;
        for (const char c : password)
            keys.update(static_cast<unsigned char>(c));
        unsigned char last = 0;
        for (const unsigned char c : lock.header)
            last = keys.decrypt(c);
        std::memcpy(key->zipKeys_, keys.k, sizeof keys.k);
        keys.wipe();
        if (last != lock.check && last != lock.otherCheck)
            return nullptr;
        return key;
    }
    unsigned char derived[2 * 32 + 2];
    const std::size_t size = 2 * lock.keyBytes + 2;
    const bool derivedOk = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), lock.salt,
                                             static_cast<int>(lock.saltBytes), kAesRounds, EVP_sha1(),
                                             static_cast<int>(size), derived) == 1;
    const bool matches = derivedOk && std::memcmp(derived + 2 * lock.keyBytes, lock.verifier, 2) == 0;
    std::memcpy(key->aesKey_, derived, lock.keyBytes);
    std::memcpy(key->macKey_, derived + lock.keyBytes, lock.keyBytes);
    OPENSSL_cleanse(derived, sizeof derived);
    if (!derivedOk)
        throw std::bad_alloc();
    return matches ? std::move(key) : nullptr;
}

EntryKey::~EntryKey() {
    OPENSSL_cleanse(zipKeys_, sizeof zipKeys_);
    OPENSSL_cleanse(aesKey_, sizeof aesKey_);
    OPENSSL_cleanse(macKey_, sizeof macKey_);
}

std::unique_ptr<StreamCipher> EntryKey::cipher() const {
    if (lock_.cipher == EntryLock::Cipher::ZipCrypto)
        return std::make_unique<ZipCryptoCipher>(zipKeys_);
    return std::make_unique<AesCipher>(lock_, aesKey_, macKey_);
}

} // namespace quillmere
