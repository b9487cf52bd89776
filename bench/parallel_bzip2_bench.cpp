// parallel-bzip2-bench text MiB OUT: writes MiB of log-like text (to be zipped with bzip2 by another tool).
// parallel-bzip2-bench run ARCHIVE.zip THREADS...: decodes the archive's first entry (bzip2, sizes in its
// local header) serially (the decoder entries use) and with the parallel decoder on each thread count,
// checks size and CRC-32, and prints the times. QUILLMERE_BZIP2_BUDGET_MIB sets the decoder's memory budget.
#include "extract/decode/bzip2_data.h"
#include "extract/decode/checksum.h"
#include "extract/decode/parallel_bzip2.h"
#include "extract/plan/archive_file.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

int text(std::uint64_t mib, const char* path) {
    static const char* const words[] = {"GET",  "POST",  "/index.html", "/api/v1/items", "200",   "404",
                                        "user", "login", "session",     "timeout",       "retry", "cache",
                                        "miss", "hit",   "worker",      "queue",         "ok",    "WARN"};
    FILE* out = std::fopen(path, "wb");
    if (!out)
        return 1;
    Random random{0x9E3779B97F4A7C15ull};
    const std::uint64_t total = mib << 20;
    char line[256];
    for (std::uint64_t done = 0; done < total;) {
        const std::uint64_t r = random.next();
        const int n = std::snprintf(
            line, sizeof line, "2026-12-19T%02u:%02u:%02u.%03u host%02u %s %s %s id=%u ms=%u\n",
            unsigned(r % 24), unsigned(r >> 5) % 60, unsigned(r >> 11) % 60, unsigned(r >> 17) % 1000,
            unsigned(r >> 27) % 16, words[(r >> 31) % 18], words[(r >> 36) % 18], words[(r >> 41) % 18],
            unsigned(r >> 20) % 100000, unsigned(r >> 46) % 5000);
        const std::size_t size = std::min<std::uint64_t>(static_cast<std::size_t>(n), total - done);
        std::fwrite(line, 1, size, out);
        done += size;
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

struct Result {
    double seconds = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    bool ok = true;
};

Result drain(EntryData& data, std::chrono::steady_clock::time_point start) {
    Result result;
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
        result.crc = quillmere::crc32Update(result.crc, block, n); // as entries are checked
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
    if (get16(8) != 12) {
        std::fprintf(stderr, "%s: the first entry is not bzip2\n", path);
        return 1;
    }
    const std::uint32_t crc = get32(14);
    const std::uint64_t compressed = get32(18);
    const std::uint64_t size = get32(22);
    const std::uint64_t start = 30 + get16(26) + get16(28);
    quillmere::ArchiveFile file;
    file.add(fd, static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END)));
    const quillmere::DataRange range{&file, start, start + compressed};

    const auto serialStart = std::chrono::steady_clock::now();
    quillmere::DataBuffers buffers;
    quillmere::Bzip2Data serialData(range, buffers);
    const Result serial = drain(serialData, serialStart);
    std::printf("serial:      %7.3f s  %7.1f MiB/s  %s\n", serial.seconds,
                double(size) / (1 << 20) / serial.seconds,
                serial.ok && serial.size == size && serial.crc == crc ? "ok" : "WRONG");
    for (int i = 0; i < argc; ++i) {
        quillmere::ParallelBzip2Options options;
        options.threads = static_cast<unsigned>(std::atoi(argv[i]));
        if (const char* budget = std::getenv("QUILLMERE_BZIP2_BUDGET_MIB")) // to measure the default by
            options.memoryBudget = std::size_t{std::strtoul(budget, nullptr, 10)} << 20;
        const auto begin = std::chrono::steady_clock::now();
        quillmere::ParallelBzip2 data(range, options);
        const Result got = drain(data, begin);
        const auto counts = data.counts();
        std::printf("%2u threads:  %7.3f s  %7.1f MiB/s  %.2fx serial  blocks ahead %llu, again %llu%s  %s\n",
                    options.threads, got.seconds, double(size) / (1 << 20) / got.seconds,
                    serial.seconds / got.seconds, static_cast<unsigned long long>(counts.used),
                    static_cast<unsigned long long>(counts.own), counts.serial ? ", serial" : "",
                    got.ok && got.size == size && got.crc == crc ? "ok" : "WRONG");
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc == 4 && std::strcmp(argv[1], "text") == 0)
        return text(std::strtoull(argv[2], nullptr, 10), argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0)
        return run(argv[2], argc - 3, argv + 3);
    std::fprintf(stderr, "usage: parallel-bzip2-bench text MiB OUT\n"
                         "       parallel-bzip2-bench run ARCHIVE.zip THREADS...\n");
    return 2;
}
