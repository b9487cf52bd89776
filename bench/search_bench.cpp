// search-bench [--threads N] ROOT: the window's search over ROOT, with N threads reading folders (default:
// one per core, at most 16; 1 is the walk alone). Prints the archive list in list order, one raw path a
// line, on standard output, then a summary line on standard error. Exits 2 when ROOT cannot be read.
#include "search/archive_search.h"
#include "system/thread_count.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[]) {
    unsigned threads = quillmere::defaultThreadCount();
    if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
        const long n = std::strtol(argv[2], nullptr, 10);
        if (n < 1 || n > 64) {
            std::fprintf(stderr, "search-bench: --threads takes 1 to 64\n");
            return 2;
        }
        threads = static_cast<unsigned>(n);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: search-bench [--threads N] ROOT\n");
        return 2;
    }
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    const auto start = std::chrono::steady_clock::now();
    quillmere::SearchCallbacks callbacks;
    callbacks.threads = threads;
    callbacks.archivesFound = [](std::vector<std::string>&& paths) {
        for (const std::string& path : paths) {
            std::fwrite(path.data(), 1, path.size(), stdout);
            std::fputc('\n', stdout);
        }
    };
    try {
        const quillmere::SearchSummary summary = quillmere::searchArchives(argv[1], callbacks);
        std::fflush(stdout);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(stderr, "archives %zu, folders %zu, skipped %zu, seconds %.3f\n", summary.archivesFound,
                     summary.foldersVisited, summary.skipped.size(), seconds);
    } catch (const quillmere::FolderReadError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    return 0;
}
