// "Unzip Displayed Files" against a scripted engine, and once against the real one.
#include "extract/commit/zip_component.h"
#include "support/window_fixture.h"
#include "support/zip_builder.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

namespace quillmere {
namespace {

using test::ScriptedMessages;

// What the window shows, as its thread last saw it (the engine runs on another thread).
class Shown {
  public:
    void look(const Form2& form) {
        const std::lock_guard lock(mutex_);
        selected_ = form.List1->selectedIndex();
        path_ = form.List1->selectedPath();
        progress_ = form.ProgressBar1->progressValue();
        painted_ = form.ProgressBar1->value();
    }
    // Waits until the bar shows at least value (at most ten seconds); its value and what it paints.
    std::pair<float, int> atLeast(float value) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (progress_ >= value || std::chrono::steady_clock::now() > deadline)
                    return {progress_, painted_};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Waits until the window shows archive selected (at most ten seconds); its index and the bar's value.
    std::pair<long long, float> once(const std::string& archive) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (path_ == archive || std::chrono::steady_clock::now() > deadline)
                    return {selected_, progress_};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

  private:
    std::mutex mutex_;
    long long selected_ = -1;
    std::string path_;
    float progress_ = 0;
    int painted_ = 0;
};

// Records every call in order, with what the window showed at that moment; answers with scripted outcomes.
class ScriptedEngine : public ArchiveExtractor {
  public:
    void setRecreateFolders(bool on) override { calls.push_back(on ? "recreate folders" : "flat"); }
    void setRestoreTimes(bool on) override { calls.push_back(on ? "restore times" : "no times"); }
    void setDestination(const std::string& folder) override { calls.push_back("destination " + folder); }
    void setArchivePath(const std::string& archive) override {
        calls.push_back("archive " + archive);
        if (shown) {
            // The run does not wait for the window; this test does, until the window shows this archive.
            const auto [index, progress] = shown->once(archive);
            selected.push_back(index);
            progressBefore.push_back(progress);
        }
    }
    ArchiveOutcome extract(const ExtractionHooks& hooks) override {
        calls.push_back("extract");
        const std::size_t i = extractions++;
        if (holdAt && *holdAt == i) {
            // As the real one does in a large entry: works on until told to stop, and says it stopped.
            held = true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!hooks.stop->load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ArchiveOutcome stopped = i < outcomes.size() ? outcomes[i] : ArchiveOutcome{};
            stopped.stopped = hooks.stop->load();
            return stopped;
        }
        if (stepsAt && *stepsAt == i)
            // As the real one does in a large entry: its bytes done, now and then; each step is waited for
            // until the window shows it.
            for (std::uint64_t done = 25; done <= 100; done += 25) {
                hooks.progress(done, 100);
                steps.push_back(
                    shown->atLeast(static_cast<float>(i) + 0.99f * static_cast<float>(done) / 100));
            }
        if (failDestinationAt && *failDestinationAt == i)
            throw DestinationError("/gone", ENOENT);
        if (throwAt && *throwAt == i)
            throw std::bad_alloc();
        return i < outcomes.size() ? outcomes[i] : ArchiveOutcome{};
    }

    Shown* shown = nullptr;
    std::vector<std::string> calls;
    std::vector<long long> selected;
    std::vector<float> progressBefore;
    std::vector<ArchiveOutcome> outcomes;
    std::optional<std::size_t> failDestinationAt;
    std::optional<std::size_t> throwAt;
    std::optional<std::size_t> holdAt;
    std::optional<std::size_t> stepsAt;
    std::vector<std::pair<float, int>> steps; // the bar's value and painted value at each step
    std::atomic<bool> held{false};
    std::size_t extractions = 0;
};

class ExtractionHandler : public ::testing::Test {
  protected:
    ExtractionHandler() {
        auto fake = std::make_unique<ScriptedEngine>();
        engine = fake.get();
        form = std::make_unique<Form2>(test::fullProgram(), messages, std::move(fake));
        engine->shown = &shown;
        QObject::connect(&look, &QTimer::timeout, [this] { shown.look(*form); });
        look.start(1);
        form->Dir2->setPath(dest.path());
        messages.onShow = [this](const Message&) { progressAtMessage = form->ProgressBar1->progressValue(); };
    }
    void list(std::size_t n) {
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < n; ++i)
            paths.push_back("/src/" + std::to_string(i) + ".zip");
        form->List1->append(std::move(paths));
    }
    void run() {
        form->CmdUnzip->click();
        test::waitForRun(*form);
    }

