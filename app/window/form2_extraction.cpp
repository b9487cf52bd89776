// "Unzip Displayed Files": the extraction job runs on the worker with the list as it stands and the folder
// that Dir2 shows; the window selects each archive as its turn comes, moves the bar and shows the end.
#include "form2.h"

#include "extract/commit/extraction_job.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace quillmere {

void Form2::CmdUnzip_Click() {
    if (running_)
        return;
    setMousePointer(kHourglass);
    ProgressBar1->setMaximumValue(static_cast<float>(List1->count()));
    ExtractionJobInput input;
    input.archives = List1->paths(); // the run works from the list as it stands now
    input.destination = Dir2->path();
    input.threads = extractionThreads_;
    stop_ = false;
    extracting_ = true;
    setRunning(true);
    worker_.post([this, input = std::move(input)] {
        ExtractionJobCallbacks callbacks;
        callbacks.stop = &stop_;
        callbacks.archiveStarting = [this](std::size_t i) { onWindow([this, i] { List1->select(i); }); };
        callbacks.progress = [this](double value) {
            QMetaObject::invokeMethod(
                this,
                [this, value] {
                    if (extracting_)
                        ProgressBar1->setProgressValue(static_cast<float>(value));
                },
                Qt::QueuedConnection);
        };
        callbacks.askPassword = [this](const PasswordRequest& request) {
            return askPasswordFromWorker(request);
        };
        callbacks.clashesFound = [this, &input](const ClashPreview& preview) {
            return askClashesFromWorker(preview, input.archives);
        };
        auto result = std::make_shared<ExtractionJobResult>();
        std::string failure;
        // The run's boundary: the job reports every archive's failure itself; what else escapes ends the run.
        try {
            *result = runExtractionJob(Zip1, input, callbacks);
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
        QMetaObject::invokeMethod(
            this,
            [this, result, failure = std::move(failure)] {
                guarded([&] {
                    if (!failure.empty())
                        throw std::runtime_error(failure);
                    finishExtraction(*result);
                });
            },
            Qt::QueuedConnection);
    });
}

void Form2::onWindow(const std::function<void()>& step) {
    // The window may close meanwhile: the worker then stops waiting, and the step, bound to the window,
    // is dropped with it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    QMetaObject::invokeMethod(
        this,
        [step, done] {
            struct Done {
                std::promise<void>& promise;
                ~Done() { promise.set_value(); }
            } signal{*done};
            step();
        },
        Qt::QueuedConnection);
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (stop_)
            return;
}

namespace {

// A password question between the worker that asks and the window that answers. Shared by both, it
// outlives either: the window answers or abandons it, the worker waits for it or gives up when the run is
// stopped, and an answer that comes too late lands here and is wiped with the question.
class PasswordQuestion {
  public:
    explicit PasswordQuestion(PasswordRequest request) : request_(std::move(request)) {}

    const PasswordRequest& request() const { return request_; }

    void answer(PasswordAnswer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        settled_ = true;
        answered_.notify_all();
    }
    void abandon() {
        std::lock_guard lock(mutex_);
        settled_ = true;
        answered_.notify_all();
    }

    // The answer, or nothing when the question was abandoned or stop was set first.
    PasswordAnswer wait(const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        while (!answered_.wait_for(lock, std::chrono::milliseconds(100), [this] { return settled_; }))
            if (stop)
                return {};
        if (stop)
            return {};
        return std::move(answer_);
    }

  private:
    const PasswordRequest request_;
    std::mutex mutex_;
    std::condition_variable answered_;
    bool settled_ = false;
    PasswordAnswer answer_; // Choice::SkipAll until answered
};

// Abandons the question when the step posted to the window is dropped without running (the window went).
struct Abandoning {
    std::shared_ptr<PasswordQuestion> question;
    ~Abandoning() {
        if (question)
            question->abandon();
    }
};

} // namespace

