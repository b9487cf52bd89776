// parallel-inflate-bench make log|half-random MiB OUT.zip: writes a zip of one deflated entry (level 6):
// log-like text, or text and random bytes in turn (32 KiB each).
// parallel-inflate-bench run ARCHIVE.zip THREADS...: inflates that entry serially (the decoder entries
// use) and with the parallel decoder on each thread count, checks size and CRC-32, and prints the times.
#include "extract/decode/checksum.h"
#include "extract/decode/inflate_data.h"
#include "extract/decode/parallel_inflate.h"
#include "extract/plan/archive_file.h"

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quillmere::EntryData;

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

void logLines(std::string& out, std::size_t size, Random& random) {
    static const char* const words[] = {"GET",  "POST",  "/index.html", "/api/v1/items", "200",   "404",
                                        "user", "login", "session",     "timeout",       "retry", "cache",
                                        "miss", "hit",   "worker",      "queue",         "ok",    "WARN"};
    char line[256];
    while (out.size() < size) {
        const std::uint64_t r = random.next();
        int n = std::snprintf(
            line, sizeof line, "2026-12-19T%02u:%02u:%02u.%03u host%02u %s %s %s id=%u ms=%u\n",
            unsigned(r % 24), unsigned(r >> 5 % 60) % 60, unsigned(r >> 11) % 60, unsigned(r >> 17) % 1000,
            unsigned(r >> 27) % 16, words[(r >> 31) % 18], words[(r >> 36) % 18], words[(r >> 41) % 18],
            unsigned(r >> 20) % 100000, unsigned(r >> 46) % 5000);
        out.append(line, static_cast<std::size_t>(n));
    }
    out.resize(size);
}

void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

int make(const char* kind, std::uint64_t mib, const char* path) {
    const bool half = std::strcmp(kind, "half-random") == 0;
    FILE* out = std::fopen(path, "wb");
    if (!out)
        return 1;
    const std::string name = "data";
    std::string header(30 + name.size(), '\0');
    std::fwrite(header.data(), 1, header.size(), out);
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Random random{0x9E3779B97F4A7C15ull};
    const std::uint64_t total = mib << 20;
    std::uint64_t done = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::vector<unsigned char> buffer(1 << 20);
    std::string piece;
    while (done < total) {
        piece.clear();
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, total - done));
        while (piece.size() < size) {
            const std::size_t part = std::min<std::size_t>(32768, size - piece.size());
            if (half && (piece.size() / 32768) % 2 == 1) {
                for (std::size_t i = 0; i < part; ++i)
                    piece += static_cast<char>(random.next() >> 24);
            } else {
                std::string text;
                logLines(text, part, random);
                piece += text;
            }
        }
        crc = static_cast<std::uint32_t>(
            crc32_z(crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
        done += size;
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(piece.size());
        const int flush = done == total ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            const std::size_t n = buffer.size() - z.avail_out;
            std::fwrite(buffer.data(), 1, n, out);
            compressed += n;
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, 0);
    put16(local, 8);
    put16(local, 0);
    put16(local, 0x21);
    put32(local, crc);
    put32(local, static_cast<std::uint32_t>(compressed));
    put32(local, static_cast<std::uint32_t>(total));
    put16(local, static_cast<unsigned>(name.size()));
    put16(local, 0);
    local += name;
    std::string central;
    put32(central, 0x02014b50);
    put16(central, 20);
    central += local.substr(4, 26);
    put16(central, 0); // comment
    put16(central, 0); // disk
    put16(central, 0);
    put32(central, 0);
    put32(central, 0); // offset
    central += name;
    std::string end;
    put32(end, 0x06054b50);
    put32(end, 0);
    put16(end, 1);
    put16(end, 1);
    put32(end, static_cast<std::uint32_t>(central.size()));
    put32(end, static_cast<std::uint32_t>(local.size() + compressed));
    put16(end, 0);
    std::fwrite(central.data(), 1, central.size(), out);
    std::fwrite(end.data(), 1, end.size(), out);
    std::fseek(out, 0, SEEK_SET);
    std::fwrite(local.data(), 1, local.size(), out);
    std::fclose(out);
    std::printf("%s: %llu MiB into %llu bytes, crc %08x\n", path, static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(compressed), crc);
    return 0;
}

struct Run {
    double seconds;
    std::uint64_t size;
    bool ok;
};

Run timedSerial(const quillmere::DataRange& range, std::uint32_t& crc) {
    const auto start = std::chrono::steady_clock::now();
    quillmere::DataBuffers buffers;
    quillmere::InflateData data(range, buffers);
    Run result{0, 0, true};
    crc = 0;
    for (;;) {
        const char* block;
        std::size_t n;
        const EntryData::Read r = data.next(block, n);
        if (r == EntryData::Read::End)
            break;
        if (r == EntryData::Read::Failed) {
            result.ok = false;
            break;
        }
        crc = quillmere::crc32Update(crc, block, n); // as entries are checked
        result.size += n;
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

int run(const char* path, int argc, char** argv) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    unsigned char local[30];
    if (::pread(fd, local, 30, 0) != 30)
        return 1;
    const auto get16 = [&](int at) { return unsigned(local[at]) | unsigned(local[at + 1]) << 8; };
    const auto get32 = [&](int at) { return std::uint32_t(get16(at)) | std::uint32_t(get16(at + 2)) << 16; };
    const std::uint32_t crc = get32(14);
    const std::uint64_t compressed = get32(18);
    const std::uint64_t size = get32(22);
    const std::uint64_t start = 30 + get16(26) + get16(28);
    quillmere::ArchiveFile file;
    file.add(fd, static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END)));
    const quillmere::DataRange range{&file, start, start + compressed};

    std::uint32_t serialCrc = 0;
    const Run serial = timedSerial(range, serialCrc);
    std::printf("serial:      %7.3f s  %7.1f MiB/s  %s\n", serial.seconds,
                double(size) / (1 << 20) / serial.seconds,
                serial.ok && serial.size == size && serialCrc == crc ? "ok" : "WRONG");
    for (int i = 0; i < argc; ++i) {
        quillmere::ParallelInflateOptions options;
        options.threads = static_cast<unsigned>(std::atoi(argv[i]));
        const auto begin = std::chrono::steady_clock::now();
        quillmere::ParallelInflate data(range, options);
        std::uint64_t got = 0;
        bool ok = true;
        for (;;) {
            const char* block;
            std::size_t n;
            const EntryData::Read r = data.next(block, n);
            if (r == EntryData::Read::End)
                break;
            if (r == EntryData::Read::Failed) {
                ok = false;
                break;
            }
            got += n;
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const auto counts = data.counts();
        std::printf("%2u threads:  %7.3f s  %7.1f MiB/s  %.2fx serial  chunks used %llu, serial %llu  %s\n",
                    options.threads, s, double(size) / (1 << 20) / s, serial.seconds / s,
                    static_cast<unsigned long long>(counts.used),
                    static_cast<unsigned long long>(counts.serial),
                    ok && got == size && data.crc() == crc ? "ok" : "WRONG");
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 5 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr, "usage: parallel-inflate-bench make log|half-random MiB OUT.zip\n"
                         "       parallel-inflate-bench run ARCHIVE.zip THREADS...\n");
    return 2;
}
