// extract-bench [--threads N] [--password-file FILE] [--name-encoding ENC] [--clashes rename|folders]
// [--no-flush] DEST ARCHIVE...: extracts the archives in that order into DEST with the window's engine and
// settings, on N threads (default: one per core, at most 16; 1 is the one-thread path). It exits once
// everything is on the disk, as the window says "Completed"; --no-flush leaves that to the system, to measure
// what it costs. One line per archive on standard output (status, a tab, the path) with each problem below it
// ("  ENTRY: REASON") and each renamed entry as a note ("  ENTRY → NEW NAME"), as the programs' --extract
// prints them, then a summary on standard error. --name-encoding reads every unflagged name in ENC (an ICU
// converter name or one of the code pages names are chosen from: CP866, Shift_JIS, 1251...) instead of each
// archive's own choice. --clashes looks for files that would take new names before anything is written, as
// the window does, and answers without asking: rename writes them under new names, folders extracts each
// archive into a folder of its own (only when there are such files). Without it, files are renamed as they
// come and nothing is looked for beforehand. Exits 0 when every archive is ok (renamed entries and other
// notes are not problems), 1 when any had problems or failed or the destination could not be used, 2 for a
// usage error. --list-file FILE takes the archives from FILE, one raw path a line, after those on the
// command line (for lists too long for one).
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "extract/decode/password_book.h"
#include "extract/report/batch_report.h"
#include "extract/report/outcome_lines.h"
#include "system/descriptor_limit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    quillmere::raiseDescriptorLimit(); // as the program does
    quillmere::PasswordBook passwords; // one a line, tried in order on every encrypted entry; nobody is asked
    quillmere::ExtractionJobInput input;
    input.threads = quillmere::defaultThreadCount();
    input.passwords = &passwords;
    std::vector<std::string> listed;
    for (;;) {
        if (argc >= 3 && std::strcmp(argv[1], "--threads") == 0) {
            const long n = std::strtol(argv[2], nullptr, 10);
            if (n < 1 || n > 64) {
                std::fprintf(stderr, "extract-bench: --threads takes 1 to 64\n");
                return 2;
            }
            input.threads = static_cast<unsigned>(n);
        } else if (argc >= 2 && std::strcmp(argv[1], "--no-flush") == 0) {
            input.flush = false; // to measure what bringing the files onto the disk costs
            argv += 1;
            argc -= 1;
            continue;
        } else if (argc >= 3 && std::strcmp(argv[1], "--password-file") == 0) {
            if (const std::string failure = quillmere::readPasswordFile(argv[2], passwords);
                !failure.empty()) {
                std::fprintf(stderr, "extract-bench: %s\n", failure.c_str());
                return 2;
            }
        } else if (argc >= 3 && std::strcmp(argv[1], "--name-encoding") == 0) {
            input.nameEncoding = quillmere::namedEncoding(argv[2]);
            if (!input.nameEncoding) {
                std::fprintf(stderr, "extract-bench: unknown name encoding %s\n", argv[2]);
                return 2;
            }
        } else if (argc >= 3 && std::strcmp(argv[1], "--list-file") == 0) {
            std::ifstream file(argv[2], std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "extract-bench: cannot read %s\n", argv[2]);
                return 2;
            }
            for (std::string line; std::getline(file, line);)
                if (!line.empty())
                    listed.push_back(std::move(line));
        } else if (argc >= 3 && std::strcmp(argv[1], "--clashes") == 0) {
            if (std::strcmp(argv[2], "rename") == 0) {
                input.clashChoice = quillmere::ClashChoice::Continue;
            } else if (std::strcmp(argv[2], "folders") == 0) {
                input.clashChoice = quillmere::ClashChoice::OwnFolders;
            } else {
                std::fprintf(stderr, "extract-bench: --clashes takes rename or folders\n");
                return 2;
            }
        } else {
            break;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || (argc < 3 && listed.empty())) {
        std::fprintf(stderr, "usage: extract-bench [--threads N] [--password-file FILE] [--name-encoding "
                             "ENC] [--clashes rename|folders] [--no-flush] [--list-file FILE] DEST "
                             "ARCHIVE...\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    input.destination = argv[1];
    input.archives.assign(argv + 2, argv + argc);
    input.archives.insert(input.archives.end(), std::make_move_iterator(listed.begin()),
                          std::make_move_iterator(listed.end()));
    std::uint64_t files = 0, bytes = 0;
    bool allOk = true;
    quillmere::ExtractionJobCallbacks callbacks;
    callbacks.archiveDone = [&](std::size_t i, const quillmere::ArchiveOutcome& outcome) {
        files += outcome.filesWritten;
        bytes += outcome.bytesWritten;
        allOk = allOk && outcome.status == quillmere::ArchiveStatus::Ok;
        const std::string text = quillmere::outcomeText(input.archives[i], outcome);
        std::fwrite(text.data(), 1, text.size(), stdout);
    };
    quillmere::ZipComponent zip;
    const quillmere::ExtractionJobResult result = quillmere::runExtractionJob(zip, input, callbacks);
    std::fflush(stdout);
    if (!result.destinationFailure.empty()) {
        std::fprintf(stderr, "%s\n", result.destinationFailure.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr,
                 "archives %zu, files %llu, bytes %llu, seconds %.3f, threads %u, peak ahead %zu files %llu "
                 "bytes, clashes %zu (preview %.3f s)\n",
                 input.archives.size(), static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(bytes), seconds, input.threads, result.peakFilesAhead,
                 static_cast<unsigned long long>(result.peakBytesAhead), result.clashes,
                 result.previewSeconds);
    return allOk ? 0 : 1;
}
