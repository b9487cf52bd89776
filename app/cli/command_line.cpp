#include "command_line.h"

#include <cstring>

#ifndef QUILLMERE_VERSION
#define QUILLMERE_VERSION "unknown"
#endif

namespace quillmere {
namespace {

void usage(std::FILE* to, const char* program, const char* title) {
    std::fprintf(to,
                 "Usage: %s [--help | --version]\n"
                 "%s: finds every ZIP archive in a folder tree and unpacks them all into one folder.\n"
                 "Choose the source folder and the destination in the window that opens.\n"
                 "\n"
                 "  --help     show this text and exit\n"
                 "  --version  show the program's name and version and exit\n",
                 program, title);
}

} // namespace

std::optional<int> handleCommandLine(int argc, char* argv[], const char* program, const char* title,
                                     std::FILE* out, std::FILE* err) {
    if (argc <= 1)
        return std::nullopt;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        usage(out, program, title);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fprintf(out, "%s %s\n", title, QUILLMERE_VERSION);
        return 0;
    }
    std::fprintf(err, "%s: unknown argument '%s'\n", program, argv[1]);
    usage(err, program, title);
    return 2;
}

} // namespace quillmere
