// extract-bench DEST ARCHIVE...: extracts the archives in that order into DEST with the window's engine and
// settings. One line per archive on standard output (status, a tab, the path) with each problem below it,
// then a summary on standard error. Exits 0 when every archive is ok, 1 otherwise.
#include "extract/batch_report.h"
#include "extract/zip_component.h"

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract-bench DEST ARCHIVE...\n");
        return 2;
    }
    using quillmere::escapeControlBytes;
    const auto start = std::chrono::steady_clock::now();
    quillmere::ZipComponent zip;
    zip.setRecreateFolders(true);
    zip.setRestoreTimes(true);
    std::uint64_t files = 0, bytes = 0;
    bool allOk = true;
    for (int i = 2; i < argc; ++i) {
        zip.setDestination(argv[1]);
        zip.setArchivePath(argv[i]);
        quillmere::ArchiveOutcome outcome;
        try {
            outcome = zip.extract({});
        } catch (const quillmere::DestinationError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        files += outcome.filesWritten;
        bytes += outcome.bytesWritten;
        allOk = allOk && outcome.status == quillmere::ArchiveStatus::Ok;
        std::printf("%s\t%s\n", quillmere::statusWord(outcome.status), escapeControlBytes(argv[i]).c_str());
        if (!outcome.archiveReason.empty())
            std::printf("  %s\n", outcome.archiveReason.c_str());
        for (const quillmere::EntryProblem& problem : outcome.problems)
            std::printf("  %s: %s\n", escapeControlBytes(problem.entry).c_str(), problem.reason.c_str());
    }
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "archives %d, files %llu, bytes %llu, seconds %.3f\n", argc - 2,
                 static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes), seconds);
    return allOk ? 0 : 1;
}
