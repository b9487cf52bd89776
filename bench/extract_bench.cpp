// extract-bench [--password-file FILE] DEST ARCHIVE...: extracts the archives in that order into DEST with
// the window's engine and
// settings. One line per archive on standard output (status, a tab, the path) with each problem below it
// ("  ENTRY: REASON") and each renamed entry as a note ("  ENTRY → NEW NAME"), then a summary on standard
// error. Exits 0 when there was nothing to tell, 1 when something was reported (a problem, a failed
// archive, or a renamed entry, which the window tells too).
#include "extract/batch_report.h"
#include "extract/password_book.h"
#include "extract/zip_component.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char* argv[]) {
    // Passwords, one a line, tried in order on every encrypted entry; nobody is asked.
    quillmere::PasswordBook passwords;
    if (argc >= 3 && std::strcmp(argv[1], "--password-file") == 0) {
        std::ifstream file(argv[2]);
        if (!file) {
            std::fprintf(stderr, "extract-bench: cannot read %s\n", argv[2]);
            return 2;
        }
        for (std::string line; std::getline(file, line);) {
            passwords.add(line);
            quillmere::wipe(line);
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: extract-bench [--password-file FILE] DEST ARCHIVE...\n");
        return 2;
    }
    using quillmere::escapeForReport;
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
            quillmere::ExtractionHooks hooks;
            hooks.passwords = &passwords;
            outcome = zip.extract(hooks);
        } catch (const quillmere::DestinationError& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        files += outcome.filesWritten;
        bytes += outcome.bytesWritten;
        allOk = allOk && outcome.status == quillmere::ArchiveStatus::Ok && outcome.renames.empty();
        std::printf("%s\t%s\n", quillmere::statusWord(outcome.status), escapeForReport(argv[i]).c_str());
        if (!outcome.archiveReason.empty())
            std::printf("  %s\n", outcome.archiveReason.c_str());
        for (const quillmere::EntryProblem& problem : outcome.problems)
            std::printf("  %s: %s\n", escapeForReport(problem.entry).c_str(), problem.reason.c_str());
        for (const quillmere::EntryRename& rename : outcome.renames)
            std::printf("  %s \u2192 %s\n", escapeForReport(rename.entry).c_str(),
                        escapeForReport(rename.writtenAs).c_str());
    }
    std::fflush(stdout);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "archives %d, files %llu, bytes %llu, seconds %.3f\n", argc - 2,
                 static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes), seconds);
    return allOk ? 0 : 1;
}
