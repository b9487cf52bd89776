// "Display Zips from Source" as the user sees it.
#include "support/window_fixture.h"

#include <QApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quillmere {
namespace {

using test::ScriptedMessages;
using test::TempTree;

int openNormally(int atFd, const char* name, bool follow) {
    const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    return fd >= 0 ? fd : -errno;
}

class SearchHandler : public ::testing::Test {
  protected:
    SearchHandler() {
        tree.make(
            {"src/b.zip", "src/a.zip", "src/notes.txt", "src/s1/c.zip", "src/s1/t/d.zip", "src/s2/e.zip"});
        form.Dir1->setPath(tree.path("src"));
    }
    TempTree tree;
    ScriptedMessages messages;
    Form2 form{test::fullProgram(), messages};
};

TEST_F(SearchHandler, FillsTheListInWalkOrderAndAgainTheSame) {
    const std::string s = tree.path("src");
    const std::vector<std::string> expected = {s + "/a.zip", s + "/b.zip", s + "/s1/c.zip", s + "/s1/t/d.zip",
                                               s + "/s2/e.zip"};
    for (int round = 0; round < 2; ++round) {
        QTest::mouseClick(form.cmdGetZips, Qt::LeftButton);
        test::waitForRun(form);
        EXPECT_EQ(form.List1->paths(), expected);
    }
    EXPECT_EQ(form.Dir1->path(), s);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(SearchHandler, WindowStaysAliveUnderTheHourglassWhileItRuns) {
    form.setSearchFolderOpener([](int atFd, const char* name, const std::string&, bool follow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return openNormally(atFd, name, follow);
    });
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.cmdGetZips->setFocus();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    form.cmdGetZips->click();
    QTest::qWait(300);
    ASSERT_TRUE(form.isRunning());
    EXPECT_EQ(form.cursor().shape(), Qt::WaitCursor);
    EXPECT_EQ(form.mousePointer(), Form2::kHourglass);
    EXPECT_TRUE(form.cmdGetZips->isEnabled()) << "it stops the search";
    EXPECT_EQ(form.cmdGetZips->text(), "Stop");
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.CmdUnzip, form.Drive1, form.Dir1, form.Drive2, form.Dir2})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_TRUE(form.List1->isEnabled());
    EXPECT_GT(ticks, 5) << "the event loop keeps running during the search";
    test::waitForRun(form);
    EXPECT_EQ(form.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(form.mousePointer(), Form2::kDefaultPointer);
    EXPECT_TRUE(form.cmdGetZips->isEnabled());
    EXPECT_EQ(form.cmdGetZips->text(), "Display Zips from Source");
    EXPECT_TRUE(form.Dir2->isEnabled());
    EXPECT_EQ(form.List1->count(), 5u);
    EXPECT_EQ(QApplication::focusWidget(), form.cmdGetZips) << "the focus comes back to the button";
}

TEST_F(SearchHandler, UnreadableStartFolderShowsTheFailure) {
    const std::string start = tree.path("src");
    form.setSearchFolderOpener([](int, const char*, const std::string&, bool) { return -EACCES; });
    form.cmdGetZips->click();
    test::waitForRun(form);
    ASSERT_EQ(messages.shown.size(), 1u);
    const Message& shown = messages.shown[0];
    EXPECT_EQ(shown.icon, Message::Icon::Critical);
    EXPECT_EQ(shown.title, "Quillmere Unzipper");
    EXPECT_EQ(test::bytes(shown.text), "Cannot read folder \"" + start + "\": Permission denied");
    EXPECT_EQ(form.List1->count(), 0u);
    EXPECT_EQ(form.mousePointer(), 0);
    EXPECT_TRUE(form.cmdGetZips->isEnabled());
}

TEST_F(SearchHandler, AnythingThrownDuringTheSearchIsShownAndTheArchivesFoundStay) {
    const std::string deep = tree.path("src/s1/t");
    form.setSearchFolderOpener([&](int atFd, const char* name, const std::string& full, bool follow) {
        if (full == deep)
            throw std::runtime_error("out of luck");
        return openNormally(atFd, name, follow);
    });
    form.cmdGetZips->click();
    test::waitForRun(form);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Critical);
    EXPECT_EQ(test::bytes(messages.shown[0].text),
              "Cannot read folder \"" + tree.path("src") + "\": out of luck");
    EXPECT_EQ(form.List1->count(), 3u) << "a.zip, b.zip and s1/c.zip were found before";
    EXPECT_TRUE(form.cmdGetZips->isEnabled());
    // The window goes on: the next search works.
    form.setSearchFolderOpener({});
    form.cmdGetZips->click();
    test::waitForRun(form);
    EXPECT_EQ(form.List1->count(), 5u);
}

