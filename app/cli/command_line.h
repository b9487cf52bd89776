#pragma once

#include <cstdio>
#include <optional>

namespace quillmere {

// Answers --help and --version, runs a batch given by --list or --extract on the command line, and
// refuses any other argument, all before anything needs a display. Returns the exit code when the program
// should end here, or nothing to start the window.
std::optional<int> handleCommandLine(int argc, char* argv[], const char* program, const char* title,
                                     std::FILE* out, std::FILE* err);

} // namespace quillmere
