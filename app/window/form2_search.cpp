// "Display Zips from Source": the walk runs on the worker and streams its archives into List1.
#include "form2.h"

#include "extract/report/batch_report.h"

#include <QApplication>
#include <QFile>

#include <cstring>

namespace quillmere {

void Form2::cmdGetZips_Click() {
    if (running_)
        return;
    // Busy before the pass over pending events, so that a click already queued cannot start a second run.
    setRunning(true);
    setMousePointer(kHourglass);
    QApplication::processEvents();
    List1->clear();
    const std::string start = Dir1->path();
    stop_ = false;
    worker_.post([this, start, opener = searchOpener_] {
        SearchCallbacks callbacks;
        callbacks.openFolder = opener;
        callbacks.threads = defaultThreadCount();
        callbacks.archivesFound = [this](std::vector<std::string>&& paths) {
            const std::lock_guard lock(foundMutex_);
            found_.insert(found_.end(), std::make_move_iterator(paths.begin()),
                          std::make_move_iterator(paths.end()));
            if (!takePosted_) {
                takePosted_ = true;
                QMetaObject::invokeMethod(this, &Form2::takeFoundArchives, Qt::QueuedConnection);
            }
        };
        SearchSummary summary;
        std::string failure;
        // The search's one boundary: whatever it throws is reported, and the archives found stay listed.
        try {
            summary = searchArchives(start, callbacks, &stop_);
        } catch (const FolderReadError& error) {
            failure = error.what();
        } catch (const std::exception& error) {
            failure = "Cannot read folder \"" + start + "\": " + error.what();
        } catch (...) {
            failure = "Cannot read folder \"" + start + "\": unknown error";
        }
        QMetaObject::invokeMethod(
            this,
            [this, summary = std::move(summary), failure = std::move(failure)]() mutable {
                searchEnded(std::move(summary), std::move(failure));
            },
            Qt::QueuedConnection);
    });
}

void Form2::takeFoundArchives() {
    std::vector<std::string> batch;
    {
        const std::lock_guard lock(foundMutex_);
        batch.swap(found_);
        takePosted_ = false;
    }
    List1->append(std::move(batch));
}

void Form2::searchEnded(SearchSummary summary, std::string failure) {
    guarded([&] { showSearchEnd(summary, failure); });
    emit runFinished();
}

void Form2::showSearchEnd(const SearchSummary& summary, const std::string& failure) {
    takeFoundArchives();
    setMousePointer(kDefaultPointer);
    setRunning(false);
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