TEST_F(SearchHandler, SkippedFoldersAreListedInOneWarningAtTheEnd) {
    const std::string locked = tree.path("src/s1");
    form.setSearchFolderOpener([&](int atFd, const char* name, const std::string& full, bool follow) {
        return full == locked ? -EACCES : openNormally(atFd, name, follow);
    });
    messages.answers = {Answer::ShowReport};
    form.cmdGetZips->click();
    test::waitForRun(form);
    EXPECT_EQ(form.List1->count(), 3u) << "the archives found stay listed";
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Warning);
    EXPECT_EQ(messages.shown[0].text, "Some folders could not be read.");
    EXPECT_EQ(messages.shown[0].informativeText, "1 folder was skipped.");
    ASSERT_EQ(messages.reports.size(), 1u);
    EXPECT_EQ(messages.reports[0].text, locked + ": Permission denied\n");
    EXPECT_EQ(messages.reports[0].kind, "Folders Not Read");
}

// A search that ends while the window is not active is told with what it found; one watched is not.
TEST_F(SearchHandler, SearchEndIsToldOnlyWhileTheWindowIsNotActive) {
    test::RecordingNotice notice;
    form.setRunEndNotice(&notice);
    form.cmdGetZips->click();
    test::waitForRun(form);
    ASSERT_EQ(notice.told.size(), 1u);
    EXPECT_EQ(notice.told[0].summary, "Completed");
    EXPECT_EQ(notice.told[0].body, "5 archives found.");

    const std::string locked = tree.path("src/s1");
    form.setSearchFolderOpener([&](int atFd, const char* name, const std::string& full, bool follow) {
        return full == locked ? -EACCES : openNormally(atFd, name, follow);
    });
    form.cmdGetZips->click();
    test::waitForRun(form);
    ASSERT_EQ(notice.told.size(), 2u);
    EXPECT_EQ(notice.told[1].body, "3 archives found. 1 folder was skipped.");

    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.cmdGetZips->click();
    test::waitForRun(form);
    EXPECT_EQ(notice.told.size(), 2u);
}

// Stopped while the folders below the start are slow to open: it ends soon and silently, and what it
// found stays listed.
TEST_F(SearchHandler, AStoppedSearchKeepsItsListAndShowsNothing) {
    const std::string start = tree.path("src");
    form.setSearchFolderOpener([&](int atFd, const char* name, const std::string& full, bool follow) {
        if (full != start)
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return openNormally(atFd, name, follow);
    });
    form.cmdGetZips->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.List1->count() > 0; }, 20000));
    EXPECT_EQ(form.cmdGetZips->text(), "Stop");
    QSignalSpy finished(&form, &Form2::runFinished);
    const auto stopped = std::chrono::steady_clock::now();
    form.cmdGetZips->click();
    ASSERT_TRUE(finished.count() > 0 || finished.wait(5000)) << "the search did not end";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 2.0);
    EXPECT_TRUE(messages.shown.empty());
    const std::vector<std::string> listed = form.List1->paths();
    ASSERT_GE(listed.size(), 2u);
    ASSERT_LT(listed.size(), 5u);
    const std::vector<std::string> all = {start + "/a.zip", start + "/b.zip", start + "/s1/c.zip",
                                          start + "/s1/t/d.zip", start + "/s2/e.zip"};
    EXPECT_EQ(listed, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(listed.size())))
        << "what was found, in list order";
    EXPECT_FALSE(form.isRunning());
    EXPECT_EQ(form.cmdGetZips->text(), "Display Zips from Source");
    EXPECT_TRUE(form.CmdUnzip->isEnabled());
    EXPECT_EQ(form.mousePointer(), Form2::kDefaultPointer);
}

} // namespace
} // namespace quillmere
