// The links of a batch, off the thread that decides the names: on small files most of an extraction's
// time is the kernel's directory work, which one thread doing every link in order cannot share out.
#include "placer.h"

#include "disk_flush.h"

#include <cerrno>
#include <utility>

namespace quillmere {

Placer::Placer(unsigned threads, std::size_t maxJobs, DiskFlush* flush, const std::atomic<bool>* stop)
    : flush_(flush), stop_(stop), maxJobs_(maxJobs == 0 ? 1 : maxJobs) {
    for (unsigned i = 0; i < (threads == 0 ? 1 : threads); ++i)
        threads_.emplace_back([this] { work(); });
}

Placer::~Placer() {
    {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return taken_ == jobs_.size(); });
        closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    jobs_.clear(); // files never linked vanish with their descriptors
}

bool Placer::submit(Job& job) {
    {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return jobs_.size() < maxJobs_ || jobs_.front()->done; });
        if (jobs_.size() >= maxJobs_)
            return false; // the done ones are to be collected first
        auto slot = std::make_unique<Slot>();
        slot->job = std::move(job);
        jobs_.push_back(std::move(slot));
    }
    ready_.notify_one();
    return true;
}

std::vector<Placer::Job> Placer::collect(bool wait) {
    std::vector<std::unique_ptr<Slot>> done;
    {
        std::unique_lock lock(mutex_);
        // Rather than wait, the caller links what no thread has begun yet.
        while (wait && taken_ < jobs_.size()) {
            Slot& slot = *jobs_[taken_++];
            lock.unlock();
            place(slot.job);
            lock.lock();
            slot.done = true;
        }
        if (wait)
            progress_.wait(lock, [&] {
                for (const auto& slot : jobs_)
                    if (!slot->done)
                        return false;
                return true;
            });
        while (!jobs_.empty() && jobs_.front()->done) {
            done.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
            --taken_;
        }
    }
    if (!done.empty())
        progress_.notify_all(); // room for the next submit
    std::vector<Job> jobs;
    jobs.reserve(done.size());
    for (auto& slot : done)
        jobs.push_back(std::move(slot->job));
    return jobs;
}

bool Placer::empty() const {
    const std::lock_guard lock(mutex_);
    return jobs_.empty();
}

void Placer::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return closing_ || taken_ < jobs_.size(); });
        if (taken_ == jobs_.size())
            return; // closing, and nothing left
        Slot& slot = *jobs_[taken_++];
        lock.unlock();
        place(slot.job);
        lock.lock();
        slot.done = true;
        progress_.notify_all();
    }
}

void Placer::place(Job& job) {
    // The same order as on one thread: the data onto the disk, then the name (which the run's last flush
    // brings onto the disk in turn).
    if (flush_) {
        if (stop_ && stop_->load(std::memory_order_relaxed)) {
            job.dropped = true;
            return;
        }
        job.flushError = flush_->cover(job.flushMark, job.file.fd());
        if (job.flushError != 0)
            return;
        flush_->linking(job.file.fd());
    }
    // Stopped while its flush ran: it goes unnamed, as on one thread.
    if (stop_ && stop_->load(std::memory_order_relaxed)) {
        job.dropped = true;
        return;
    }
    job.linkError = job.file.linkInto(job.folder->get(), job.name);
    if (job.linkError == 0)
        job.closeError = job.file.close();
}

} // namespace quillmere
