#pragma once

#include "extract/commit/archive_extractor.h"
#include "extract/commit/extraction_job.h"
#include "extract/plan/clash_preview.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {

// A question that a run's thread puts to whoever answers it (the window). Both hold it, so it outlives
// either: the answerer answers or abandons it, the run's thread waits until one of them happens, and
// stopping the run abandons it. The first of these settles it; what comes later (an answer typed after
// the run stopped) is dropped and goes with the question.
template <class Asked, class Reply> class Question {
  public:
    explicit Question(Asked asked) : asked_(std::move(asked)) {}
    Question(const Question&) = delete;
    Question& operator=(const Question&) = delete;

    const Asked& asked() const { return asked_; }

    void answer(Reply reply) { settle(std::move(reply)); }
    void abandon() { settle(std::nullopt); }

    bool settled() const {
        const std::lock_guard lock(mutex_);
        return settled_;
    }
    bool abandoned() const {
        const std::lock_guard lock(mutex_);
        return settled_ && !reply_;
    }

    // On the run's thread: blocks until the question is settled; the reply, or nothing when abandoned.
    std::optional<Reply> wait() {
        std::unique_lock lock(mutex_);
        settledChanged_.wait(lock, [this] { return settled_; });
        return std::move(reply_);
    }

  private:
    void settle(std::optional<Reply> reply) {
        {
            const std::lock_guard lock(mutex_);
            if (settled_)
                return;
            settled_ = true;
            reply_ = std::move(reply);
        }
        settledChanged_.notify_all();
    }

    const Asked asked_;
    mutable std::mutex mutex_;
    std::condition_variable settledChanged_;
    bool settled_ = false;
    std::optional<Reply> reply_;
};

// An encrypted entry that none of the run's passwords opens.
using PasswordQuestion = Question<PasswordRequest, PasswordAnswer>;

// Before anything is written: files of the batch that would take new names.
struct ClashList {
    std::vector<Clash> clashes;
    std::shared_ptr<const std::vector<std::string>> archives; // the batch, which Clash::archive indexes
};
using ClashQuestion = Question<ClashList, ClashChoice>;

} // namespace quillmere