    test::TempTree dest;
    ScriptedMessages messages;
    Shown shown; // before the form: its run's engine looks at it
    ScriptedEngine* engine;
    std::unique_ptr<Form2> form;
    QTimer look; // what the window shows, for the engine to see
    float progressAtMessage = -1;
};

// Inside an archive the bar follows its bytes: each step reaches the window and its painting, below the
// archive's end until it is done; then the bar is full for "Completed".
TEST_F(ExtractionHandler, TheBarMovesInsideALargeArchiveAndIsFullAtItsEnd) {
    list(2);
    engine->stepsAt = 1;
    run();
    ASSERT_EQ(engine->steps.size(), 4u);
    const std::vector<float> values = {1.25f, 1.5f, 1.75f, 1.999f};
    int painted = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        EXPECT_FLOAT_EQ(engine->steps[k].first, values[k]) << "step " << k;
        EXPECT_GT(engine->steps[k].second, painted) << "the painted bar moved at step " << k;
        painted = engine->steps[k].second;
    }
    EXPECT_LT(painted, form->ProgressBar1->maximum()) << "not full before the archive was done";
    EXPECT_EQ(progressAtMessage, 2.0f);
}

TEST_F(ExtractionHandler, CallsTheEngineInContractOrderAndAdvancesTheBar) {
    list(3);
    run();
    const std::string d = "destination " + dest.path();
    EXPECT_EQ(engine->calls, (std::vector<std::string>{
                                 "recreate folders", "restore times", d, "archive /src/0.zip", "extract", d,
                                 "archive /src/1.zip", "extract", d, "archive /src/2.zip", "extract"}));
    EXPECT_EQ(engine->selected, (std::vector<long long>{0, 1, 2}));
    EXPECT_EQ(engine->progressBefore, (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(form->ProgressBar1->maximumValue(), 3.0f);
    EXPECT_EQ(progressAtMessage, 3.0f) << "a full bar while Completed shows";
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f) << "emptied once Completed is dismissed";
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Completed");
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Information);
    EXPECT_TRUE(messages.shown[0].informativeText.isEmpty());
    EXPECT_EQ(messages.shown[0].buttons, Message::Buttons::OkOpen);
    EXPECT_EQ(messages.shown[0].title, "Quillmere Unzipper");
    EXPECT_EQ(form->List1->selectedIndex(), 2) << "the last entry stays selected";
    EXPECT_EQ(form->mousePointer(), 0);
}

TEST_F(ExtractionHandler, EmptyListCompletesAtOnce) {
    run();
    EXPECT_EQ(engine->calls, (std::vector<std::string>{"recreate folders", "restore times"}));
    EXPECT_EQ(form->ProgressBar1->maximumValue(), 0.0f);
    EXPECT_GT(form->ProgressBar1->maximum(), form->ProgressBar1->minimum())
        << "a still bar, never the busy animation";
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Completed");
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f);
}

TEST_F(ExtractionHandler, TheThirdOfFiveFailingIsReportedAndTheRunGoesOn) {
    list(5);
    engine->outcomes.resize(5);
    engine->outcomes[2].fail("not a zip archive");
    engine->outcomes[3].addProblem("x.txt", "damaged data");
    engine->outcomes[4].addRename("y.txt", "y (2).txt");
    messages.answers = {Answer::ShowReport};
    run();
    EXPECT_EQ(engine->extractions, 5u);
    ASSERT_EQ(messages.shown.size(), 1u);
    const Message& done = messages.shown[0];
    EXPECT_EQ(done.icon, Message::Icon::Warning);
    EXPECT_EQ(done.text, "Completed");
    EXPECT_EQ(done.buttons, Message::Buttons::OkReportOpen);
    EXPECT_EQ(done.informativeText,
              "5 archives: 3 extracted fully, 1 with problems, 1 could not be extracted. "
              "1 file was written under a new name.");
    ASSERT_EQ(messages.reports.size(), 1u) << "Show Report opens the report";
    EXPECT_EQ(messages.reports[0].text, "/src/2.zip\n  not a zip archive\n/src/3.zip\n  x.txt: damaged "
                                        "data\n/src/4.zip\n  y.txt \u2192 y (2).txt\n");
    EXPECT_EQ(messages.reports[0].saveFolder.toStdString(), dest.path())
        << "saved beside the extracted files";
    EXPECT_EQ(messages.reports[0].kind, "Extraction Report");
    EXPECT_TRUE(messages.openedFolders.empty());
}

