#include "command_line.h"

#include "batch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

namespace quillmere {
namespace {

// The synopsis alone, or with every option explained.
void usage(std::FILE* to, const char* program, const char* title, bool full = true) {
    std::string text = "Usage: {program} [--help | --version]\n"
                       "       {program} --list SOURCE [-0] [--threads N]\n"
                       "       {program} --extract SOURCE DEST [--password-file FILE] [--threads N]\n"
                       "                 [--name-encoding ENC] [--clashes rename|folders] [--report FILE]\n";
    if (!full) {
        text += "Try '{program} --help' for more.\n";
    } else {
        text += "{title}: finds every ZIP archive in a folder tree and unpacks them all into one folder.\n"
                "Without arguments it opens its window; --list and --extract work on the command line,\n"
                "without a display.\n"
                "\n"
                "  --list SOURCE          print the archives found in SOURCE and every folder below it,\n"
                "                         one full path a line, in the order the window lists them\n"
                "  -0                     with --list: end each path with a NUL byte, not a newline\n"
                "  --extract SOURCE DEST  find the archives in SOURCE and extract them all into DEST as\n"
                "                         the window does: as each is done, its status (ok, problems,\n"
                "                         failed), a tab and its path, with its problems and renamed\n"
                "                         files indented below; the counts at the end\n"
                "  --password-file FILE   passwords for encrypted entries, one a line, tried in order\n"
                "                         (\"wrong password\" when none opens an entry); without it\n"
                "                         they are asked for on the terminal (Enter alone skips the\n"
                "                         archive, Ctrl-D every encrypted entry), or are\n"
                "                         \"password needed\" when standard input is not a terminal\n"
                "  --threads N            threads that read folders and extract, 1 to 64 (default: one\n"
                "                         per core, at most 16); where folder reads wait for a slow file\n"
                "                         system, up to 16 read at once unless N is 1; the result is the\n"
                "                         same whatever N\n"
                "  --name-encoding ENC    read names not marked as UTF-8 in ENC (CP437, CP850, CP866,\n"
                "                         1251, Shift_JIS, GBK, Big5... or an ICU converter name), not\n"
                "                         in each archive's own choice\n"
                "  --clashes rename|folders\n"
                "                         when files would take new names: write them so (rename, the\n"
                "                         default), or extract each archive into a folder of its own\n"
                "  --report FILE          save the report to FILE, as the report window's Save... does\n"
                "  --help                 show this text and exit\n"
                "  --version              show the program's name and version and exit\n"
                "\n"
                "Exit status: 0 when every archive was extracted fully (files written under new names\n"
                "too); 1 when an archive had problems or could not be extracted, or a folder below\n"
                "SOURCE could not be read; 2 for a usage error, or a SOURCE or DEST that cannot be\n"
                "opened; 130 when stopped by Ctrl-C (143 by SIGTERM, 129 by SIGHUP), which keeps the\n"
                "files already complete and leaves nothing partial. A second Ctrl-C ends at once.\n";
    }
    for (const auto& [mark, by] : {std::pair{"{program}", program}, std::pair{"{title}", title}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, std::strlen(mark), by);
    std::fputs(text.c_str(), to);
}

// A usage error: why, then the usage.
int refuse(std::FILE* err, const char* program, const char* title, const std::string& why) {
    std::fprintf(err, "%s: %s\n", program, why.c_str());
    usage(err, program, title, false);
    return kExitUsage;
}

} // namespace

std::optional<int> handleCommandLine(int argc, char* argv[], const char* program, const char* title,
                                     std::FILE* out, std::FILE* err) {
    if (argc <= 1)
        return std::nullopt;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (const std::string_view arg : args) {
        if (arg == "--help") {
            usage(out, program, title);
            return 0;
        }
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::fprintf(out, "%s %s\n", title, QUILLMERE_VERSION);
        return 0;
    }

    enum class Mode { None, List, Extract } mode = Mode::None;
    BatchOptions options;
    std::vector<std::string> extractOnly; // options given that only --extract takes
    bool nul = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::string inlineValue;
        bool hasInline = false;
        if (arg.starts_with("--"))
            if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
                inlineValue = std::string(arg.substr(equals + 1));
                hasInline = true;
                arg = arg.substr(0, equals);
            }
        // The option's value: after "=", or the next argument.
        const auto value = [&](std::string& into) {
            if (hasInline) {
                into = inlineValue;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            into = std::string(args[++i]);
            return true;
        };
        const std::string name(arg);
        std::string text;
        if (arg == "--list" || arg == "--extract") {
            if (mode != Mode::None)
                return refuse(err, program, title, "give one of --list and --extract, once");
            if (hasInline)
                return refuse(err, program, title, name + " takes the folder as its own argument");
            mode = arg == "--list" ? Mode::List : Mode::Extract;
            if (i + 1 >= args.size())
                return refuse(err, program, title, name + " needs SOURCE");
            options.source = std::string(args[++i]);
            if (mode == Mode::Extract) {
                if (i + 1 >= args.size())
                    return refuse(err, program, title, "--extract needs SOURCE and DEST");
                options.destination = std::string(args[++i]);
            }
        } else if (arg == "-0") {
            nul = true;
        } else if (arg == "--threads") {
            if (!value(text))
                return refuse(err, program, title, "--threads needs a number");
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || n < 1 || n > 64)
                return refuse(err, program, title, "--threads takes 1 to 64, not '" + text + "'");
            options.threads = static_cast<unsigned>(n);
        } else if (arg == "--password-file") {
            if (!value(text))
                return refuse(err, program, title, "--password-file needs FILE");
            options.passwordFile = text;
            extractOnly.push_back(name);
        } else if (arg == "--name-encoding") {
            if (!value(text))
                return refuse(err, program, title, "--name-encoding needs ENC");
            options.nameEncoding = namedEncoding(text);
            if (!options.nameEncoding)
                return refuse(err, program, title, "unknown name encoding '" + text + "'");
            extractOnly.push_back(name);
        } else if (arg == "--clashes") {
            if (!value(text))
                return refuse(err, program, title, "--clashes needs rename or folders");
            if (text == "rename")
                options.clashes = ClashChoice::Continue;
            else if (text == "folders")
                options.clashes = ClashChoice::OwnFolders;
            else
                return refuse(err, program, title, "--clashes takes rename or folders, not '" + text + "'");
            extractOnly.push_back(name);
        } else if (arg == "--report") {
            if (!value(text))
                return refuse(err, program, title, "--report needs FILE");
            options.reportFile = text;
            extractOnly.push_back(name);
        } else {
            std::fprintf(err, "%s: unknown argument '%s'\n", program, argv[i + 1]);
            usage(err, program, title, false);
            return kExitUsage;
        }
    }
    if (mode == Mode::None)
        return refuse(err, program, title, "options need --list or --extract");
    if (mode == Mode::List && !extractOnly.empty())
        return refuse(err, program, title, extractOnly.front() + " goes with --extract, not --list");
    if (mode == Mode::Extract && nul)
        return refuse(err, program, title, "-0 goes with --list, not --extract");
    options.nulAfterEach = nul;
    return mode == Mode::List ? listArchives(options, out, err) : extractArchives(options, out, err);
}

} // namespace quillmere
