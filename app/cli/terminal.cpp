#include "terminal.h"

#include "extract/report/batch_report.h"
#include "system/file_blocks.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace quillmere {
namespace {

std::atomic<bool> stopFlag{false};
std::atomic<int> stopSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previous[std::size(kStopSignals)];
struct sigaction previousQuit;
struct sigaction previousPipe;

// While a password question has echo off: the terminal it was turned off on, and its settings before.
// A signal gives them back at once, so that no way out (a second Ctrl-C, Ctrl-\) leaves the terminal mute.
std::atomic<int> mutedTerminal{-1};
termios mutedSettings{};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

void unmuteFromHandler() {
    if (const int fd = mutedTerminal.load(); fd >= 0)
        tcsetattr(fd, TCSANOW, &mutedSettings); // async-signal-safe
}

extern "C" void onStopSignal(int signal) {
    unmuteFromHandler();
    int expected = 0;
    stopSignal.compare_exchange_strong(expected, signal);
    stopFlag.store(true);
}

// Ctrl-\ keeps its meaning (end at once, with a core), with the terminal's echo given back first.
extern "C" void onQuitSignal(int signal) {
    unmuteFromHandler();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A question the terminal does not take leaves nobody to tell: the answer's read fails next and says so.
void writeAll(int fd, std::string_view text) {
    static_cast<void>(quillmere::writeAll(fd, text.data(), text.size()));
}

} // namespace

StopSignals::StopSignals() {
    stopFlag = false;
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking call returns so the flag is seen. SA_RESETHAND: a second signal of the same
    // kind takes its default action and ends the program at once.
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &action, &previous[i]);
    struct sigaction quit = action;
    quit.sa_handler = onQuitSignal;
    sigaction(SIGQUIT, &quit, &previousQuit);
    // A reader of the output that goes away (| head) makes writing fail with EPIPE, which the run reports,
    // instead of ending the program in the middle of an archive.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &previousPipe);
}

StopSignals::~StopSignals() {
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        sigaction(kStopSignals[i], &previous[i], nullptr);
    sigaction(SIGQUIT, &previousQuit, nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);
}

const std::atomic<bool>* StopSignals::flag() const {
    return &stopFlag;
}

int StopSignals::exitCode() const {
    const int signal = stopSignal.load();
    return 128 + (signal != 0 ? signal : SIGINT);
}

ProgressLine::ProgressLine(std::FILE* err, std::FILE* out)
    : err_(err), active_(isatty(fileno(err)) == 1), sharedWithOut_(active_ && isatty(fileno(out)) == 1) {}

void ProgressLine::show(const std::string& text, bool force) {
    if (!active_ || (text == text_ && shown_))
        return;
    text_ = text;
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - drawn_ < std::chrono::milliseconds(100))
        return;
    drawn_ = now;
    draw();
}

void ProgressLine::draw() {
    // Cut to the terminal's width: a line that wraps could not be overwritten. Spaces cover what a longer
    // line before left (no escape sequences: every terminal knows a carriage return).
    std::string line = text_;
    struct winsize size {};
    if (ioctl(fileno(err_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col)
        line.resize(size.ws_col - 1);
    const std::size_t width = line.size();
    if (width < drawnWidth_)
        line.append(drawnWidth_ - width, ' ');
    std::fprintf(err_, "\r%s", line.c_str());
    std::fflush(err_);
    drawnWidth_ = width;
    shown_ = true;
}

void ProgressLine::clear() {
    if (!active_ || !shown_)
        return;
    std::fprintf(err_, "\r%s\r", std::string(drawnWidth_, ' ').c_str());
    std::fflush(err_);
    drawnWidth_ = 0;
    shown_ = false;
}

void ProgressLine::beforeOutput() {
    if (sharedWithOut_)
        clear();
}

void ProgressLine::afterOutput() {
    if (sharedWithOut_ && !text_.empty() && !shown_)
        draw();
}

PasswordAnswer askPasswordOnTerminal(const PasswordRequest& request, const std::atomic<bool>& stop) {
    struct Terminal {
        int own = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        int in = own >= 0 ? own : STDIN_FILENO;
        int out = own >= 0 ? own : STDERR_FILENO;
        termios saved{};
        bool restore = false;
        ~Terminal() {
            mutedTerminal = -1;
            if (restore)
                tcsetattr(in, TCSANOW, &saved);
            if (own >= 0)
                close(own);
        }
    } terminal;
    // Echo off before the question shows, so that nothing typed in answer is ever shown.
    if (tcgetattr(terminal.in, &terminal.saved) == 0) {
        termios quiet = terminal.saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ICANON | ISIG;
        mutedSettings = terminal.saved;
        mutedTerminal = terminal.in; // before echo goes off: a signal in between finds the old settings
        terminal.restore = tcsetattr(terminal.in, TCSAFLUSH, &quiet) == 0;
        if (!terminal.restore)
            mutedTerminal = -1;
    }
    std::string question =
        "Archive: " + escapeForReport(request.archive) + "\nEntry: " + escapeForReport(request.entry) + "\n" +
        (request.wrongBefore ? "The password was wrong. Enter it again"
                             : "This entry is encrypted. Enter its password") +
        " (Enter alone: skip this archive; Ctrl-D: skip all encrypted entries)\nPassword: ";
    writeAll(terminal.out, question);

    PasswordAnswer answer;
    answer.choice = PasswordAnswer::Choice::SkipAll;
    answer.password.reserve(256);
    char byte = 0;
    // Polled, not blocked on: the stop signal may be taken by any of the run's threads.
    for (;;) {
        if (stop.load())
            break;
        pollfd ready{terminal.in, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            continue;
        const ssize_t n = polled < 0 ? -1 : read(terminal.in, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) { // Ctrl-D (or the terminal went): what was typed, else skip all
            if (!answer.password.empty())
                answer.choice = PasswordAnswer::Choice::Ok;
            break;
        }
        if (byte == '\n') {
            answer.choice =
                answer.password.empty() ? PasswordAnswer::Choice::SkipArchive : PasswordAnswer::Choice::Ok;
            break;
        }
        answer.password.push_back(byte);
    }
    wipeBytes(&byte, sizeof byte);
    writeAll(terminal.out, "\n");
    if (answer.choice != PasswordAnswer::Choice::Ok)
        answer.password.clear();
    return answer;
}

} // namespace quillmere
