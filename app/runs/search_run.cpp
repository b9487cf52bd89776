#include "search_run.h"

#include <QMetaObject>

#include <memory>
#include <utility>

namespace quillmere {

SearchRun::SearchRun(std::string startFolder, FolderOpener opener, unsigned threads, QObject* parent)
    : QObject(parent), start_(std::move(startFolder)), opener_(std::move(opener)), threads_(threads) {}

SearchRun::~SearchRun() {
    stop();
    if (thread_.joinable())
        thread_.join();
}

void SearchRun::start() {
    if (running_ || thread_.joinable())
        return;
    running_ = true;
    thread_ = std::thread([this] { work(); });
}

void SearchRun::stop() {
    stop_ = true;
}

void SearchRun::work() {
    SearchCallbacks callbacks;
    callbacks.openFolder = opener_;
    callbacks.threads = threads_;
    callbacks.archivesFound = [this](std::vector<std::string>&& paths) {
        const std::lock_guard lock(foundMutex_);
        found_.insert(found_.end(), std::make_move_iterator(paths.begin()),
                      std::make_move_iterator(paths.end()));
        if (!takePosted_) {
            takePosted_ = true;
            QMetaObject::invokeMethod(this, &SearchRun::takeFound, Qt::QueuedConnection);
        }
    };
    auto end = std::make_shared<SearchRunEnd>();
    // The search's one boundary: whatever it throws becomes its failure, and what it found stays found.
    try {
        end->summary = searchArchives(start_, callbacks, &stop_);
    } catch (const FolderReadError& error) {
        end->failure = error.what();
    } catch (const std::exception& error) {
        end->failure = "Cannot read folder \"" + start_ + "\": " + error.what();
    } catch (...) {
        end->failure = "Cannot read folder \"" + start_ + "\": unknown error";
    }
    // Dropped unheard when this object goes first: its destructor waits for this thread.
    QMetaObject::invokeMethod(
        this, [this, end] { ended(*end); }, Qt::QueuedConnection);
}

void SearchRun::takeFound() {
    std::vector<std::string> batch;
    {
        const std::lock_guard lock(foundMutex_);
        batch.swap(found_);
        takePosted_ = false;
    }
    if (!batch.empty())
        emit archivesFound(batch);
}

void SearchRun::ended(const SearchRunEnd& end) {
    thread_.join(); // it has nothing left to do, and all it wrote is seen from here on
    takeFound();
    running_ = false;
    emit finished(end);
}

} // namespace quillmere
