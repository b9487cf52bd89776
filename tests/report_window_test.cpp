// The report window as the user reads, filters, copies and saves it.
#include "extract/report/batch_report.h"
#include "support/window_fixture.h"
#include "window/dialogs/report_window.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>

#include <csignal>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillmere {
namespace {

class ReportWindowTest : public ::testing::Test {
  protected:
    ReportWindowTest() {
        ArchiveOutcome failed;
        failed.fail("not a zip archive");
        report.add("/in/broken.zip", failed);
        ArchiveOutcome problems;
        problems.addProblem("secret.txt", "password needed");
        problems.addProblem("odd\xff.bin", "unsupported compression method");
        report.add("/in/mixed.zip", problems);
        ArchiveOutcome notes;
        notes.addRename("readme.txt", "readme (2).txt");
        report.add("/in/docs.zip", notes);
        view.title = QStringLiteral("Quillmere Unzipper");
        view.heading = QString::fromStdString(report.informativeText());
        view.forEachLine = [this](const ReportView::LineVisitor& visit) { report.forEachLine(visit); };
        view.lineCount = report.lineCount();
        view.suggestedSaveFolder = QString::fromStdString(folder.path());
    }
    test::TempTree folder;
    BatchReport report;
    ReportView view;
};

TEST_F(ReportWindowTest, ShowsEveryLineFailedFirstAndFilters) {
    ReportWindow window(view);
    const std::string expected = "/in/broken.zip\n  not a zip archive\n"
                                 "/in/mixed.zip\n  secret.txt: password needed\n"
                                 "  odd\\xff.bin: unsupported compression method\n"
                                 "/in/docs.zip\n  readme.txt \u2192 readme (2).txt";
    EXPECT_EQ(test::bytes(window.text()->toPlainText()), expected);
    window.filter()->setText(QStringLiteral("PASSWORD"));
    EXPECT_EQ(test::bytes(window.text()->toPlainText()), "/in/mixed.zip\n  secret.txt: password needed")
        << "a matching line shows under its archive";
    window.filter()->setText(QStringLiteral("docs.zip"));
    EXPECT_EQ(test::bytes(window.text()->toPlainText()), "/in/docs.zip\n  readme.txt \u2192 readme (2).txt")
        << "a matching archive shows with its lines";
    window.filter()->clear();
    EXPECT_EQ(test::bytes(window.text()->toPlainText()), expected);
}

TEST_F(ReportWindowTest, CopyAndSaveTakeTheWholeReport) {
    ReportWindow window(view);
    window.filter()->setText(QStringLiteral("docs")); // the filter changes what shows, not what is copied
    window.copyButton()->click();
    EXPECT_EQ(test::bytes(QGuiApplication::clipboard()->text()), report.text());

    QString suggested;
    const std::string path = folder.path("saved.txt");
    window.askSaveName = [&](const QString& proposal) {
        suggested = proposal;
        return QString::fromStdString(path);
    };
    window.saveButton()->click();
    EXPECT_EQ(test::readFile(path), report.text());
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("/unzip-report-\\d{8}-\\d{6}\\.txt$")).match(suggested).hasMatch())
        << suggested.toStdString();
    EXPECT_TRUE(suggested.startsWith(QString::fromStdString(folder.path()))) << "proposed in the destination";

    QString failure;
    window.showSaveFailure = [&](const QString& text) { failure = text; };
    window.askSaveName = [&](const QString&) { return QString::fromStdString(folder.path("missing/x.txt")); };
    window.saveButton()->click();
    EXPECT_TRUE(failure.contains(QStringLiteral("No such file or directory"))) << failure.toStdString();
}