PasswordAnswer Form2::askPasswordFromWorker(const PasswordRequest& request) {
    auto question = std::make_shared<PasswordQuestion>(request);
    auto pending = std::make_shared<Abandoning>();
    pending->question = question;
    QMetaObject::invokeMethod(
        this,
        [this, question, pending] {
            if (stop_)
                return; // the window is closing: nobody is asked
            PasswordPrompt prompt;
            prompt.title = applicationTitle();
            prompt.archive = QFile::decodeName(QByteArray::fromStdString(question->request().archive));
            prompt.entry = QString::fromStdString(question->request().entry);
            prompt.wrongBefore = question->request().wrongBefore;
            setMousePointer(kDefaultPointer);
            PasswordReply typed = messages_.askPassword(this, prompt);
            setMousePointer(kHourglass);
            PasswordAnswer answer;
            answer.choice = typed.choice == PasswordReply::Choice::Ok ? PasswordAnswer::Choice::Ok
                            : typed.choice == PasswordReply::Choice::SkipArchive
                                ? PasswordAnswer::Choice::SkipArchive
                                : PasswordAnswer::Choice::SkipAll;
            answer.password = std::move(typed.password);
            question->answer(std::move(answer));
        },
        Qt::QueuedConnection);
    pending.reset(); // the posted step holds the other reference
    return question->wait(stop_);
}

ClashChoice Form2::askClashesFromWorker(const ClashPreview& preview,
                                        const std::vector<std::string>& archives) {
    ClashReply reply = ClashReply::Cancel;
    onWindow([this, &preview, &archives, &reply] {
        const std::size_t n = preview.clashes.size();
        ClashPrompt prompt;
        prompt.title = applicationTitle();
        prompt.text = n == 1 ? QStringLiteral("1 file would be written under a new name.")
                             : QStringLiteral("%1 files would be written under new names.").arg(n);
        prompt.count = n;
        prompt.line = [&preview, &archives](std::size_t i) {
            const Clash& clash = preview.clashes[i];
            return QFile::decodeName(QByteArray::fromStdString(archives[clash.archive])) +
                   QStringLiteral(": ") + QString::fromStdString(clash.entry) + QStringLiteral(" \u2192 ") +
                   QString::fromStdString(clash.newName);
        };
        setMousePointer(kDefaultPointer);
        reply = messages_.askClashes(this, prompt);
        setMousePointer(kHourglass);
    });
    if (stop_)
        return ClashChoice::Cancel;
    return reply == ClashReply::Continue     ? ClashChoice::Continue
           : reply == ClashReply::OwnFolders ? ClashChoice::OwnFolders
                                             : ClashChoice::Cancel;
}

void Form2::finishExtraction(const ExtractionJobResult& run) {
    extracting_ = false;
    setMousePointer(kDefaultPointer);
    if (!run.destinationFailure.empty()) {
        noticeRunEnd({}, {});
        showFailure(failureText(run.destinationFailure));
        emit runFinished();
        return;
    }
    if (stop_) {
        // The window is closing: no message, nothing more to show.
        setRunning(false);
        return;
    }
    if (run.cancelled) {
        // "Cancel" before anything was written: back to where the run started, without a message.
        ProgressBar1->setProgressValue(0);
        setRunning(false);
        emit runFinished();
        return;
    }
    ProgressBar1->setProgressValue(static_cast<float>(List1->count()));
    const BatchReport& report = run.report;
    Message done = message(Message::Icon::Information, QStringLiteral("Completed"));
    done.buttons = Message::Buttons::OkOpen;
    if (!report.nothingToReport()) {
        done.icon = report.allOk() ? Message::Icon::Information : Message::Icon::Warning;
        done.informativeText = QString::fromStdString(report.informativeText());
        done.buttons = Message::Buttons::OkReportOpen;
    }
    setRunning(false);
    noticeRunEnd(done.text, done.informativeText.isEmpty()
                                ? QString::fromStdString(
                                      countOf(report.archives(), "archive extracted.", "archives extracted."))
                                : done.informativeText);
    const Answer answer = messages_.show(this, done);
    if (answer == Answer::ShowReport) {
        ReportView view;
        view.title = applicationTitle();
        view.kind = QStringLiteral("Extraction Report");
        view.heading = done.informativeText;
        view.forEachLine = [&report](const ReportView::LineVisitor& visit) { report.forEachLine(visit); };
        view.lineCount = report.lineCount();
        view.suggestedSaveFolder = QFile::decodeName(QByteArray::fromStdString(Dir2->path()));
        messages_.showReport(this, view);
    } else if (answer == Answer::OpenFolder) {
        // The box has closed; the folder opens in the file manager, and the run ends as after OK.
        const std::string destination = Dir2->path();
        if (!messages_.openFolder(this, destination))
            messages_.show(this, message(Message::Icon::Warning,
                                         QStringLiteral("Cannot show folder \"%1\": no file manager could be "
                                                        "started.")
                                             .arg(failureText(destination))));
    }
    ProgressBar1->setProgressValue(0);
    emit runFinished();
}

} // namespace quillmere
