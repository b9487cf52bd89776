// "Unzip Displayed Files": an extraction run works from the list as it stands and the folder that Dir2
// shows; the window follows it in List1 and the bar, answers its questions and shows the end. The button
// stops it.
#include "form2.h"

#include <QFile>

#include <utility>

namespace quillmere {

void Form2::CmdUnzip_Click() {
    if (starting_)
        return;
    if (running_) {
        if (extraction_ && extraction_->isRunning())
            extraction_->stop();
        return;
    }
    setRunning(CmdUnzip);
    setMousePointer(kHourglass);
    ProgressBar1->setMaximumValue(static_cast<float>(List1->count()));
    ExtractionJobInput input;
    input.archives = List1->paths(); // the run works from the list as it stands now
    input.destination = Dir2->path();
    input.threads = extractionThreads_;
    if (extraction_)
        extraction_.release()->deleteLater(); // it may still be delivering its end
    extraction_ = std::make_unique<ExtractionRun>(Zip1, std::move(input));
    connect(extraction_.get(), &ExtractionRun::progressed, this, &Form2::showProgress);
    connect(extraction_.get(), &ExtractionRun::passwordAsked, this, &Form2::askPassword);
    connect(extraction_.get(), &ExtractionRun::clashesFound, this, &Form2::askClashes);
    connect(extraction_.get(), &ExtractionRun::finished, this, &Form2::extractionEnded);
    extraction_->start();
}

void Form2::showProgress(qint64 archive, double value) {
    if (!running_)
        return;
    if (archive >= 0 && static_cast<std::size_t>(archive) < List1->count())
        List1->select(static_cast<std::size_t>(archive));
    ProgressBar1->setProgressValue(static_cast<float>(value));
}

void Form2::askPassword(const std::shared_ptr<PasswordQuestion>& question) {
    if (closing_) {
        question->abandon(); // nobody is asked any more
        return;
    }
    const PasswordRequest& request = question->asked();
    PasswordPrompt prompt;
    prompt.title = applicationTitle();
    prompt.archive = QFile::decodeName(QByteArray::fromStdString(request.archive));
    prompt.entry = QString::fromStdString(request.entry);
    prompt.wrongBefore = request.wrongBefore;
    setMousePointer(kDefaultPointer);
    PasswordReply typed = messages_.askPassword(this, prompt);
    setMousePointer(kHourglass);
    PasswordAnswer answer;
    answer.choice = typed.choice == PasswordReply::Choice::Ok            ? PasswordAnswer::Choice::Ok
                    : typed.choice == PasswordReply::Choice::SkipArchive ? PasswordAnswer::Choice::SkipArchive
                                                                         : PasswordAnswer::Choice::SkipAll;
    answer.password = std::move(typed.password);
    question->answer(std::move(answer)); // dropped when the run was stopped meanwhile
}

void Form2::askClashes(const std::shared_ptr<ClashQuestion>& question) {
    if (closing_) {
        question->abandon();
        return;
    }
    const ClashList& list = question->asked();
    const std::size_t n = list.clashes.size();
    ClashPrompt prompt;
    prompt.title = applicationTitle();
    prompt.text = n == 1 ? QStringLiteral("1 file would be written under a new name.")
                         : QStringLiteral("%1 files would be written under new names.").arg(n);
    prompt.count = n;
    prompt.line = [&list](std::size_t i) {
        const Clash& clash = list.clashes[i];
        return QFile::decodeName(QByteArray::fromStdString(list.archives->at(clash.archive))) +
               QStringLiteral(": ") + QString::fromStdString(clash.entry) + QStringLiteral(" \u2192 ") +
               QString::fromStdString(clash.newName);
    };
    setMousePointer(kDefaultPointer);
    const ClashReply reply = messages_.askClashes(this, prompt);
    setMousePointer(kHourglass);
    question->answer(reply == ClashReply::Continue     ? ClashChoice::Continue
                     : reply == ClashReply::OwnFolders ? ClashChoice::OwnFolders
                                                       : ClashChoice::Cancel);
}

void Form2::extractionEnded(const ExtractionRunEnd& end) {
    setMousePointer(kDefaultPointer);
    if (closing_) {
        setRunning(nullptr);
    } else if (!end.failure.empty()) {
        noticeRunEnd({}, {});
        showFailure(failureText(end.failure));
    } else {
        guarded([&] { finishExtraction(end.job); });
    }
    emit runFinished();
}

// What the user is shown when an extraction ends, stopped or not (not when the window was closed).
void Form2::finishExtraction(const ExtractionJobResult& run) {
    if (!run.destinationFailure.empty()) {
        noticeRunEnd({}, {});
        showFailure(failureText(run.destinationFailure));
        return;
    }
    if (run.cancelled) {
        // "Cancel" before anything was written: back to where the run started, without a message.
        ProgressBar1->setProgressValue(0);
        setRunning(nullptr);
        return;
    }
    const BatchReport& report = run.report;
    // A full bar, or as far as the archives done when the run was stopped.
    ProgressBar1->setProgressValue(static_cast<float>(report.stopped() ? report.archives() : List1->count()));
    Message done = message(Message::Icon::Information, QStringLiteral("Completed"));
    if (!report.nothingToReport() || report.stopped()) {
        done.icon = report.allOk() ? Message::Icon::Information : Message::Icon::Warning;
        done.informativeText = QString::fromStdString(report.informativeText());
    }
    done.buttons = report.lineCount() > 0 ? Message::Buttons::OkReportOpen : Message::Buttons::OkOpen;
    setRunning(nullptr);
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
}

} // namespace quillmere
