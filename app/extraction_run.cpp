// "Unzip Displayed Files": each listed archive in turn is selected, handed to Zip1 with the folder that
// Dir2 shows, and extracted on the worker; the bar advances after each one, then the closing message.
#include "form2.h"

#include <QFile>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>

namespace quillmere {

void Form2::CmdUnzip_Click() {
    if (running_)
        return;
    setMousePointer(kHourglass);
    Zip1.setRecreateFolders(true);
    Zip1.setRestoreTimes(true);
    ProgressBar1->setMaximumValue(static_cast<float>(List1->count()));
    extraction_ = std::make_unique<ExtractionState>();
    extraction_->count = List1->count();
    stop_ = false;
    setRunning(true);
    guarded([this] { extractNext(); });
}

void Form2::extractNext() {
    ExtractionState& run = *extraction_;
    if (run.next == run.count || stop_) {
        finishExtraction();
        return;
    }
    List1->select(run.next);
    const std::string archive = List1->selectedPath();
    Zip1.setDestination(Dir2->path());
    Zip1.setArchivePath(archive);
    worker_.post([this, passwords = &run.passwords] {
        ExtractionHooks hooks;
        hooks.stop = &stop_;
        hooks.passwords = passwords;
        hooks.askPassword = [this](const PasswordRequest& request) { return askPasswordFromWorker(request); };
        hooks.progress = [this](std::uint64_t done, std::uint64_t total) {
            QMetaObject::invokeMethod(
                this, [this, done, total] { showExtractionProgress(done, total); }, Qt::QueuedConnection);
        };
        ArchiveOutcome outcome;
        std::string destinationFailure;
        // The archive's one boundary: anything thrown fails this archive, and the run goes on.
        try {
            outcome = Zip1.extract(hooks);
        } catch (const DestinationError& error) {
            destinationFailure = error.what();
        } catch (...) {
            outcome = ArchiveOutcome();
            outcome.fail(reason::kArchiveDamaged);
        }
        QMetaObject::invokeMethod(
            this,
            [this, outcome = std::move(outcome),
             destinationFailure = std::move(destinationFailure)]() mutable {
                guarded([&] { archiveDone(std::move(outcome), std::move(destinationFailure)); });
            },
            Qt::QueuedConnection);
    });
}

PasswordAnswer Form2::askPasswordFromWorker(const PasswordRequest& request) {
    // The window may close while the question waits: the worker then stops waiting, and the question,
    // bound to the window, is dropped with it.
    auto answer = std::make_shared<std::promise<PasswordAnswer>>();
    std::future<PasswordAnswer> reply = answer->get_future();
    QMetaObject::invokeMethod(
        this,
        [this, answer, request] {
            PasswordPrompt prompt;
            prompt.title = applicationTitle();
            prompt.archive = QFile::decodeName(QByteArray::fromStdString(request.archive));
            prompt.entry = QString::fromStdString(request.entry);
            prompt.wrongBefore = request.wrongBefore;
            setMousePointer(kDefaultPointer);
            PasswordReply typed = messages_.askPassword(this, prompt);
            setMousePointer(kHourglass);
            PasswordAnswer result;
            result.choice = typed.choice == PasswordReply::Choice::Ok ? PasswordAnswer::Choice::Ok
                            : typed.choice == PasswordReply::Choice::SkipArchive
                                ? PasswordAnswer::Choice::SkipArchive
                                : PasswordAnswer::Choice::SkipAll;
            result.password = typed.password.toStdString();
            typed.password.fill(QChar(0));
            answer->set_value(std::move(result));
        },
        Qt::QueuedConnection);
    while (reply.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        if (stop_)
            return {};
    return reply.get();
}

void Form2::showExtractionProgress(std::uint64_t done, std::uint64_t total) {
    if (!extraction_ || total == 0)
        return;
    const double fraction = static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    const int step = static_cast<int>(fraction * 1000);
    if (step == extraction_->shownStep)
        return;
    extraction_->shownStep = step;
    ProgressBar1->setProgressValue(static_cast<float>(static_cast<double>(extraction_->next) + fraction));
}

void Form2::archiveDone(ArchiveOutcome outcome, std::string destinationFailure) {
    ExtractionState& run = *extraction_;
    if (!destinationFailure.empty()) {
        extraction_.reset();
        showFailure(failureText(destinationFailure));
        emit runFinished();
        return;
    }
    run.report.add(List1->path(run.next), std::move(outcome));
    ++run.next;
    run.shownStep = -1;
    ProgressBar1->setProgressValue(static_cast<float>(run.next));
    extractNext();
}

void Form2::finishExtraction() {
    const std::unique_ptr<ExtractionState> run = std::move(extraction_);
    setMousePointer(kDefaultPointer);
    if (stop_) {
        // The window is closing: no message, nothing more to show.
        setRunning(false);
        return;
    }
    const BatchReport& report = run->report;
    Message done = message(Message::Icon::Information, QStringLiteral("Completed"));
    if (!report.nothingToReport()) {
        done.icon = report.allOk() ? Message::Icon::Information : Message::Icon::Warning;
        done.informativeText = QString::fromStdString(report.informativeText());
        done.buttons = Message::Buttons::OkReport;
    }
    setRunning(false);
    if (messages_.show(this, done) == Answer::ShowReport) {
        ReportView view;
        view.title = applicationTitle();
        view.heading = done.informativeText;
        view.forEachLine = [&report](const ReportView::LineVisitor& visit) { report.forEachLine(visit); };
        view.lineCount = report.lineCount();
        view.suggestedSaveFolder = QFile::decodeName(QByteArray::fromStdString(Dir2->path()));
        messages_.showReport(this, view);
    }
    ProgressBar1->setProgressValue(0);
    emit runFinished();
}

} // namespace quillmere
