#include "zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quillmere::test {
namespace {

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

} // namespace

std::uint32_t le16At(const std::string& bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t le32At(const std::string& bytes, std::size_t at) {
    return le16At(bytes, at) | le16At(bytes, at + 2) << 16;
}

std::size_t directoryOffset(const std::string& bytes) {
    return le32At(bytes, bytes.size() - 22 + 16);
}

std::string rawDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string compressed(std::uint16_t method, const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 4096, '\0');
    if (method == 12) {
        auto size = static_cast<unsigned int>(out.size());
        if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0) != BZ_OK)
            throw std::runtime_error("bzip2 failed");
        out.resize(size);
        return out;
    }
    std::size_t size = 0;
    if (method == 95) {
        if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                    reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                    reinterpret_cast<uint8_t*>(out.data()), &size, out.size()) != LZMA_OK)
            throw std::runtime_error("xz failed");
        out.resize(size);
        return out;
    }
    // Zip's LZMA: version 9.20, properties size 5, then the .lzma stream without its 8-byte size (its
    // end marker closes it).
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 16;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK)
        throw std::runtime_error("lzma failed");
    std::string alone(out.size(), '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(data.data());
    stream.avail_in = data.size();
    stream.next_out = reinterpret_cast<uint8_t*>(alone.data());
    stream.avail_out = alone.size();
    const lzma_ret r = lzma_code(&stream, LZMA_FINISH);
    alone.resize(stream.total_out);
    lzma_end(&stream);
    if (r != LZMA_STREAM_END)
        throw std::runtime_error("lzma failed");
    return std::string("\x09\x14\x05\x00", 4) + alone.substr(0, 5) + alone.substr(13);
}

namespace {

// ZipCrypto, the format's traditional cipher.
struct ZipCryptoKeys {
    std::uint32_t k[3] = {0x12345678u, 0x23456789u, 0x34567890u};
    static std::uint32_t step(std::uint32_t c, unsigned char b) {
        return static_cast<std::uint32_t>(crc32(c ^ 0xFFFFFFFFu, &b, 1)) ^ 0xFFFFFFFFu;
    }
    void update(unsigned char p) {
        k[0] = step(k[0], p);
        k[1] = (k[1] + (k[0] & 0xFF)) * 134775813u + 1;
        k[2] = step(k[2], static_cast<unsigned char>(k[1] >> 24));
    }
    unsigned char encrypt(unsigned char p) {
        const std::uint32_t t = (k[2] | 2) & 0xFFFF;
        const auto c = static_cast<unsigned char>(p ^ ((t * (t ^ 1)) >> 8));
        update(p);
        return c;
    }
};

std::string zipCrypto(const std::string& password, unsigned char check, const std::string& data) {
    ZipCryptoKeys keys;
    for (const char c : password)
        keys.update(static_cast<unsigned char>(c));
    std::string plain(11, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(0x5A + 37 * i);
    plain += static_cast<char>(check);
    plain += data;
    for (char& c : plain)
        c = static_cast<char>(keys.encrypt(static_cast<unsigned char>(c)));
    return plain;
}

// WinZip AES: salt, verification value, AES-CTR (little-endian counter from 1), 10 bytes of HMAC-SHA1.
std::string winZipAes(const std::string& password, int strength, const std::string& data) {
    const int keyBytes = 8 + 8 * strength, saltBytes = 4 + 4 * strength;
    std::string salt;
    for (int i = 0; i < saltBytes; ++i)
        salt += static_cast<char>(0xA0 + 7 * i);
    unsigned char derived[66];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), saltBytes, 1000, EVP_sha1(),
                      2 * keyBytes + 2, derived);
    const EVP_CIPHER* ecb = strength == 1   ? EVP_aes_128_ecb()
                            : strength == 2 ? EVP_aes_192_ecb()
                                            : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, ecb, nullptr, derived, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string cipher = data;
    for (std::size_t at = 0; at < cipher.size(); at += 16) {
        unsigned char counter[16] = {}, stream[16];
        const std::uint64_t n = at / 16 + 1;
        for (int i = 0; i < 8; ++i)
            counter[i] = static_cast<unsigned char>(n >> (8 * i));
        int written = 0;
        EVP_EncryptUpdate(ctx, stream, &written, counter, 16);
        for (std::size_t i = 0; i < 16 && at + i < cipher.size(); ++i)
            cipher[at + i] = static_cast<char>(cipher[at + i] ^ stream[i]);
    }
    EVP_CIPHER_CTX_free(ctx);
    unsigned char code[EVP_MAX_MD_SIZE];
    unsigned int codeSize = 0;
    HMAC(EVP_sha1(), derived + keyBytes, keyBytes, reinterpret_cast<const unsigned char*>(cipher.data()),
         cipher.size(), code, &codeSize);
    return salt + std::string(reinterpret_cast<char*>(derived + 2 * keyBytes), 2) + cipher +
           std::string(reinterpret_cast<char*>(code), 10);
}

} // namespace

