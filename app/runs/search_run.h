#pragma once

#include "search/archive_search.h"
#include "system/thread_count.h"

#include <QObject>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {

// How a search ended: what the walk saw, or why it could not go on (the archives found stay found).
struct SearchRunEnd {
    SearchSummary summary;
    // Empty when the walk ended normally or was stopped; else the failure as the user reads it
    // ("Cannot read folder "P": reason").
    std::string failure;
};

// A search for archives on a thread of its own. It reports on the thread that owns it: the archives in
// list order, in batches (at most one batch waits for that thread at a time, so a large find costs few
// hand-overs), then its end. Destroying it stops the walk and waits for its thread.
class SearchRun : public QObject {
    Q_OBJECT
  public:
    explicit SearchRun(std::string startFolder, FolderOpener opener = {},
                       unsigned threads = defaultThreadCount(), QObject* parent = nullptr);
    ~SearchRun() override;
    SearchRun(const SearchRun&) = delete;
    SearchRun& operator=(const SearchRun&) = delete;

    void start();
    // Ends the walk soon; the archives found so far stay found, and finished follows as usual.
    void stop();
    // Started, and finished not yet emitted.
    bool isRunning() const { return running_; }
    const std::string& startFolder() const { return start_; }

  signals:
    void archivesFound(const std::vector<std::string>& paths);
    // Every archive found has been reported before.
    void finished(const quillmere::SearchRunEnd& end);

  private:
    void work();
    void takeFound();
    void ended(const SearchRunEnd& end);

    const std::string start_;
    const FolderOpener opener_;
    const unsigned threads_;
    bool running_ = false;
    std::atomic<bool> stop_{false};

    std::mutex foundMutex_;
    std::vector<std::string> found_; // found on the walking thread, not yet reported
    bool takePosted_ = false;

    std::thread thread_; // last: joined before the members it uses go away
};

} // namespace quillmere
