#include "entry_preparer.h"

#include "extract/decode/entry_data.h"
#include "extract/decode/entry_readers.h"
#include "extract/place/disk_flush.h"
#include "extract/place/file_output.h"
#include "extract/plan/entry_triage.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <sys/stat.h>

namespace quillmere {
namespace {

constexpr std::size_t kNoPosition = ~std::size_t{0};
constexpr std::size_t kMaxPlansAhead = 64;         // archives held open beyond the one being extracted
constexpr std::size_t kMaxEntriesAhead = 1u << 18; // entries of those plans, bounding their memory
constexpr std::uint64_t kLargeEntry = 1u << 20;
constexpr std::size_t kSmallWorkers = 3; // threads preparing small entries at once
constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kProgressPoll = std::chrono::milliseconds(50);

} // namespace

EntryPreparer::EntryPreparer(std::vector<std::string> archives, int destinationFd, Settings settings,
                             const std::atomic<bool>* stop)
    : archives_(std::move(archives)), destination_(destinationFd), settings_(settings), stop_(stop),
      plans_(archives_.size()) {
    std::random_device seed;
    hereRandom_ = (std::uint64_t{seed()} << 32) | seed();
    if (settings_.threads == 0) {
        hereBuffers_ = std::make_unique<DataBuffers>();
        hereBuffers_->decodeThreads = settings_.decodeThreads;
    }
    for (unsigned i = 0; i < settings_.threads; ++i)
        threads_.emplace_back([this, s = (std::uint64_t{seed()} << 32) | seed()] { work(s); });
}

EntryPreparer::~EntryPreparer() {
    {
        const std::lock_guard lock(mutex_);
        shutdown_ = true;
    }
    workReady_.notify_all();
    slotDone_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
    slots_.clear(); // closes the files not taken: unnamed ones vanish, named temporaries are removed
}

bool EntryPreparer::stopping() const {
    return shutdown_ || (stop_ && stop_->load(std::memory_order_relaxed));
}

std::size_t EntryPreparer::peakFiles() const {
    const std::lock_guard lock(mutex_);
    return peakFiles_;
}

std::uint64_t EntryPreparer::peakBytes() const {
    const std::lock_guard lock(mutex_);
    return peakBytes_;
}

// Entries from kLargeEntry bytes on take long enough to be worth reaching for further ahead than the
// file bound lets small ones go, so that several of them inflate at once.
std::optional<EntryPreparer::Key> EntryPreparer::nextFrom(Key& cursor, bool large) {
    if (cursor < committed_)
        cursor = committed_;
    while (cursor.archive < archives_.size()) {
        const PlanSlot& planSlot = plans_[cursor.archive];
        if (planSlot.state != PlanSlot::State::Read)
            return std::nullopt; // until its plan is read
        const ArchivePlan* plan = planSlot.plan.get();
        if (!plan || !plan->failure.empty() || cursor.position >= plan->directory.entries.size()) {
            cursor = {cursor.archive + 1, 0};
            continue;
        }
        const CentralEntry& entry = plan->directory.entries[cursor.position];
        if (!planSlot.ahead[cursor.position] || (entry.uncompressedSize >= kLargeEntry) != large) {
            ++cursor.position;
            continue;
        }
        return cursor;
    }
    return std::nullopt;
}

// The next archive whose plan may be read ahead: the one being extracted, or one of the next few while
// the plans already read ahead hold few entries.
std::optional<std::size_t> EntryPreparer::nextPlan() {
    planCursor_ = std::max(planCursor_, current_);
    while (planCursor_ < archives_.size() && plans_[planCursor_].state != PlanSlot::State::Waiting)
        ++planCursor_;
    if (planCursor_ >= archives_.size())
        return std::nullopt;
    if (planCursor_ != current_ &&
        (planCursor_ > current_ + kMaxPlansAhead || entriesAhead_ >= kMaxEntriesAhead))
        return std::nullopt;
    return planCursor_;
}

std::optional<EntryPreparer::Key> EntryPreparer::nextJob() {
    if (stopping())
        return std::nullopt;
    // A quarter of the file bound is kept for large entries, the rest for small ones, so that neither
    // kind can crowd out the other.
    const std::size_t largeShare = std::max<std::size_t>(1, settings_.maxFiles / 4);
    const bool room = inFlightSmall_ + inFlightLarge_ < settings_.maxFiles && !givenUp_;
    // Small files cost the file system more than the decoder: a few threads creating them keep up with
    // the extraction, and more only contend with it for the file system's locks.
    const bool smallRoom = room &&
                           inFlightSmall_ < std::max<std::size_t>(1, settings_.maxFiles - largeShare) &&
                           smallRunning_ < kSmallWorkers;
    // Without threads of its own, large entries are left to the extraction, which flushes them alone.
    const bool largeRoom = room && inFlightLarge_ < largeShare && settings_.threads > 0;
    std::optional<Key> small = smallRoom ? nextFrom(smallCursor_, false) : std::nullopt;
    std::optional<Key> large = largeRoom ? nextFrom(largeCursor_, true) : std::nullopt;
    const std::uint64_t free = settings_.maxBytes - std::min(settings_.maxBytes, inFlightBytes_);
    const auto fits = [&](const std::optional<Key>& key) {
        return key && (inFlightBytes_ == 0 ||
                       plans_[key->archive].plan->directory.entries[key->position].uncompressedSize <= free);
    };
    if (!fits(small))
        small.reset();
    if (!fits(large))
        large.reset();
    // The earlier of the two first: the extraction needs it sooner.
    std::optional<Key> job = small;
    if (!job || (large && *large < *job))
        job = large;
    // A plan first when the small entries wait for it, or when there is no entry to take.
    if (const std::optional<std::size_t> plan = nextPlan(); plan && (!job || *plan <= smallCursor_.archive)) {
        plans_[*plan].state = PlanSlot::State::Reading;
        return Key{*plan, kNoPosition};
    }
    if (!job)
        return std::nullopt;
    const bool isLarge = job == large;
    Key& cursor = isLarge ? largeCursor_ : smallCursor_;
    ++cursor.position;
    Slot& slot = slots_[*job];
    slot.size = plans_[job->archive].plan->directory.entries[job->position].uncompressedSize;
    slot.large = isLarge;
    ++(isLarge ? inFlightLarge_ : inFlightSmall_);
    if (!isLarge)
        ++smallRunning_;
    inFlightBytes_ += slot.size;
    peakFiles_ = std::max(peakFiles_, inFlightSmall_ + inFlightLarge_);
    peakBytes_ = std::max(peakBytes_, inFlightBytes_);
    return job;
}

void EntryPreparer::release(Slot& slot) {
    --(slot.large ? inFlightLarge_ : inFlightSmall_);
    inFlightBytes_ -= slot.size;
    slot.size = 0;
    // Idle workers are woken once half of the small share is free again (each one woken wakes the
    // next), not for every file taken; a large entry's room is worth waking for at once.
    if (slot.large || (smallRunning_ == 0 && inFlightSmall_ <= settings_.maxFiles / 2))
        wakeWorker();
}

// Wakes an idle worker, when there is one: most changes come while all of them are busy.
void EntryPreparer::wakeWorker() {
    if (idleWorkers_ > 0)
        workReady_.notify_one();
}

void EntryPreparer::readPlan(std::unique_lock<std::mutex>& lock, std::size_t archive) {
    lock.unlock();
    auto plan = std::make_shared<ArchivePlan>();
    try {
        bool opened = false;
        readArchivePlan(archives_[archive], *plan, opened, settings_.nameEncoding);
    } catch (...) {
        plan.reset(); // read again by the extraction, which reports it
    }
    // The same triage as the committer's, so that what is prepared is what it would write itself.
    std::vector<bool> ahead;
    if (plan) {
        ahead.reserve(plan->directory.entries.size());
        for (const CentralEntry& entry : plan->directory.entries)
            ahead.push_back(classifyEntry(entry).kind == EntryTriage::Kind::FileAhead);
    }
    lock.lock();
    PlanSlot& slot = plans_[archive];
    slot.state = PlanSlot::State::Read;
    // A split archive holds a descriptor per part: read ahead of its turn, it is not kept (the
    // extraction reads it again when it comes), so that plans waiting ahead cannot use up descriptors.
    if (archive > current_ && plan && plan->file.parts() > 1)
        plan.reset();
    slot.plan = std::move(plan);
    slot.ahead = slot.plan ? std::move(ahead) : std::vector<bool>();
    if (archive > current_ && slot.plan) {
        slot.countedAhead = slot.plan->directory.entries.size();
        entriesAhead_ += slot.countedAhead;
    }
    wakeWorker();
    if (extractionWaiting_)
        slotDone_.notify_all();
}

void EntryPreparer::work(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    DataBuffers buffers;
    buffers.decodeThreads = settings_.decodeThreads;
    std::unique_lock lock(mutex_);
    while (!shutdown_) {
        const std::optional<Key> job = nextJob();
        if (!job) {
            ++idleWorkers_;
            workReady_.wait_for(lock, kStopPoll);
            --idleWorkers_;
            continue;
        }
        if (idleWorkers_ > 0 &&
            (job->position == kNoPosition || slots_[*job].large || smallRunning_ < kSmallWorkers))
            workReady_.notify_one(); // there may be more: the next idle worker looks
        if (job->position == kNoPosition) {
            readPlan(lock, job->archive);
            continue;
        }
        run(lock, *job, random(), buffers);
    }
}

void EntryPreparer::run(std::unique_lock<std::mutex>& lock, Key job, std::uint64_t random,
                        DataBuffers& buffers) {
    const std::shared_ptr<ArchivePlan> plan = plans_[job.archive].plan;
    std::atomic<std::uint64_t>& progress = *slots_[job].written; // the slot stays until it is done
    lock.unlock();
    std::optional<PreparedFile> file =
        prepare(*plan, plan->directory.entries[job.position], random, buffers, progress);
    lock.lock();
    const auto slot = slots_.find(job);
    if (!slot->second.large)
        --smallRunning_;
    slot->second.done = true;
    if (file && !slot->second.abandoned) {
        slot->second.file = std::move(file);
    } else {
        // Nothing to hand over: its share of the bounds is free again.
        release(slot->second);
        if (slot->second.abandoned)
            slots_.erase(slot);
        lock.unlock();
        file.reset(); // its close may take a system call or two: outside the lock
        lock.lock();
    }
    if (extractionWaiting_)
        slotDone_.notify_all();
}

void EntryPreparer::prepareHere(std::unique_lock<std::mutex>& lock) {
    while (const std::optional<Key> job = nextJob()) {
        if (job->position == kNoPosition)
            readPlan(lock, job->archive);
        else
            run(lock, *job, hereRandom_++ * 0x9E3779B97F4A7C15ULL, *hereBuffers_);
    }
}

std::optional<PreparedFile> EntryPreparer::prepare(const ArchivePlan& plan, const CentralEntry& entry,
                                                   std::uint64_t random, DataBuffers& buffers,
                                                   std::atomic<std::uint64_t>& progress) {
    const std::unique_ptr<EntryData> data = ownData(plan.file, entry, buffers);

    // Any failure leaves the entry to the extraction, which meets it again and reports it.
    std::optional<PreparedFile> out(std::in_place);
    if (out->file.create(destination_, random) != 0)
        return std::nullopt;
    const CopyResult copy = copyEntryData(
        *data, out->file.fd(), entry.uncompressedSize,
        [&] { return (stop_ && stop_->load(std::memory_order_relaxed)) || givenUp_; },
        [&](std::size_t, std::uint64_t written) { progress.store(written, std::memory_order_relaxed); });
    if (copy.ended != CopyResult::Ended::Complete || copy.written != entry.uncompressedSize ||
        copy.crc != entry.crc)
        return std::nullopt;
    out->size = copy.written;
    out->crc = copy.crc;
    out->attributeError = applyFileAttributes(out->file.fd(), entry, settings_.restoreTimes, settings_.umask);
    if (settings_.flush)
        out->flushMark = settings_.flush->written(out->file.fd());
    return out;
}

void EntryPreparer::drop(std::map<Key, Slot>::iterator slot) {
    if (!slot->second.done) {
        slot->second.abandoned = true; // its worker drops it when done
        return;
    }
    if (slot->second.file)
        release(slot->second);
    slots_.erase(slot);
}

std::shared_ptr<ArchivePlan> EntryPreparer::plan(std::size_t archive) {
    std::unique_lock lock(mutex_);
    if (archive >= plans_.size())
        return nullptr;
    PlanSlot& slot = plans_[archive];
    if (slot.state == PlanSlot::State::Waiting) {
        slot.state = PlanSlot::State::Reading;
        readPlan(lock, archive);
    }
    while (slot.state != PlanSlot::State::Read) {
        if (stopping())
            return nullptr;
        extractionWaiting_ = true;
        slotDone_.wait_for(lock, kStopPoll);
        extractionWaiting_ = false;
    }
    return slot.plan;
}

std::optional<PreparedFile> EntryPreparer::take(std::size_t archive, std::size_t position,
                                                const std::function<void(std::uint64_t done)>& waiting) {
    std::unique_lock lock(mutex_);
    const Key key{archive, position};
    if (settings_.threads == 0 && !slots_.count(key)) {
        committed_ = std::max(committed_, key);
        prepareHere(lock);
    }
    for (auto it = slots_.begin(); it != slots_.end() && it->first < key;)
        drop(it++);
    committed_ = std::max(committed_, Key{archive, position + 1});
    auto slot = slots_.find(key);
    while (slot != slots_.end() && !slot->second.done) {
        if (stopping())
            return std::nullopt;
        if (waiting) {
            const std::uint64_t done = slot->second.written->load(std::memory_order_relaxed);
            lock.unlock();
            waiting(done);
            lock.lock();
        }
        extractionWaiting_ = true;
        slotDone_.wait_for(lock, kProgressPoll);
        extractionWaiting_ = false;
        slot = slots_.find(key);
    }
    if (slot == slots_.end()) {
        if (smallRunning_ == 0)
            wakeWorker(); // the cursors may move past this entry now
        return std::nullopt;
    }
    // Without threads of its own, the extraction would wait for this file's flush doing nothing: it
    // writes the next files ahead first, so that flushing and writing overlap and the next flush covers
    // them too.
    if (settings_.threads == 0 && settings_.flush && slot->second.file &&
        !settings_.flush->covered(slot->second.file->flushMark)) {
        std::optional<PreparedFile> file = std::move(slot->second.file);
        drop(slot);
        prepareHere(lock);
        return file;
    }
    std::optional<PreparedFile> file = std::move(slot->second.file);
    drop(slot);
    return file;
}

void EntryPreparer::dropThrough(std::size_t archive, std::vector<Slot>& gone) {
    for (auto it = slots_.begin(); it != slots_.end() && it->first.archive <= archive;) {
        if (it->second.done && it->second.file) {
            release(it->second);
            gone.push_back(std::move(it->second)); // closed by the caller, outside the lock
            it = slots_.erase(it);
        } else {
            drop(it++);
        }
    }
}

bool EntryPreparer::givenUp() const {
    return givenUp_;
}

void EntryPreparer::giveUp() {
    std::vector<Slot> gone;
    std::unique_lock lock(mutex_);
    givenUp_ = true;
    dropThrough(archives_.size(), gone);
    // Threads still writing stop at their next block; their files go when they are done.
    while (std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) { return !slot.second.done; })) {
        extractionWaiting_ = true;
        slotDone_.wait_for(lock, kStopPoll);
        extractionWaiting_ = false;
    }
    lock.unlock();
    gone.clear(); // closes them: their space is free again
}

void EntryPreparer::finished(std::size_t archive) {
    std::vector<Slot> gone;
    {
        const std::lock_guard lock(mutex_);
        dropThrough(archive, gone);
        if (archive < plans_.size()) {
            plans_[archive].plan.reset();
            plans_[archive].ahead = {};
        }
        current_ = std::max(current_, archive + 1);
        committed_ = std::max(committed_, Key{archive + 1, 0});
        if (current_ < plans_.size()) {
            entriesAhead_ -= plans_[current_].countedAhead;
            plans_[current_].countedAhead = 0;
        }
        wakeWorker();
    }
}

} // namespace quillmere
