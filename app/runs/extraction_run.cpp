#include "extraction_run.h"

#include <QMetaObject>

#include <utility>

namespace quillmere {

ExtractionRun::ExtractionRun(ArchiveExtractor& zip, ExtractionJobInput input, QObject* parent)
    : QObject(parent), zip_(zip), input_(std::move(input)) {
    pace_.setInterval(kPaceMilliseconds);
    connect(&pace_, &QTimer::timeout, this, &ExtractionRun::showProgress);
}

ExtractionRun::~ExtractionRun() {
    abandon();
    if (thread_.joinable())
        thread_.join();
}

void ExtractionRun::start() {
    if (running_ || thread_.joinable())
        return;
    running_ = true;
    pace_.start();
    thread_ = std::thread([this] { work(); });
}

void ExtractionRun::stop() {
    flushWhenStopped_ = true;
    halt();
}

void ExtractionRun::abandon() {
    flushWhenStopped_ = false;
    halt();
}

void ExtractionRun::halt() {
    // Set before the question is looked at: a question asked after this sees the flag and is not put.
    stop_ = true;
    std::function<void()> abandonOpen;
    {
        const std::lock_guard lock(questionMutex_);
        abandonOpen = abandonOpen_;
    }
    if (abandonOpen)
        abandonOpen();
}

template <class Q>
auto ExtractionRun::ask(const std::shared_ptr<Q>& question, void (ExtractionRun::*asked)(std::shared_ptr<Q>))
    -> decltype(question->wait()) {
    {
        const std::lock_guard lock(questionMutex_);
        if (stop_)
            return std::nullopt;
        abandonOpen_ = [question] { question->abandon(); };
    }
    // Put on the owner's thread; dropped when the run goes first (it abandoned the question then).
    QMetaObject::invokeMethod(
        this,
        [this, question, asked] {
            if (!question->settled())
                emit(this->*asked)(question);
        },
        Qt::QueuedConnection);
    auto reply = question->wait();
    const std::lock_guard lock(questionMutex_);
    abandonOpen_ = nullptr;
    return reply;
}

void ExtractionRun::work() {
    ExtractionJobCallbacks callbacks;
    callbacks.stop = &stop_;
    callbacks.flushWhenStopped = &flushWhenStopped_;
    // The bar's value before the archive's index, so that whoever sees archive i sees the value i too.
    callbacks.progress = [this](double value) { value_.store(value); };
    callbacks.archiveStarting = [this](std::size_t i) { archive_.store(static_cast<qint64>(i)); };
    callbacks.askPassword = [this](const PasswordRequest& request) {
        auto reply = ask(std::make_shared<PasswordQuestion>(request), &ExtractionRun::passwordAsked);
        return reply ? std::move(*reply) : PasswordAnswer{PasswordAnswer::Choice::SkipAll, {}};
    };
    if (!input_.clashChoice)
        callbacks.clashesFound = [this](const ClashPreview& preview) {
            ClashList list{preview.clashes,
                           std::make_shared<const std::vector<std::string>>(input_.archives)};
            const auto reply =
                ask(std::make_shared<ClashQuestion>(std::move(list)), &ExtractionRun::clashesFound);
            return reply.value_or(ClashChoice::Cancel);
        };

    auto end = std::make_shared<ExtractionRunEnd>();
    end->archives = input_.archives.size();
    // The run's boundary: the job reports every archive's failure itself; what else escapes ends the run.
    try {
        end->job = runExtractionJob(zip_, input_, callbacks);
    } catch (const std::exception& error) {
        end->failure = error.what();
    } catch (...) {
        end->failure = "unknown error";
    }
    if (end->job.stopped)
        end->job.report.setStopped(end->archives);
    // Dropped unheard when this object goes first: its destructor waits for this thread.
    QMetaObject::invokeMethod(
        this, [this, end] { ended(*end); }, Qt::QueuedConnection);
}

void ExtractionRun::showProgress() {
    // The index first: its value was stored before it, so the value read after it is at least its own.
    const qint64 archive = archive_.load();
    const double value = value_.load();
    if (archive == shownArchive_ && value == shownValue_)
        return;
    shownArchive_ = archive;
    shownValue_ = value;
    emit progressed(archive, value);
}

void ExtractionRun::ended(const ExtractionRunEnd& end) {
    thread_.join(); // it has nothing left to do, and all it wrote is seen from here on
    pace_.stop();
    showProgress();
    running_ = false;
    emit finished(end);
}

} // namespace quillmere
