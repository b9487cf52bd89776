#include "zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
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

std::string ZipBuilder::bytes() const {
    std::string out, central;
    std::vector<std::uint64_t> offsets;
    for (const Entry& e : entries_) {
        const std::string stored = e.stored ? *e.stored : e.deflate ? rawDeflate(e.data) : e.data;
        const std::uint16_t method = e.deflate ? 8 : e.method;
        const std::uint32_t crc =
            e.crc ? *e.crc
                  : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                                     static_cast<uInt>(e.data.size())));
        std::string extra;
        if (e.zip64) {
            put16(extra, 0x0001);
            put16(extra, 24);
            put64(extra, e.data.size());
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
            put16(out, e.flags);
            put16(out, method);
            put32(out, e.mtimeDos);
            put32(out, crc);
            put32(out, small ? small : static_cast<std::uint32_t>(stored.size()));
            put32(out, small ? small : static_cast<std::uint32_t>(e.data.size()));
            put16(out, static_cast<std::uint32_t>(localName.size()));
            put16(out, static_cast<std::uint32_t>(extra.size()));
            out += localName;
            out += extra;
            out += stored;
        }
        put32(central, 0x02014b50);
        put16(central, e.madeBy);
        put16(central, e.zip64 ? 45 : 20);
        put16(central, e.flags);
        put16(central, method);
        put32(central, e.mtimeDos);
        put32(central, crc);
        put32(central,
              small ? small : static_cast<std::uint32_t>(e.statedCompressedSize.value_or(stored.size())));
        put32(central, small ? small : static_cast<std::uint32_t>(e.data.size()));
        put16(central, static_cast<std::uint32_t>(e.name.size()));
        put16(central, static_cast<std::uint32_t>(extra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, e.unixMode << 16);
        put32(central, small ? small : static_cast<std::uint32_t>(e.statedOffset.value_or(offset)));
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
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64End_ ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    put16(out, zip64End_ ? 0xFFFF : static_cast<std::uint32_t>(entries_.size()));
    put32(out, zip64End_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64End_ ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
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
