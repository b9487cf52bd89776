#pragma once

#include "extract/commit/extraction_job.h"
#include "runs/question.h"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillmere {

// How an extraction ended. A stopped run's report says so (BatchReport::stopped) and holds the archives
// done before the stop.
struct ExtractionRunEnd {
    ExtractionJobResult job;
    std::string failure;      // what escaped the job (it should report everything itself); else empty
    std::size_t archives = 0; // in the batch
};

// An extraction of a batch on a thread of its own. It reports on the thread that owns it: its progress
// at the pace a screen shows it (the extracting thread never waits for anyone to look), its questions,
// then its end. A question is shared with whoever answers it; the run waits for the answer, and stopping
// the run abandons it. Destroying the run abandons it and waits for its thread.
class ExtractionRun : public QObject {
    Q_OBJECT
  public:
    // How often progressed comes at most while the run goes on: a few times a second, which a bar needs
    // and the window's thread does not notice.
    static constexpr int kPaceMilliseconds = 100;

    // zip is used on the run's thread until finished is emitted (or the run is destroyed).
    ExtractionRun(ArchiveExtractor& zip, ExtractionJobInput input, QObject* parent = nullptr);
    ~ExtractionRun() override;
    ExtractionRun(const ExtractionRun&) = delete;
    ExtractionRun& operator=(const ExtractionRun&) = delete;

    void start();
    // The user's stop: the run ends soon, even in the middle of a large entry, leaving nothing partial;
    // what is complete is kept and brought onto the disk, and finished follows.
    void stop();
    // The program ends: the same, except that it does not wait for the disk.
    void abandon();
    // Started, and finished not yet emitted.
    bool isRunning() const { return running_; }

  signals:
    // The archive under way (-1 before the first) and the bar's value (i + the fraction of archive i
    // done, i + 1 once it is). Coalesced: what the run reached when last looked at, and once at its end.
    void progressed(qint64 archive, double value);
    void passwordAsked(std::shared_ptr<quillmere::PasswordQuestion> question);
    // Asked only when the input holds no answer decided beforehand.
    void clashesFound(std::shared_ptr<quillmere::ClashQuestion> question);
    void finished(const quillmere::ExtractionRunEnd& end);

  private:
    void work();
    void halt();
    void showProgress();
    void ended(const ExtractionRunEnd& end);
    template <class Q>
    auto ask(const std::shared_ptr<Q>& question, void (ExtractionRun::*asked)(std::shared_ptr<Q>))
        -> decltype(question->wait());

    ArchiveExtractor& zip_;
    const ExtractionJobInput input_;
    bool running_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> flushWhenStopped_{false};

    // Written by the extracting thread, read by the pace timer.
    std::atomic<qint64> archive_{-1};
    std::atomic<double> value_{0};
    qint64 shownArchive_ = -1;
    double shownValue_ = 0;
    QTimer pace_;

    std::mutex questionMutex_;
    std::function<void()> abandonOpen_; // the open question's abandon, while one is open

    std::thread thread_; // last: joined before the members it uses go away
};

} // namespace quillmere
