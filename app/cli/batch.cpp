#include "batch.h"

#include "extract/commit/zip_component.h"
#include "extract/decode/password_book.h"
#include "extract/report/outcome_lines.h"
#include "extract/report/report_file.h"
#include "search/archive_search.h"
#include "system/open_path.h"
#include "system/thread_count.h"
#include "terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace quillmere {
namespace {

struct Found {
    std::vector<std::string> archives;
    SearchSummary summary;
    std::string failure; // the source could not be read
};

// The source as a full path, as the window's folder list gives it: a relative one is taken from the
// working folder ("." and leading "./" add nothing). Left as given when the working folder has no name.
std::string fullPath(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return path;
    std::string_view rest = path;
    while (rest.starts_with("./"))
        rest.remove_prefix(rest.find_first_not_of('/', 1) == std::string_view::npos
                               ? rest.size()
                               : rest.find_first_not_of('/', 1));
    if (rest == ".")
        rest = {};
    char* here = getcwd(nullptr, 0);
    if (!here)
        return path;
    std::string full = here;
    std::free(here);
    return rest.empty() ? full : joinPath(full, rest);
}

// The window's search, reporting as it goes.
Found search(const BatchOptions& options, const std::atomic<bool>* stop,
             const std::function<void(std::vector<std::string>&& paths)>& found) {
    Found result;
    SearchCallbacks callbacks;
    callbacks.threads = options.threads.value_or(defaultThreadCount());
    callbacks.archivesFound = found;
    try {
        result.summary = searchArchives(fullPath(options.source), callbacks, stop);
    } catch (const FolderReadError& error) {
        result.failure = error.what();
    } catch (const std::exception& error) {
        result.failure = "Cannot read folder \"" + options.source + "\": " + error.what();
    }
    return result;
}

// "Some folders could not be read.", as the window warns, with each folder and its reason.
void warnSkipped(const SearchSummary& summary, std::FILE* err) {
    if (summary.skipped.empty())
        return;
    const std::size_t n = summary.skipped.size();
    std::fprintf(err, "Some folders could not be read. %s\n",
                 n == 1 ? "1 folder was skipped." : (std::to_string(n) + " folders were skipped.").c_str());
    for (const SkippedFolder& folder : summary.skipped)
        std::fprintf(err, "%s: %s\n", escapeForReport(folder.path).c_str(), std::strerror(folder.error));
}

// The source must be a folder we can read, before anything else is done.
std::string sourceProblem(const std::string& source) {
    const int fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FolderReadError(source, errno).what();
    close(fd);
    return {};
}

// What was printed reached standard output; else why not, and the status at least 1.
int outputStatus(std::FILE* out, std::FILE* err, int status) {
    if (std::fflush(out) == 0 && !std::ferror(out))
        return status;
    std::fprintf(err, "Cannot write the output: %s\n", std::strerror(errno));
    return status == kExitOk ? kExitNotAllDone : status;
}

// The destination must be a folder we may write in, before anything is searched.
std::string destinationProblem(const std::string& destination) {
    const int fd = openPath(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return DestinationError(destination, -fd).what();
    const int writable = faccessat(fd, ".", W_OK | X_OK, AT_EACCESS);
    const int error = errno;
    close(fd);
    return writable == 0 ? std::string() : DestinationError(destination, error).what();
}

// After the search: the exit status when the batch ends there (the source could not be read, or a signal
// stopped it), with what could not be read said on err either way.
std::optional<int> searchEnded(const Found& found, const StopSignals& signals, std::FILE* err) {
    if (!found.failure.empty()) {
        std::fprintf(err, "%s\n", found.failure.c_str());
        return kExitUsage;
    }
    warnSkipped(found.summary, err);
    if (signals.stopped())
        return signals.exitCode();
    return std::nullopt;
}

} // namespace

int listArchives(const BatchOptions& options, std::FILE* out, std::FILE* err) {
    StopSignals signals;
    const char end = options.nulAfterEach ? '\0' : '\n';
    const Found found = search(options, signals.flag(), [&](std::vector<std::string>&& paths) {
        for (const std::string& path : paths) {
            std::fwrite(path.data(), 1, path.size(), out);
            std::fputc(end, out);
        }
    });
    std::fflush(out);
    if (const std::optional<int> ended = searchEnded(found, signals, err))
        return *ended;
    return outputStatus(out, err, found.summary.skipped.empty() ? kExitOk : kExitNotAllDone);
}

int extractArchives(const BatchOptions& options, std::FILE* out, std::FILE* err) {
    PasswordBook passwords; // the run's, wiped when it ends
    if (options.passwordFile)
        if (const std::string failure = readPasswordFile(*options.passwordFile, passwords);
            !failure.empty()) {
            std::fprintf(err, "%s\n", failure.c_str());
            return kExitUsage;
        }
    if (const std::string failure = sourceProblem(options.source); !failure.empty()) {
        std::fprintf(err, "%s\n", failure.c_str());
        return kExitUsage;
    }
    if (const std::string failure = destinationProblem(options.destination); !failure.empty()) {
        std::fprintf(err, "%s\n", failure.c_str());
        return kExitUsage;
    }
    StopSignals signals;
    ProgressLine progress(err, out);

    std::vector<std::string> archives;
    Found found = search(options, signals.flag(), [&](std::vector<std::string>&& paths) {
        archives.insert(archives.end(), std::make_move_iterator(paths.begin()),
                        std::make_move_iterator(paths.end()));
        progress.show("Searching: " + countOf(archives.size(), "archive", "archives") + " found");
    });
    progress.clear();
    if (const std::optional<int> ended = searchEnded(found, signals, err))
        return *ended;

    ExtractionJobInput input;
    input.archives = std::move(archives);
    input.destination = options.destination;
    input.threads = options.threads.value_or(defaultThreadCount());
    input.passwords = &passwords;
    input.nameEncoding = options.nameEncoding;
    input.clashChoice = options.clashes;
    const std::size_t total = input.archives.size();
    ExtractionJobCallbacks callbacks;
    callbacks.stop = signals.flag();
    callbacks.progress = [&](double value) {
        const auto done = static_cast<std::size_t>(value);
        char text[96];
        std::snprintf(text, sizeof text, "Extracting: archive %zu of %zu, %.0f %%",
                      done < total ? done + 1 : total, total, total ? 100.0 * value / double(total) : 100.0);
        progress.show(text);
    };
    callbacks.archiveDone = [&](std::size_t i, const ArchiveOutcome& outcome) {
        const std::string text = outcomeText(input.archives[i], outcome);
        progress.beforeOutput();
        std::fwrite(text.data(), 1, text.size(), out);
        std::fflush(out);
        progress.afterOutput();
    };
    // Without a password file, encrypted entries ask whoever types at the terminal; else nobody.
    if (!options.passwordFile && isatty(STDIN_FILENO) == 1)
        callbacks.askPassword = [&](const PasswordRequest& request) {
            progress.clear();
            return askPasswordOnTerminal(request, *signals.flag());
        };
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, callbacks);
    progress.clear();
    std::fflush(out);
    const BatchReport& report = result.report;
    int status = report.allOk() && found.summary.skipped.empty() ? kExitOk : kExitNotAllDone;
    if (!result.destinationFailure.empty()) {
        // The destination could not be opened, or what was written could not be brought onto the disk:
        // no "Completed", as in the window.
        std::fprintf(err, "%s\n", result.destinationFailure.c_str());
        status = report.archives() == 0 ? kExitUsage : kExitNotAllDone;
    } else {
        std::string counts = report.informativeText();
        if (result.stopped)
            counts = "Stopped after " + std::to_string(report.archives()) + " of " +
                     countOf(total, "archive", "archives") + ". " + counts;
        std::fprintf(out, "Completed\n%s\n", counts.c_str());
        std::fflush(out);
    }
    if (options.reportFile) {
        const std::string failure = saveReportFile(
            *options.reportFile, [&report](const ReportLineVisitor& visit) { report.forEachLine(visit); });
        if (!failure.empty()) {
            std::fprintf(err, "%s\n", failure.c_str());
            if (status == kExitOk)
                status = kExitNotAllDone;
        }
    }
    return result.stopped ? signals.exitCode() : outputStatus(out, err, status);
}

} // namespace quillmere
