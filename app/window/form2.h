#pragma once

#include "background_worker.h"
#include "deliverable.h"
#include "extract/commit/archive_extractor.h"
#include "extract/commit/extraction_job.h"
#include "extract/decode/password_book.h"
#include "extract/report/batch_report.h"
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
#include <QTabWidget>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere {

// The program's one window. Controls carry the names of the window's design; the handlers are named
// after their source and event. Long work runs on worker_, and the window only shows its results.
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
    void setRunning(bool running);
    // The program's treatment of a failure that no handler catches: one critical message, then on.
    void showFailure(const QString& text);
    Message message(Message::Icon icon, const QString& text) const;
    // A run has ended: when the window is not active, it asks for attention and tells summary and body.
    void noticeRunEnd(const QString& summary, const QString& body);

    // Runs a step of a run; an exception that leaves it abandons the run with a failure message.
    void guarded(const std::function<void()>& step);

    // Search plumbing.
    void takeFoundArchives();
    void searchEnded(SearchSummary summary, std::string failure);
    void showSearchEnd(const SearchSummary& summary, const std::string& failure);

    // Extraction plumbing.
    // Runs step on the window's thread and waits for it, from the worker (giving up when the window closes).
    void onWindow(const std::function<void()>& step);
    // Asks on the window's thread for the password of an encrypted entry; called on the worker, which
    // waits for the answer.
    PasswordAnswer askPasswordFromWorker(const PasswordRequest& request);
    ClashChoice askClashesFromWorker(const ClashPreview& preview, const std::vector<std::string>& archives);
    void finishExtraction(const ExtractionJobResult& run);

    const Deliverable& deliverable_;
    Messages& messages_;
    RunEndNotice* runEndNotice_ = nullptr;
    int dpi_ = 96;
    int mousePointer_ = kDefaultPointer;
    bool running_ = false;
    QPointer<QWidget> focusBeforeRun_;
    std::atomic<bool> stop_{false};

    FolderOpener searchOpener_;
    std::mutex foundMutex_;
    std::vector<std::string> found_; // archives found on the worker, not yet in List1
    bool takePosted_ = false;

    bool extracting_ = false;
    unsigned extractionThreads_ = defaultThreadCount();

    BackgroundWorker worker_; // last: joined before the members it uses go away
};

} // namespace quillmere
