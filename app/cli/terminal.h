#pragma once

#include "extract/commit/archive_extractor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

namespace quillmere {

// While it lives, the first SIGINT, SIGTERM or SIGHUP sets the stop flag, and the run stops as closing the
// window stops it (nothing partial left); the same signal again ends the program at once. The handler does
// nothing but set the flag.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    const std::atomic<bool>* flag() const;
    bool stopped() const { return flag()->load(); }
    // 128 + the signal that stopped the run (130 for Ctrl-C).
    int exitCode() const;
};

// One line on standard error that shows how far the run is, overwritten in place; only while standard
// error is a terminal, else nothing.
class ProgressLine {
  public:
    ProgressLine(std::FILE* err, std::FILE* out);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Shows text, at most a few times a second unless forced.
    void show(const std::string& text, bool force = false);
    // Erases the line, to leave the terminal to other output; the next show draws it again.
    void clear();
    // Before a line goes to standard output: erased when both go to the same terminal, drawn again after.
    void beforeOutput();
    void afterOutput();

  private:
    void draw();

    std::FILE* err_;
    bool active_;
    bool sharedWithOut_;
    bool shown_ = false;
    std::size_t drawnWidth_ = 0; // of the text on the terminal now
    std::string text_;
    std::chrono::steady_clock::time_point drawn_{};
};

// Asks on the terminal (/dev/tty, else standard input and standard error) for the password of an
// encrypted entry, with echo off for the typing and the terminal's settings restored on every way out.
// A password and Enter: try it; Enter alone: skip the archive; Ctrl-D: skip every encrypted entry of the
// run. The stop flag ends the question as skipping all.
PasswordAnswer askPasswordOnTerminal(const PasswordRequest& request, const std::atomic<bool>& stop);

} // namespace quillmere
