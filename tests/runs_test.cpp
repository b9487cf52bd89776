// The search and extraction runs, driven through their signals alone, as the window drives them.
#include "extract/commit/zip_component.h"
#include "extract/place/disk_flush.h"
#include "runs/extraction_run.h"
#include "runs/search_run.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere {
namespace {

using test::TempTree;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int openNormally(int atFd, const char* name, bool follow) {
    const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    return fd >= 0 ? fd : -errno;
}

// Every name in a folder tree with its size, hidden names and temporaries included.
std::map<std::string, std::uintmax_t> names(const std::string& folder) {
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        found[entry.path().lexically_relative(folder).string()] =
            entry.is_regular_file() ? entry.file_size() : 0;
    return found;
}

// What a search run reported, in order.
struct SearchWatch {
    explicit SearchWatch(SearchRun& run) {
        QObject::connect(&run, &SearchRun::archivesFound, [this](const std::vector<std::string>& paths) {
            EXPECT_FALSE(end) << "archives after the end";
            found.insert(found.end(), paths.begin(), paths.end());
        });
        QObject::connect(&run, &SearchRun::finished, [this](const SearchRunEnd& e) { end = e; });
    }
    bool waitForEnd(int milliseconds = 20000) {
        return QTest::qWaitFor([this] { return end.has_value(); }, milliseconds);
    }
    std::vector<std::string> found;
    std::optional<SearchRunEnd> end;
};

class SearchRunTest : public ::testing::Test {
  protected:
    SearchRunTest() {
        tree.make(
            {"src/b.zip", "src/a.zip", "src/notes.txt", "src/s1/c.zip", "src/s1/t/d.zip", "src/s2/e.zip"});
        const std::string s = tree.path("src");
        all = {s + "/a.zip", s + "/b.zip", s + "/s1/c.zip", s + "/s1/t/d.zip", s + "/s2/e.zip"};
    }
    TempTree tree;
    std::vector<std::string> all;
};

TEST_F(SearchRunTest, ReportsTheArchivesInListOrderThenItsEnd) {
    SearchRun run(tree.path("src"));
    SearchWatch watch(run);
    run.start();
    EXPECT_TRUE(run.isRunning());
    ASSERT_TRUE(watch.waitForEnd());
    EXPECT_FALSE(run.isRunning());
    EXPECT_EQ(watch.found, all);
    EXPECT_TRUE(watch.end->failure.empty());
    EXPECT_FALSE(watch.end->summary.stopped);
    EXPECT_EQ(watch.end->summary.archivesFound, 5u);
}

TEST_F(SearchRunTest, WhatTheWalkThrowsIsItsFailureAndTheArchivesFoundStay) {
    const std::string deep = tree.path("src/s1/t");
    SearchRun run(tree.path("src"), [&](int atFd, const char* name, const std::string& full, bool follow) {
        if (full == deep)
            throw std::runtime_error("out of luck");
        return openNormally(atFd, name, follow);
    });
    SearchWatch watch(run);
    run.start();
    ASSERT_TRUE(watch.waitForEnd());
    EXPECT_EQ(watch.end->failure, "Cannot read folder \"" + tree.path("src") + "\": out of luck");
    EXPECT_EQ(watch.found, std::vector<std::string>(all.begin(), all.begin() + 3));
}

// Stopped while folders below the start are slow to open: it ends soon, silently, with what it found.
TEST_F(SearchRunTest, StopEndsTheWalkSoonWithWhatItFound) {
    const std::string start = tree.path("src");
    auto run = std::make_unique<SearchRun>(
        start, [&](int atFd, const char* name, const std::string& full, bool follow) {
            if (full != start)
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return openNormally(atFd, name, follow);
        });
    SearchWatch watch(*run);
    run->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.found.empty(); }, 20000));
    const auto stopped = Clock::now();
    run->stop();
    ASSERT_TRUE(watch.waitForEnd(2000)) << "the search did not stop";
    EXPECT_LT(secondsSince(stopped), 2.0);
    EXPECT_TRUE(watch.end->summary.stopped);
    EXPECT_TRUE(watch.end->failure.empty());
    ASSERT_GE(watch.found.size(), 2u);
    ASSERT_LT(watch.found.size(), all.size());
    EXPECT_EQ(watch.found, std::vector<std::string>(all.begin(), all.begin() + watch.found.size()))
        << "what was found, in list order";
}

