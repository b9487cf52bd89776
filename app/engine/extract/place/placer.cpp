// The links of a batch, off the thread that decides the names: on small files most of an extraction's
// time is the kernel's directory work, which one thread doing every link in order cannot share out.
#include "placer.h"

#include "disk_flush.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quillmere {

Placer::Placer(unsigned threads, std::size_t maxJobs, DiskFlush* flush, const std::atomic<bool>* stop)
    : flush_(flush), stop_(stop), maxJobs_(maxJobs == 0 ? 1 : maxJobs) {
    const unsigned count = threads == 0 ? 1 : threads;
    for (unsigned i = 0; i < count; ++i)
        lanes_.push_back(std::make_unique<Lane>());
    for (unsigned i = 0; i < count; ++i)
        threads_.emplace_back([this, i] { work(i); });
}

Placer::~Placer() {
    {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return allStarted(); });
        closing_ = true;
    }
    for (const auto& lane : lanes_)
        lane->ready.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    jobs_.clear(); // files never linked vanish with their descriptors
}

bool Placer::allStarted() const {
    return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& lane) { return lane->waiting.empty(); });
}

bool Placer::submit(Job& job) {
    Lane* lane = nullptr;
    {
        std::unique_lock lock(mutex_);
        progress_.wait(lock, [&] { return jobs_.size() < maxJobs_ || jobs_.front()->done; });
        if (jobs_.size() >= maxJobs_)
            return false; // the done ones are to be collected first
        auto slot = std::make_unique<Slot>();
        // A folder still being linked into stays with its thread; another goes to the least busy one.
        const auto [group, fresh] = groups_.try_emplace(job.group);
        if (fresh) {
            unsigned best = 0;
            for (unsigned i = 1; i < lanes_.size(); ++i)
                if (lanes_[i]->unfinished < lanes_[best]->unfinished)
                    best = i;
            group->second.thread = best;
        }
        ++group->second.unfinished;
        slot->thread = group->second.thread;
        slot->job = std::move(job);
        lane = lanes_[slot->thread].get();
        ++lane->unfinished;
        lane->waiting.push_back(slot.get());
        jobs_.push_back(std::move(slot));
    }
    lane->ready.notify_one();
    return true;
}

void Placer::finished(Slot& slot) {
    slot.done = true;
    --lanes_[slot.thread]->unfinished;
    const auto group = groups_.find(slot.job.group);
    if (group != groups_.end() && --group->second.unfinished == 0)
        groups_.erase(group);
}

std::vector<Placer::Job> Placer::collect(bool wait) {
    std::vector<std::unique_ptr<Slot>> done;
    {
        std::unique_lock lock(mutex_);
        // Rather than wait, the caller links what no thread has begun yet.
        while (wait) {
            Lane* longest = nullptr;
            for (const auto& lane : lanes_)
                if (!lane->waiting.empty() && (!longest || lane->waiting.size() > longest->waiting.size()))
                    longest = lane.get();
            if (!longest)
                break;
            Slot& slot = *longest->waiting.back();
            longest->waiting.pop_back();
            lock.unlock();
            place(slot.job);
            lock.lock();
            finished(slot);
        }
        if (wait)
            progress_.wait(lock, [&] {
                return std::all_of(jobs_.begin(), jobs_.end(), [](const auto& slot) { return slot->done; });
            });
        while (!jobs_.empty() && jobs_.front()->done) {
            done.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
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

void Placer::work(unsigned index) {
    Lane& lane = *lanes_[index];
    std::unique_lock lock(mutex_);
    for (;;) {
        lane.ready.wait(lock, [&] { return closing_ || !lane.waiting.empty(); });
        if (lane.waiting.empty())
            return; // closing, and nothing left
        Slot& slot = *lane.waiting.front();
        lane.waiting.pop_front();
        lock.unlock();
        place(slot.job);
        lock.lock();
        finished(slot);
        progress_.notify_all();
    }
}

void Placer::place(Job& job) {
    // The same order as on one thread: the data onto the disk, then the name (which the run's last flush
    // brings onto the disk in turn).
    if (flush_)
        job.flushError = flush_->cover(job.flushMark, job.file.fd()); // its wait ends at a stop
    // Stopped before or while its flush ran: it goes unnamed, as on one thread.
    if (stop_ && stop_->load(std::memory_order_relaxed)) {
        job.dropped = true;
        return;
    }
    if (job.flushError != 0)
        return;
    if (flush_)
        flush_->linking(job.file.fd(), job.folder->get());
    job.linkError = job.file.linkInto(job.folder->get(), job.name);
    if (job.linkError == 0)
        job.closeError = job.file.close();
}

} // namespace quillmere