// "Open Folder" on "Completed", with nothing to report and with a report: the box closes, the destination
// shows in the file manager, and the run ends as after OK; a desktop without a file manager is said so.
TEST_F(ExtractionHandler, OpenFolderShowsTheDestinationAndEndsTheRunAsOk) {
    list(2);
    messages.answers = {Answer::OpenFolder};
    run();
    EXPECT_EQ(messages.openedFolders, std::vector<std::string>{dest.path()});
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f);
    EXPECT_FALSE(form->isRunning());

    engine->outcomes.resize(4);
    engine->outcomes[3].addProblem("x.txt", "damaged data");
    messages.answers = {Answer::OpenFolder};
    run();
    EXPECT_EQ(messages.openedFolders, (std::vector<std::string>{dest.path(), dest.path()}));
    EXPECT_TRUE(messages.reports.empty()) << "the report opens only when asked for";
    ASSERT_EQ(messages.shown.size(), 2u);
    EXPECT_EQ(messages.shown[1].buttons, Message::Buttons::OkReportOpen);

    messages.openFolderWorks = false;
    messages.answers = {Answer::OpenFolder};
    run();
    ASSERT_EQ(messages.shown.size(), 4u);
    EXPECT_EQ(messages.shown[3].icon, Message::Icon::Warning);
    EXPECT_EQ(test::bytes(messages.shown[3].text),
              "Cannot show folder \"" + dest.path() + "\": no file manager could be started.");
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f);
}

// A run that ends while the window is not active is told, with its counts; one the user watched is not.
TEST_F(ExtractionHandler, RunEndIsToldOnlyWhileTheWindowIsNotActive) {
    test::RecordingNotice notice;
    form->setRunEndNotice(&notice);
    list(3);
    run();
    ASSERT_EQ(notice.told.size(), 1u);
    EXPECT_EQ(notice.told[0].window, form.get());
    EXPECT_EQ(notice.told[0].summary, "Completed");
    EXPECT_EQ(notice.told[0].body, "3 archives extracted.");

    engine->extractions = 0;
    engine->outcomes.resize(3);
    engine->outcomes[1].fail("not a zip archive");
    run();
    ASSERT_EQ(notice.told.size(), 2u);
    EXPECT_EQ(notice.told[1].body,
              "3 archives: 2 extracted fully, 0 with problems, 1 could not be extracted.");

    engine->failDestinationAt = 4;
    run();
    ASSERT_EQ(notice.told.size(), 3u);
    EXPECT_TRUE(notice.told[2].summary.isEmpty()) << "a failure only asks for attention; its box tells";

    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    engine->failDestinationAt.reset();
    run();
    EXPECT_EQ(notice.told.size(), 3u) << "the user watched it end";
}

TEST_F(ExtractionHandler, RenamesAloneEndWithInformationAndTheirCount) {
    list(2);
    engine->outcomes.resize(2);
    engine->outcomes[0].addRename("readme.txt", "readme (2).txt");
    engine->outcomes[1].addRename("readme.txt", "readme (3).txt");
    run();
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Information);
    EXPECT_EQ(messages.shown[0].informativeText,
              "2 archives: 2 extracted fully, 0 with problems, 0 could not be extracted. "
              "2 files were written under new names.");
    EXPECT_TRUE(messages.reports.empty()) << "the report opens only when asked for";
}

TEST_F(ExtractionHandler, UnusableDestinationEndsTheRunWithTheFailure) {
    list(3);
    engine->failDestinationAt = 1;
    run();
    EXPECT_EQ(engine->extractions, 2u) << "the rest is not processed";
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Critical);
    EXPECT_EQ(messages.shown[0].text, "Cannot write to folder \"/gone\": No such file or directory");
    EXPECT_EQ(form->ProgressBar1->progressValue(), 0.0f);
    EXPECT_TRUE(form->CmdUnzip->isEnabled());
    EXPECT_EQ(form->mousePointer(), 0);
}

TEST_F(ExtractionHandler, AnythingThrownByTheEngineFailsThatArchiveAndTheRunGoesOn) {
    list(3);
    engine->throwAt = 1;
    run();
    EXPECT_EQ(engine->extractions, 3u);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Completed");
    EXPECT_EQ(messages.shown[0].informativeText,
              "3 archives: 2 extracted fully, 0 with problems, 1 could not be extracted.");
    EXPECT_EQ(messages.shown[0].buttons, Message::Buttons::OkReportOpen);
    EXPECT_TRUE(form->CmdUnzip->isEnabled());
}