// Save… over an earlier report: the new one replaces it whole, keeping its permissions; one that cannot
// be written whole (the file size limit of a child process, as a full disk would) leaves it as it was.
// Neither leaves a temporary file behind; both where the file system has unnamed files and where not.
class ReportSave : public ReportWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReportSave, ReplacesAnEarlierReportOnlyWithAWholeOne) {
    const std::string path = folder.path("saved.txt");
    const std::string earlier = "an earlier report\n";
    folder.write("saved.txt", earlier);
    chmod(path.c_str(), 0640);
    const auto savedFiles = [&] {
        std::set<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(folder.path()))
            names.insert(item.path().filename().string());
        return names;
    };

    // Longer than the limit below, so that it is cut short there.
    BatchReport big;
    ArchiveOutcome many;
    for (int i = 0; i < 5000; ++i)
        many.addProblem("entry number " + std::to_string(i), "damaged data");
    big.add("/in/many.zip", many);
    ReportView bigView = view;
    bigView.forEachLine = [&big](const ReportView::LineVisitor& visit) { big.forEachLine(visit); };
    ReportWindow failing(bigView);
    failing.useUnnamedFiles = GetParam();
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit low{16 << 10, 16 << 10};
        setrlimit(RLIMIT_FSIZE, &low);
        const QByteArray failure = failing.saveTo(QString::fromStdString(path)).toUtf8();
        [[maybe_unused]] const auto n =
            write(pipeFds[1], failure.constData(), static_cast<std::size_t>(failure.size()));
        _exit(0);
    }
    close(pipeFds[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(failure.find("File too large"), std::string::npos) << "the save says it failed: " << failure;
    EXPECT_EQ(test::readFile(path), earlier) << "the earlier report is untouched";
    EXPECT_EQ(savedFiles(), std::set<std::string>{"saved.txt"});

    ReportWindow window(view);
    window.useUnnamedFiles = GetParam();
    EXPECT_EQ(window.saveTo(QString::fromStdString(path)), "");
    EXPECT_EQ(test::readFile(path), report.text());
    struct stat saved;
    ASSERT_EQ(stat(path.c_str(), &saved), 0);
    EXPECT_EQ(saved.st_mode & 07777, 0640u);
    EXPECT_EQ(savedFiles(), std::set<std::string>{"saved.txt"});

    // A new name, and a link chosen in the dialog (its target is replaced, the link stays).
    EXPECT_EQ(window.saveTo(QString::fromStdString(folder.path("fresh.txt"))), "");
    EXPECT_EQ(test::readFile(folder.path("fresh.txt")), report.text());
    folder.write("target.txt", earlier);
    ASSERT_EQ(symlink("target.txt", folder.path("link.txt").c_str()), 0);
    EXPECT_EQ(window.saveTo(QString::fromStdString(folder.path("link.txt"))), "");
    EXPECT_EQ(test::readFile(folder.path("target.txt")), report.text());
    struct stat link;
    ASSERT_EQ(lstat(folder.path("link.txt").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(savedFiles(), (std::set<std::string>{"saved.txt", "fresh.txt", "target.txt", "link.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Files, ReportSave, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? "Unnamed" : "TemporaryName";
                         });

TEST_F(ReportWindowTest, OpensAtLeast640By400WithinTheScreenAndResizes) {
    ReportWindow window(view);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QSize available = window.screen()->availableGeometry().size();
    EXPECT_GE(window.width(), std::min(640, available.width() * 8 / 10));
    EXPECT_GE(window.height(), std::min(400, available.height() * 8 / 10));
    EXPECT_LE(window.width(), available.width() * 8 / 10 + 1);
    EXPECT_LE(window.height(), available.height() * 8 / 10 + 1);
    window.resize(window.width() + 150, window.height() + 120);
    QApplication::processEvents();
    EXPECT_GT(window.text()->height(), 0);
    EXPECT_EQ(window.size().width() > 640, true) << "it can be made larger";
}

TEST(ReportWindowLong, ShowsTheFirstHundredThousandLinesAndSaysSo) {
    BatchReport report;
    ArchiveOutcome many;
    for (int i = 0; i < 120000; ++i)
        many.addProblem(std::to_string(i) + ".bin", "damaged data");
    report.add("/many.zip", many);
    ReportView view;
    view.forEachLine = [&](const ReportView::LineVisitor& visit) { report.forEachLine(visit); };
    view.lineCount = report.lineCount();
    ReportWindow window(view);
    EXPECT_EQ(window.text()->blockCount(), ReportWindow::kMaxShownLines);
    const auto notes = window.findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](QLabel* label) {
        return !label->isHidden() && label->text().contains(QStringLiteral("first 100,000 of 120,001"));
    }));
}

// Enter in the filter or in the text presses no button (it used to copy the whole report, unasked); on a
// focused button it presses that one, and the focused button shows its frame, though none is the default.
TEST_F(ReportWindowTest, EnterPressesOnlyAFocusedButton) {
    ReportWindow window(view);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ASSERT_EQ(QApplication::focusWidget(), window.filter());
    QTest::keyClicks(window.filter(), QStringLiteral("docs"));
    QTest::keyClick(window.filter(), Qt::Key_Return);
    window.text()->setFocus();
    QTest::keyClick(window.text(), Qt::Key_Enter);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.filter()->text(), "docs");

    const QImage unfocused = window.copyButton()->grab().toImage();
    window.copyButton()->setFocus();
    EXPECT_NE(window.copyButton()->grab().toImage(), unfocused) << "the focus shows";
    QTest::keyClick(window.copyButton(), Qt::Key_Return);
    EXPECT_EQ(test::bytes(QGuiApplication::clipboard()->text()), report.text());
    for (QPushButton* button : window.findChildren<QPushButton*>())
        EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->text().toStdString();
}

TEST_F(ReportWindowTest, TabGoesFromTheFilterToTheTextThenTheButtons) {
    ReportWindow window(view);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QPushButton* close = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text().remove(QLatin1Char('&')) == QLatin1String("Close"))
            close = button;
    ASSERT_NE(close, nullptr);
    const std::vector<QWidget*> order = {window.text(), window.copyButton(), window.saveButton(), close,
                                         window.filter()};
    for (QWidget* next : order) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->accessibleName().toStdString();
    }
}

TEST_F(ReportWindowTest, TitleAndClearButtonSayWhatTheyAre) {
    EXPECT_EQ(ReportWindow(view).windowTitle(), "Report \u2014 Quillmere Unzipper");
    view.kind = QStringLiteral("Extraction Report");
    ReportWindow window(view);
    EXPECT_EQ(window.windowTitle(), "Extraction Report \u2014 Quillmere Unzipper");
    window.filter()->setText(QStringLiteral("x")); // the clear button shows
    QStringList names;
    for (QToolButton* button : window.filter()->findChildren<QToolButton*>())
        names << button->accessibleName();
    EXPECT_EQ(names, QStringList{"Clear filter"});
}

} // namespace
} // namespace quillmere