TEST_F(SearchRunTest, DestroyedWhileWalkingEndsSoonAndSaysNothingMore) {
    auto run = std::make_unique<SearchRun>(tree.path("src"),
                                           [&](int atFd, const char* name, const std::string&, bool follow) {
                                               std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                               return openNormally(atFd, name, follow);
                                           });
    SearchWatch watch(*run);
    run->start();
    const auto start = Clock::now();
    run.reset();
    EXPECT_LT(secondsSince(start), 2.0);
    QTest::qWait(100); // whatever its thread posted before it went
    EXPECT_FALSE(watch.end) << "no end from a run that is gone";
}

// What an extraction run reported.
struct ExtractionWatch {
    explicit ExtractionWatch(ExtractionRun& run) {
        QObject::connect(&run, &ExtractionRun::progressed, [this](qint64 archive, double value) {
            EXPECT_FALSE(ended) << "progress after the end";
            progress.emplace_back(archive, value);
        });
        QObject::connect(
            &run, &ExtractionRun::passwordAsked,
            [this](std::shared_ptr<PasswordQuestion> question) { password = std::move(question); });
        QObject::connect(&run, &ExtractionRun::clashesFound,
                         [this](std::shared_ptr<ClashQuestion> question) { clashes = std::move(question); });
        QObject::connect(&run, &ExtractionRun::finished, [this](const ExtractionRunEnd& end) {
            ended = true;
            stopped = end.job.report.stopped();
            done = end.job.report.archives();
            text = end.job.report.informativeText();
            report = end.job.report.text();
            failure = end.failure + end.job.destinationFailure;
        });
    }
    bool waitForEnd(int milliseconds = 20000) {
        return QTest::qWaitFor([this] { return ended; }, milliseconds);
    }
    std::vector<std::pair<qint64, double>> progress;
    std::shared_ptr<PasswordQuestion> password;
    std::shared_ptr<ClashQuestion> clashes;
    bool ended = false, stopped = false;
    std::size_t done = 0;
    std::string text, report, failure;
};

ExtractionJobInput batch(std::vector<std::string> archives, const std::string& destination,
                         unsigned threads = 1) {
    ExtractionJobInput input;
    input.archives = std::move(archives);
    input.destination = destination;
    input.threads = threads;
    return input;
}

TEST(ExtractionRunTest, ProgressAdvancesArchiveByArchiveAndEndsFullThenTheReport) {
    TempTree box;
    box.make({"dest/"});
    std::vector<std::string> archives;
    for (const char* name : {"a", "b", "c"}) {
        archives.push_back(box.path(std::string(name) + ".zip"));
        test::ZipBuilder()
            .file(std::string(name) + ".txt", std::string(1000, *name))
            .writeTo(archives.back());
    }
    ZipComponent zip;
    ExtractionRun run(zip, batch(archives, box.path("dest")));
    ExtractionWatch watch(run);
    run.start();
    ASSERT_TRUE(watch.waitForEnd());
    EXPECT_FALSE(run.isRunning());
    EXPECT_TRUE(watch.failure.empty());
    EXPECT_FALSE(watch.stopped);
    EXPECT_EQ(watch.done, 3u);
    ASSERT_FALSE(watch.progress.empty());
    EXPECT_EQ(watch.progress.back(), (std::pair<qint64, double>{2, 3.0})) << "the last archive, a full bar";
    for (std::size_t i = 1; i < watch.progress.size(); ++i) {
        EXPECT_GE(watch.progress[i].first, watch.progress[i - 1].first);
        EXPECT_GE(watch.progress[i].second, watch.progress[i - 1].second);
    }
    EXPECT_EQ(names(box.path("dest")).size(), 3u);
}