TEST_F(ExtractionHandler, StoppedAfterAProblemOffersTheReportOfWhatWasDone) {
    list(4);
    engine->outcomes.resize(4);
    engine->outcomes[1].addProblem("x.txt", "damaged data");
    engine->outcomes[2].addProblem("never.txt", "damaged data"); // the archive stopped: not reported
    engine->holdAt = 2;
    messages.answers = {Answer::ShowReport};
    form->CmdUnzip->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->held.load(); }, 20000));
    form->CmdUnzip->click();
    test::waitForRun(*form);
    ASSERT_EQ(messages.shown.size(), 1u);
    const Message& done = messages.shown[0];
    EXPECT_EQ(done.text, "Completed");
    EXPECT_EQ(done.informativeText, "Stopped after 2 of 4 archives. 2 archives: 1 extracted fully, 1 with "
                                    "problems, 0 could not be extracted.");
    EXPECT_EQ(done.icon, Message::Icon::Warning);
    EXPECT_EQ(done.buttons, Message::Buttons::OkReportOpen);
    EXPECT_EQ(progressAtMessage, 2.0f);
    ASSERT_EQ(messages.reports.size(), 1u);
    EXPECT_EQ(messages.reports[0].text, "/src/1.zip\n  x.txt: damaged data\n");
    EXPECT_EQ(engine->extractions, 3u) << "nothing after the stop";
    EXPECT_EQ(form->CmdUnzip->text(), "Unzip Displayed Files");
}

TEST_F(ExtractionHandler, ClicksQueuedBeforeARunStartsDoNothing) {
    list(2);
    // Both clicks wait in the queue while the search passes over pending events.
    QMetaObject::invokeMethod(form->CmdUnzip, "click", Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        form.get(), [this] { form->cmdGetZips_Click(); }, Qt::QueuedConnection);
    form->Dir1->setPath(dest.path());
    form->cmdGetZips->click();
    test::waitForRun(*form);
    QApplication::processEvents();
    EXPECT_EQ(engine->extractions, 0u) << "no extraction started under the search";
    EXPECT_EQ(form->List1->count(), 0u) << "the empty folder listed once, nothing twice";
    EXPECT_FALSE(form->isRunning());
}

// Closing the window in the middle of a run stops it within two seconds and leaves nothing behind: with
// the window's thread count on one large entry, and with eight threads all inflating large entries.
void closeMidRun(const std::vector<std::string>& archives, unsigned threads, const test::TempTree& box) {
    ScriptedMessages messages;
    auto form = std::make_unique<Form2>(test::fullProgram(), messages);
    if (threads > 0)
        form->setExtractionThreads(threads);
    form->Dir2->setPath(box.path("dest"));
    form->List1->append(std::vector<std::string>(archives));
    form->show();
    form->CmdUnzip->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form->ProgressBar1->progressValue() > 0.0f; }, 20000))
        << "the extraction never started";
    const auto start = std::chrono::steady_clock::now();
    form->close();
    form.reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0);
    EXPECT_TRUE(test::snapshot(box.path("dest")).empty()) << "no temporary or partial file";
    EXPECT_TRUE(messages.shown.empty()) << "no prompt and no message";
}

TEST(ExtractionClose, ClosingInTheMiddleOfALargeEntryStopsSoonAndLeavesNothing) {
    test::TempTree box;
    box.make({"dest/"});
    const std::string archive = box.path("large.zip");
    test::ZipBuilder()
        .add({.name = "large.bin", .data = std::string(256u << 20, 'q'), .deflate = true})
        .writeTo(archive);
    // On one thread the extraction inflates the entry itself, so progress shows in its middle; with more,
    // another thread may inflate it whole before any progress is shown.
    closeMidRun({archive}, 1, box);
}

TEST(ExtractionClose, ClosingWhileEightThreadsInflateStopsSoonAndLeavesNothing) {
    test::TempTree box;
    box.make({"dest/"});
    const std::string first = box.path("zeros-0.zip");
    test::writeLargeZeroZip(first, "zeros.bin", std::uint64_t{1} << 30);
    std::vector<std::string> archives = {first};
    for (int i = 1; i < 12; ++i) {
        archives.push_back(box.path("zeros-" + std::to_string(i) + ".zip"));
        std::filesystem::copy_file(first, archives.back());
    }
    closeMidRun(archives, 8, box);
}

