// window-bench [--threads N] [--list-out FILE] SOURCE DEST: the window's own run, driven from the keyboard as
// a user would. It opens the real window, shows SOURCE in the source folder list and DEST in the destination
// one, presses Space on "Display Zips from Source" and waits for the list to fill, then presses Space on
// "Unzip Displayed Files" and times the run from that key press to the "Completed" box (answered at once;
// files that would take new names are written under them, "Continue"; encrypted entries nobody can open are
// skipped). N sets the threads of the extraction (default: the window's, one per core). --list-out writes the
// archive list as the window shows it, one raw path a line, so that another run can take the same archives in
// the same order. Prints the archives found and the seconds on standard output, every other box on standard
// error. Runs on the display it is given (a window manager helps focus) or headless when there is none. Exits
// 1 when the run ends in anything but "Completed" or does not end within an hour, 2 for a usage error.
#include "system/descriptor_limit.h"
#include "window/form2.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Answers every box at once, and remembers when "Completed" came up.
class BenchMessages : public quillmere::Messages {
  public:
    quillmere::Answer show(QWidget*, const quillmere::Message& message) override {
        if (message.text == QStringLiteral("Completed")) {
            completedAt = Clock::now();
            if (!message.informativeText.isEmpty())
                std::fprintf(stderr, "window-bench: Completed, %s\n",
                             message.informativeText.toUtf8().constData());
        } else {
            ++otherBoxes;
            std::fprintf(stderr, "window-bench: box \"%s\" %s\n", message.text.toUtf8().constData(),
                         message.informativeText.toUtf8().constData());
        }
        return quillmere::Answer::Ok;
    }
    quillmere::PasswordReply askPassword(QWidget*, const quillmere::PasswordPrompt&) override {
        return {quillmere::PasswordReply::Choice::SkipAll, {}};
    }
    void showReport(QWidget*, const quillmere::ReportView&) override {}
    bool openFolder(QWidget*, const std::string&) override { return true; }
    quillmere::ClashReply askClashes(QWidget*, const quillmere::ClashPrompt& prompt) override {
        std::fprintf(stderr, "window-bench: %s (Continue)\n", prompt.text.toUtf8().constData());
        return quillmere::ClashReply::Continue;
    }

    std::optional<Clock::time_point> completedAt;
    int otherBoxes = 0;
};

// Presses Space on button and runs the event loop until the window's run has ended (or an hour went by).
bool pressAndWait(quillmere::Form2& form, QPushButton* button) {
    bool finished = false;
    QEventLoop loop;
    const auto connection = QObject::connect(&form, &quillmere::Form2::runFinished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(std::chrono::hours(1), &loop, &QEventLoop::quit);
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Space);
    if (!finished)
        loop.exec();
    QObject::disconnect(connection);
    return finished;
}

} // namespace

int main(int argc, char* argv[]) {
    quillmere::raiseDescriptorLimit(); // as the program does
    unsigned threads = 0;
    const char* listOut = nullptr;
    for (;;) {
        if (argc >= 3 && std::strcmp(argv[1], "--threads") == 0) {
            const long n = std::strtol(argv[2], nullptr, 10);
            if (n < 1 || n > 64) {
                std::fprintf(stderr, "window-bench: --threads takes 1 to 64\n");
                return 2;
            }
            threads = static_cast<unsigned>(n);
        } else if (argc >= 3 && std::strcmp(argv[1], "--list-out") == 0) {
            listOut = argv[2];
        } else {
            break;
        }
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: window-bench [--threads N] [--list-out FILE] SOURCE DEST\n");
        return 2;
    }
    const std::string source = argv[1], destination = argv[2];
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    static const quillmere::Deliverable deliverable{QStringLiteral("Quillmere Unzipper"), nullptr};
    BenchMessages messages;
    quillmere::Form2 form(deliverable, messages);
    if (threads)
        form.setExtractionThreads(threads);
    form.show();
    QApplication::setActiveWindow(&form);
    if (!QTest::qWaitForWindowActive(&form))
        std::fprintf(stderr, "window-bench: the window did not become active; pressing keys anyway\n");
    try {
        form.Dir1->setPath(source);
        form.Dir2->setPath(destination);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "window-bench: %s\n", error.what());
        return 2;
    }

    const auto searchStart = Clock::now();
    if (!pressAndWait(form, form.cmdGetZips) || messages.otherBoxes) {
        std::fprintf(stderr, "window-bench: the search did not end cleanly\n");
        return 1;
    }
    const double searchSeconds = std::chrono::duration<double>(Clock::now() - searchStart).count();
    const std::size_t archives = form.List1->count();
    if (listOut) {
        std::ofstream out(listOut, std::ios::binary);
        for (const std::string& path : form.List1->paths())
            out << path << '\n';
        if (!out.flush()) {
            std::fprintf(stderr, "window-bench: cannot write %s\n", listOut);
            return 2;
        }
    }

    const auto start = Clock::now();
    const bool ended = pressAndWait(form, form.CmdUnzip);
    if (!ended || !messages.completedAt) {
        std::fprintf(stderr, "window-bench: the run did not end with \"Completed\"\n");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(*messages.completedAt - start).count();
    std::printf("archives %zu, search %.3f s, seconds %.3f, platform %s\n", archives, searchSeconds, seconds,
                QApplication::platformName().toUtf8().constData());
    return messages.otherBoxes ? 1 : 0;
}
