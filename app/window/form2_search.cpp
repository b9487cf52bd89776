// "Display Zips from Source": a search run streams its archives into List1; the button stops it.
#include "form2.h"

#include "extract/report/batch_report.h"

#include <QApplication>
#include <QFile>

#include <cstring>

namespace quillmere {

void Form2::cmdGetZips_Click() {
    if (starting_)
        return;
    if (running_) {
        if (search_ && search_->isRunning())
            search_->stop();
        return;
    }
    // Busy before the pass over pending events, so that a click already queued cannot start (or stop)
    // anything.
    setRunning(cmdGetZips);
    setMousePointer(kHourglass);
    starting_ = true;
    QApplication::processEvents();
    starting_ = false;
    if (closing_)
        return;
    List1->clear();
    if (search_)
        search_.release()->deleteLater(); // it may still be delivering its end
    search_ = std::make_unique<SearchRun>(Dir1->path(), searchOpener_);
    connect(search_.get(), &SearchRun::archivesFound, this, [this](const std::vector<std::string>& paths) {
        List1->append(std::vector<std::string>(paths));
    });
    connect(search_.get(), &SearchRun::finished, this, &Form2::searchEnded);
    search_->start();
}

void Form2::searchEnded(const SearchRunEnd& end) {
    setMousePointer(kDefaultPointer);
    setRunning(nullptr);
    // A stopped search ends silently, with what it found listed.
    if (!closing_ && (!end.summary.stopped || !end.failure.empty()))
        guarded([&] { showSearchEnd(end.summary, end.failure); });
    emit runFinished();
}

// What the user is shown when a search ends (not when it was stopped: it then ends silently).
void Form2::showSearchEnd(const SearchSummary& summary, const std::string& failure) {
    if (!failure.empty()) {
        noticeRunEnd({}, {});
        showFailure(failureText(failure));
        return;
    }
    const QString found =
        QString::fromStdString(countOf(List1->count(), "archive found.", "archives found."));
    if (summary.skipped.empty()) {
        noticeRunEnd(QStringLiteral("Completed"), found);
    } else {
        ReportLines lines;
        for (const SkippedFolder& folder : summary.skipped)
            lines.add(escapeForReport(folder.path) + ": " + std::strerror(folder.error));
        Message warning = message(Message::Icon::Warning, QStringLiteral("Some folders could not be read."));
        const std::size_t n = summary.skipped.size();
        warning.informativeText = n == 1 ? QStringLiteral("1 folder was skipped.")
                                         : QStringLiteral("%1 folders were skipped.").arg(n);
        warning.buttons = Message::Buttons::OkReport;
        noticeRunEnd(QStringLiteral("Completed"), found + QLatin1Char(' ') + warning.informativeText);
        if (messages_.show(this, warning) == Answer::ShowReport) {
            ReportView view;
            view.title = applicationTitle();
            view.kind = QStringLiteral("Folders Not Read");
            view.heading = QStringLiteral("Folders that could not be read: ") + warning.informativeText;
            view.forEachLine = [&lines](const ReportView::LineVisitor& visit) { lines.forEach(visit); };
            view.lineCount = lines.count();
            messages_.showReport(this, view);
        }
    }
}

} // namespace quillmere
