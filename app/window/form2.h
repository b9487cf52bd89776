#pragma once

#include "deliverable.h"
#include "extract/commit/archive_extractor.h"
#include "extract/commit/extraction_job.h"
#include "extract/report/batch_report.h"
#include "runs/extraction_run.h"
#include "runs/search_run.h"
#include "search/archive_search.h"
#include "window/controls/archive_list.h"
#include "window/controls/caption_button.h"
#include "window/controls/drive_list.h"
#include "window/controls/file_list.h"
#include "window/controls/folder_list.h"
#include "window/controls/progress_indicator.h"
#include "window/dialogs/messages.h"
#include "window/run_end_notice.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QShortcut>
#include <QTabWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

namespace quillmere {

// The program's one window. Controls carry the names of the window's design; the handlers are named
// after their source and event. A search or an extraction is a run of its own (app/runs); the window starts
// it, stops it, and shows what it reports.
class Form2 : public QWidget {
    Q_OBJECT
    std::unique_ptr<ArchiveExtractor> zipOwner_; // first, so that Zip1 can refer to it

  public:
    Form2(const Deliverable& deliverable, Messages& messages, std::unique_ptr<ArchiveExtractor> zip = nullptr,
          QWidget* parent = nullptr);
    ~Form2() override;

    // Pointer codes: 0 the default pointer, 11 the hourglass.
    static constexpr int kDefaultPointer = 0;
    static constexpr int kHourglass = 11;
    int mousePointer() const { return mousePointer_; }
    const QString& applicationTitle() const { return deliverable_.applicationTitle; }
    bool isRunning() const { return running_; }

    // The controls, by their design names.
    QTabWidget* const Tab1;
    QWidget* const TabPage;
    QLabel* const Label3;
    FileList* const File1;
    QLabel* const Label1;
    DriveList* const Drive1;
    FolderList* const Dir1;
    CaptionButton* const cmdGetZips;
    ArchiveList* const List1;
    QFrame* const Line1;
    QLabel* const Label2;
    DriveList* const Drive2;
    FolderList* const Dir2;
    CaptionButton* const CmdUnzip;
    ProgressIndicator* const ProgressBar1;
    ArchiveExtractor& Zip1;

    // Where the search opens folders (tests slow it down or make folders fail); empty: the file system.
    void setSearchFolderOpener(FolderOpener opener) { searchOpener_ = std::move(opener); }
    // Threads an extraction uses (one per core by default); tests set it.
    void setExtractionThreads(unsigned threads) { extractionThreads_ = threads; }
    // Who tells of a run that ended while the window was not active; none: nobody.
    void setRunEndNotice(RunEndNotice* notice) { runEndNotice_ = notice; }

    // Handlers.
    void Form_Load();
    void cmdGetZips_Click();
    void CmdUnzip_Click();
    void Drive1_Change();
    void Dir1_Change();
    void Drive2_Change();

  signals:
    // A search or an extraction has ended (whatever its outcome) and the window is idle again.
    void runFinished();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int px(int twips) const; // at the screen's logical dpi
    QRect twipsRect(int left, int top, int width, int height) const;
    void placeControls();
    void setMousePointer(int code);
    // Busy with the run that stop stops (its button becomes "Stop"), or idle again (nullptr).
    void setRunning(CaptionButton* stop);
    // The program's treatment of a failure that no handler catches: one critical message, then on.
    void showFailure(const QString& text);
    Message message(Message::Icon icon, const QString& text) const;
    // A run has ended: when the window is not active, it asks for attention and tells summary and body.
    void noticeRunEnd(const QString& summary, const QString& body);

    // Runs a step of a run's end; an exception that leaves it shows a failure message.
    void guarded(const std::function<void()>& step);

    // The search.
    void searchEnded(const SearchRunEnd& end);
    void showSearchEnd(const SearchSummary& summary, const std::string& failure);

    // The extraction.
    void showProgress(qint64 archive, double value);
    void askPassword(const std::shared_ptr<PasswordQuestion>& question);
    void askClashes(const std::shared_ptr<ClashQuestion>& question);
    void extractionEnded(const ExtractionRunEnd& end);
    void finishExtraction(const ExtractionJobResult& run);

    const Deliverable& deliverable_;
    Messages& messages_;
    RunEndNotice* runEndNotice_ = nullptr;
    int dpi_ = 96;
    int mousePointer_ = kDefaultPointer;
    bool running_ = false;
    bool starting_ = false; // a run starts and passes over the events already queued
    bool closing_ = false;  // the window was closed: a run's end shows nothing more
    CaptionButton* stopButton_ = nullptr;
    QString stoppedCaption_; // the stop button's own caption, back when the run ends
    QPointer<QWidget> focusBeforeRun_;
    QShortcut* const escape_;

    FolderOpener searchOpener_;
    unsigned extractionThreads_ = defaultThreadCount();

    // Last: gone (stopped and joined) before the members they report to.
    std::unique_ptr<SearchRun> search_;
    std::unique_ptr<ExtractionRun> extraction_;
};

} // namespace quillmere