// Stop in the middle of a large entry (the button, or Escape): the run ends soon with what was done and
// nothing of the entry, says how far it got, and the window goes on as before the run.
class ExtractionStop : public ::testing::TestWithParam<bool> {}; // Escape, else the button

TEST_P(ExtractionStop, StopInALargeEntryEndsSoonKeepsWhatWasDoneAndTheWindowGoesOn) {
    const bool escape = GetParam();
    test::TempTree box;
    box.make({"dest/", "src/"});
    const std::vector<std::string> archives = {box.path("src/a.zip"), box.path("src/b.zip"),
                                               box.path("src/c.zip")};
    test::ZipBuilder().file("a.txt", "first").writeTo(archives[0]);
    test::ZipBuilder()
        .add({.name = "large.bin", .data = std::string(256u << 20, 'q'), .deflate = true})
        .writeTo(archives[1]);
    test::ZipBuilder().file("c.txt", "third").writeTo(archives[2]);
    ScriptedMessages messages;
    Form2 form(test::fullProgram(), messages);
    float progressAtMessage = -1;
    messages.onShow = [&](const Message&) { progressAtMessage = form.ProgressBar1->progressValue(); };
    // On one thread the extraction inflates the entry itself, so progress shows in its middle.
    form.setExtractionThreads(1);
    form.Dir1->setPath(box.path("src"));
    form.Dir2->setPath(box.path("dest"));
    form.List1->append(std::vector<std::string>(archives));
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.CmdUnzip->setFocus();
    QTest::keyClick(form.CmdUnzip, Qt::Key_Space);
    ASSERT_TRUE(form.isRunning());
    EXPECT_EQ(form.CmdUnzip->text(), "Stop");
    EXPECT_TRUE(form.CmdUnzip->isEnabled());
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.cmdGetZips, form.Drive1, form.Dir1, form.Drive2, form.Dir2})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ProgressBar1->progressValue() > 1.0f; }, 20000))
        << "the large entry never started";
    EXPECT_EQ(form.List1->selectedIndex(), 1) << "the archive under way is selected";

    QSignalSpy finished(&form, &Form2::runFinished);
    const auto start = std::chrono::steady_clock::now();
    if (escape)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    else
        form.CmdUnzip->click();
    ASSERT_TRUE(finished.count() > 0 || finished.wait(5000)) << "the run did not end";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);

    EXPECT_EQ(test::snapshot(box.path("dest")), (std::map<std::string, std::string>{{"a.txt", "first"}}))
        << "the archive done stays; nothing of the one stopped, no temporary";
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Completed");
    EXPECT_EQ(messages.shown[0].informativeText, "Stopped after 1 of 3 archives.");
    EXPECT_EQ(messages.shown[0].icon, Message::Icon::Information);
    EXPECT_EQ(messages.shown[0].buttons, Message::Buttons::OkOpen) << "no report without lines";
    EXPECT_EQ(progressAtMessage, 1.0f) << "the bar as far as the archives done";
    EXPECT_EQ(form.ProgressBar1->progressValue(), 0.0f);

    EXPECT_FALSE(form.isRunning());
    EXPECT_EQ(form.CmdUnzip->text(), "Unzip Displayed Files");
    EXPECT_EQ(form.cmdGetZips->text(), "Display Zips from Source");
    for (QWidget* control : std::initializer_list<QWidget*>{form.cmdGetZips, form.CmdUnzip, form.Drive1,
                                                            form.Dir1, form.Drive2, form.Dir2})
        EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
    EXPECT_EQ(QApplication::focusWidget(), form.CmdUnzip) << "the focus comes back to the button";
    QTest::keyClick(form.CmdUnzip, Qt::Key_Escape);
    EXPECT_FALSE(form.isRunning()) << "Escape starts nothing";
    EXPECT_EQ(form.List1->count(), 3u);

    // The window goes on: another run starts and ends as usual.
    form.cmdGetZips->click();
    test::waitForRun(form);
    EXPECT_EQ(form.List1->paths(), archives);
    EXPECT_EQ(messages.shown.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Window, ExtractionStop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return std::string(row.param ? "Escape" : "Button");
                         });

} // namespace
} // namespace quillmere