ZipBuilder& ZipBuilder::add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
}

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data) {
    Entry entry;
    entry.name = name;
    entry.data = data;
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::folder(const std::string& name) {
    Entry entry;
    entry.name = name;
    entry.unixMode = 040755;
    return add(std::move(entry));
}

ZipBuilder& ZipBuilder::zip64End(bool on) {
    zip64End_ = on;
    return *this;
}

ZipBuilder& ZipBuilder::disks(std::size_t partSize) {
    diskSize_ = partSize;
    return *this;
}

std::vector<std::string> ZipBuilder::parts() const {
    const std::string all = bytes();
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size(); at += diskSize_)
        out.push_back(all.substr(at, diskSize_));
    return out;
}

void ZipBuilder::writeParts(const std::string& zipPath) const {
    const std::vector<std::string> all = parts();
    const std::string stem = zipPath.substr(0, zipPath.size() - 4);
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".z%02zu", i + 1);
        std::ofstream(stem + suffix, std::ios::binary) << all[i];
    }
    std::ofstream(zipPath, std::ios::binary) << all.back();
}

std::string ZipBuilder::bytes() const {
    std::string out, central;
    std::vector<std::uint64_t> offsets;
    // Split on disks: each offset counts from the start of its disk.
    const auto diskOf = [&](std::uint64_t at) {
        return diskSize_ ? static_cast<std::uint32_t>(at / diskSize_) : 0u;
    };
    const auto within = [&](std::uint64_t at) { return diskSize_ ? at % diskSize_ : at; };
    if (diskSize_)
        put32(out, 0x08074b50);
    for (const Entry& e : entries_) {
        std::string stored = e.stored     ? *e.stored
                             : e.deflate  ? rawDeflate(e.data)
                             : e.compress ? compressed(e.method, e.data)
                                          : e.data;
        std::uint16_t method = e.deflate ? 8 : e.method;
        std::uint32_t crc =
            e.crc ? *e.crc
                  : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                     static_cast<uInt>(e.data.size())));
        std::uint16_t flags = e.flags;
        if (e.descriptor)
            flags |= 0x0008;
        if (e.compress && method == 14)
            flags |= 0x0002; // the LZMA stream ends with its end marker
        std::string extra;
        std::size_t headerBytes = 0;
        if (e.cipher == Cipher::ZipCrypto) {
            // The check byte: the CRC's high byte, or the DOS time's where the sizes follow the data.
            const auto check = static_cast<unsigned char>(
                (flags & 0x0008) && !e.checkByteFromCrc ? e.mtimeDos >> 8 : crc >> 24);
            stored = zipCrypto(e.password, check, stored);
            flags |= 0x0001;
            headerBytes = 12;
        } else if (e.cipher != Cipher::None) {
            const int strength = e.cipher == Cipher::Aes128 ? 1 : e.cipher == Cipher::Aes192 ? 2 : 3;
            stored = winZipAes(e.password, strength, stored);
            headerBytes = static_cast<std::size_t>(4 + 4 * strength + 2);
            put16(extra, 0x9901);
            put16(extra, 7);
            put16(extra, static_cast<std::uint32_t>(e.aesVersion));
            extra += "AE";
            extra += static_cast<char>(strength);
            put16(extra, method);
            method = 99;
            flags |= 0x0001;
            if (e.aesVersion == 2 && !e.crc)
                crc = 0;
        }
        if (e.tamper)
            stored[headerBytes + (stored.size() - headerBytes) / 2] ^= 0x10;
        const std::uint64_t size = e.statedSize.value_or(e.data.size());
        if (e.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, size);
            put64(extra, e.statedCompressedSize.value_or(stored.size()));
            put64(extra, e.statedOffset.value_or(e.shareDataWith ? *e.shareDataWith : out.size()));
        }
        if (e.unicodePath) {
            put16(extra, 0x7075);
            put16(extra, static_cast<std::uint32_t>(5 + e.unicodePath->size()));
            extra += '\1';
            put32(extra, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.name.data()),
                                                          static_cast<uInt>(e.name.size()))));
            extra += *e.unicodePath;
        }
        extra += e.extraField;
        const std::uint32_t small = e.zip64 ? 0xFFFFFFFF : 0;
        std::uint64_t offset = out.size();
        if (e.shareDataWith) {
            offset = *e.shareDataWith;
        } else {
            const std::string& localName = e.localName ? *e.localName : e.name;
            put32(out, 0x04034b50);
            put16(out, e.zip64 ? 45 : 20);
            put16(out, flags);
            put16(out, method);
            put32(out, e.mtimeDos);
            put32(out, e.descriptor ? 0 : crc);
            put32(out, e.descriptor ? 0 : small ? small : static_cast<std::uint32_t>(stored.size()));
            put32(out, e.descriptor ? 0 : small ? small : static_cast<std::uint32_t>(size));
            put16(out, static_cast<std::uint32_t>(localName.size()));
            put16(out, static_cast<std::uint32_t>(extra.size()));
            out += localName;
            out += extra;
            out += stored;
            if (e.descriptor) {
                if (e.descriptorSignature)
                    put32(out, 0x08074b50);
                put32(out, crc);
                if (e.descriptor64) {
                    put64(out, stored.size());
                    put64(out, e.data.size());
                } else {
                    put32(out, static_cast<std::uint32_t>(stored.size()));
                    put32(out, static_cast<std::uint32_t>(e.data.size()));
                }
            }
        }
        put32(central, 0x02014b50);
        put16(central, e.madeBy);
        put16(central, e.zip64 ? 45 : 20);
        put16(central, flags);
        put16(central, method);
        put32(central, e.mtimeDos);
        put32(central, crc);
        put32(central,
              small ? small : static_cast<std::uint32_t>(e.statedCompressedSize.value_or(stored.size())));
        put32(central, small ? small : static_cast<std::uint32_t>(size));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        put16(central, 0);
        put16(central, diskOf(offset));
        put16(central, 0);
        put32(central, e.unixMode << 16);
        put32(central, small ? small : static_cast<std::uint32_t>(e.statedOffset.value_or(within(offset))));
        central += e.name;
        central += extra;
    }
    const std::uint64_t directoryOffset = out.size();
    out += central;
    if (zip64End_) {
        const std::uint64_t recordOffset = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries_.size());
        put64(out, entries_.size());
        put64(out, central.size());
        put64(out, directoryOffset);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, recordOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    // The last disk holds the end record; its number is the count of disks before it.
    const std::uint32_t lastDisk =
        diskSize_ ? static_cast<std::uint32_t>((out.size() + 18 - 1) / diskSize_) : 0;
    put16(out, lastDisk);
    put16(out, diskOf(directoryOffset));
    put16(out, zip64End_ ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    put16(out, zip64End_ ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    put32(out, zip64End_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64End_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(within(directoryOffset)));
    put16(out, 0);
    return out;
}

void ZipBuilder::writeTo(const std::string& path) const {
    std::ofstream(path, std::ios::binary) << bytes();
}

void writeLibarchiveZip(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& items,
                        const char* compression, const char* encryption, const char* password) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_format_option(writer, "zip", "compression", compression);
    if (encryption) {
        if (archive_write_set_format_option(writer, "zip", "encryption", encryption) != ARCHIVE_OK ||
            archive_write_set_passphrase(writer, password) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer));
    }
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const auto& [name, data] : items) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        const bool folder = !name.empty() && name.back() == '/';
        archive_entry_set_filetype(entry, folder ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, folder ? 0755 : 0644);
        archive_entry_set_size(entry, folder ? 0 : static_cast<la_int64_t>(data.size()));
        archive_entry_set_mtime(entry, 1700000000, 0);
        archive_write_header(writer, entry);
        if (!folder)
            archive_write_data(writer, data.data(), data.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

void writeLargeZeroZip(const std::string& path, const std::string& name, std::uint64_t size) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_format_option(writer, "zip", "compression-level", "1");
    if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(writer, entry);
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        archive_write_data(writer, zeros.data(), n);
        left -= n;
    }
    archive_entry_free(entry);
    archive_write_close(writer);
    archive_write_free(writer);
}

} // namespace quillmere::test