// Hears when names are given and when the disk is flushed.
class DiskEvents : public DiskObserver {
  public:
    void written(int) override {}
    void flushing(Flush kind, int) override {
        if (kind != Flush::File)
            add('F');
    }
    void flushed(Flush, int, int) override {}
    void linking(int) override { add('L'); }
    // Whether a flush of the file system or of a folder began after the last name was given.
    bool flushedAfterLastLink() const {
        const std::lock_guard lock(mutex_);
        const auto link = events_.rfind('L');
        return link != std::string::npos && events_.find('F', link) != std::string::npos;
    }

  private:
    void add(char event) {
        const std::lock_guard lock(mutex_);
        events_ += event;
    }
    mutable std::mutex mutex_;
    std::string events_;
};

// A run with a question open: one archive done, the next asking. Stopping the run, or destroying it (the
// window closing), abandons the question and ends the run at once with nothing of the asking archive
// written; an answer that comes later changes nothing.
struct OpenQuestionCase {
    const char* name;
    bool clash;   // else a password
    bool destroy; // else stop()
};

class ExtractionRunQuestion : public ::testing::TestWithParam<OpenQuestionCase> {};

TEST_P(ExtractionRunQuestion, StoppingAbandonsTheOpenQuestionAndEndsTheRun) {
    const OpenQuestionCase& c = GetParam();
    TempTree box;
    box.make({"dest/"});
    const std::string first = box.path("first.zip"), second = box.path("second.zip");
    if (c.clash) {
        test::ZipBuilder().file("README.txt", "one").writeTo(first);
        test::ZipBuilder().file("README.txt", "two").writeTo(second);
    } else {
        test::ZipBuilder().file("plain.txt", "plain").writeTo(first);
        test::writeLibarchiveZip(second, {{"secret.txt", "hidden"}}, "store", "zipcrypt", "pw");
    }
    ZipComponent zip;
    DiskEvents disk;
    ExtractionJobInput input = batch({first, second}, box.path("dest"));
    input.diskObserver = &disk;
    auto run = std::make_unique<ExtractionRun>(zip, std::move(input));
    ExtractionWatch watch(*run);
    run->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.password || watch.clashes; }, 20000)) << "nothing asked";
    if (c.clash) {
        ASSERT_TRUE(watch.clashes);
        ASSERT_EQ(watch.clashes->asked().clashes.size(), 1u);
        EXPECT_EQ(watch.clashes->asked().archives->at(watch.clashes->asked().clashes[0].archive), second);
    } else {
        ASSERT_TRUE(watch.password);
        EXPECT_EQ(watch.password->asked().archive, second);
        EXPECT_EQ(watch.password->asked().entry, "secret.txt");
    }
    const auto start = Clock::now();
    if (c.destroy) {
        run.reset();
    } else {
        run->stop();
        ASSERT_TRUE(watch.waitForEnd(2000)) << "the run did not end";
    }
    EXPECT_LT(secondsSince(start), 2.0);
    if (c.clash) {
        EXPECT_TRUE(watch.clashes->abandoned());
        watch.clashes->answer(ClashChoice::Continue);
        EXPECT_TRUE(watch.clashes->abandoned()) << "a late answer changes nothing";
    } else {
        EXPECT_TRUE(watch.password->abandoned());
        watch.password->answer({PasswordAnswer::Choice::Ok, "pw"});
        EXPECT_TRUE(watch.password->abandoned()) << "a late answer changes nothing";
    }
    QTest::qWait(50);
    const auto dest = test::snapshot(box.path("dest"));
    if (c.clash) {
        EXPECT_TRUE(dest.empty()) << "clashes are asked before anything is written";
    } else {
        EXPECT_EQ(dest, (std::map<std::string, std::string>{{"plain.txt", "plain"}}))
            << "the archive done stays, nothing of the asking one";
    }
    if (c.destroy) {
        EXPECT_FALSE(watch.ended) << "no end from a run that is gone";
        EXPECT_FALSE(disk.flushedAfterLastLink()) << "the program ends without waiting for the disk";
    } else {
        EXPECT_TRUE(watch.stopped);
        const std::size_t done = c.clash ? 0 : 1;
        EXPECT_EQ(watch.done, done);
        EXPECT_EQ(watch.text, "Stopped after " + std::to_string(done) + " of 2 archives.");
        if (!c.clash) {
            EXPECT_TRUE(disk.flushedAfterLastLink()) << "what a stopped run reports done is on the disk";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ExtractionRunQuestion,
                         ::testing::Values(OpenQuestionCase{"StopWithPasswordOpen", false, false},
                                           OpenQuestionCase{"StopWithClashesOpen", true, false},
                                           OpenQuestionCase{"DestroyWithPasswordOpen", false, true},
                                           OpenQuestionCase{"DestroyWithClashesOpen", true, true}),
                         [](const ::testing::TestParamInfo<OpenQuestionCase>& row) {
                             return std::string(row.param.name);
                         });

// The window may abandon a question itself (it is closing): the run takes it as a refusal and goes on.
TEST(ExtractionRunTest, AQuestionAbandonedByItsAnswererSkipsTheEntryAndTheRunGoesOn) {
    TempTree box;
    box.make({"dest/"});
    const std::string secret = box.path("secret.zip"), plain = box.path("plain.zip");
    test::writeLibarchiveZip(secret, {{"secret.txt", "hidden"}}, "store", "zipcrypt", "pw");
    test::ZipBuilder().file("plain.txt", "plain").writeTo(plain);
    ZipComponent zip;
    ExtractionRun run(zip, batch({secret, plain}, box.path("dest")));
    ExtractionWatch watch(run);
    QObject::connect(&run, &ExtractionRun::passwordAsked,
                     [](const std::shared_ptr<PasswordQuestion>& question) { question->abandon(); });
    run.start();
    ASSERT_TRUE(watch.waitForEnd());
    EXPECT_FALSE(watch.stopped);
    EXPECT_EQ(watch.done, 2u);
    EXPECT_NE(watch.report.find("secret.txt: password needed"), std::string::npos) << watch.report;
    EXPECT_EQ(test::snapshot(box.path("dest")), (std::map<std::string, std::string>{{"plain.txt", "plain"}}));
}

// Eight threads all inflating large entries: Stop ends the run within two seconds, and the destination
// holds only what was complete (no file cut short, no temporary).
TEST(ExtractionRunTest, StopWhileEightThreadsInflateEndsSoonAndLeavesNothingPartial) {
    TempTree box;
    box.make({"dest/"});
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    const std::string first = box.path("zeros-0.zip");
    test::writeLargeZeroZip(first, "zeros.bin", kSize);
    std::vector<std::string> archives = {first};
    for (int i = 1; i < 12; ++i) {
        archives.push_back(box.path("zeros-" + std::to_string(i) + ".zip"));
        std::filesystem::copy_file(first, archives.back());
    }
    ZipComponent zip;
    ExtractionRun run(zip, batch(archives, box.path("dest"), 8));
    ExtractionWatch watch(run);
    run.start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !watch.progress.empty() && watch.progress.back().second > 0; }, 20000))
        << "the extraction never started";
    const auto start = Clock::now();
    run.stop();
    ASSERT_TRUE(watch.waitForEnd(5000)) << "the run did not end";
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(watch.stopped);
    EXPECT_LT(watch.done, archives.size());
    const auto dest = names(box.path("dest"));
    if (watch.done == 0)
        EXPECT_TRUE(dest.empty()) << "no temporary or partial file";
    else // the same contents again are left as they are
        EXPECT_EQ(dest, (std::map<std::string, std::uintmax_t>{{"zeros.bin", kSize}}));
}

} // namespace
} // namespace quillmere
