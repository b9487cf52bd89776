#pragma once

#include "prefetch_budget.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quillmere {

// Work done ahead of one consumer on a pool of threads, handed over in the consumer's order.
//
// Workers take the pending work nearest the consumer first and produce an item for its key; the consumer
// takes the items by increasing key. Whatever the consumer passes without taking is abandoned: a worker
// still on it is told (it should stop, and whatever it offers from it is dropped), pending work before the
// consumer's key is dropped. A key that no worker has started is done by the consumer itself when it asks
// for it, or left to it, so the result never depends on how many threads there are or how far they got.
// A task's exception never leaves its thread: it becomes that key's failure, handed over in its turn.
//
// Work describes the work. Called under the prefetch's lock, and none of them may give back a share of the
// budget (what they drop is destroyed by the prefetch outside its lock):
//   Key                        ordered: the consumer's order
//   Source                     pending tasks of one lane in key order (a folder's unread subfolders)
//   Task, Item                 one key's work, and what it gives
//   Waste                      what the consumer is done with, freed by a worker (see discard)
//   std::optional<Key> front(const Source&)            its first task's key; nothing once it has none
//   Task pop(Source&)                                  takes its first task
//   void skip(Source&, const Key& key) noexcept        drops its tasks before key
//   PrefetchCost cost(std::size_t lane, const Source&) noexcept   what its first task holds while it runs
//   bool admit(std::size_t lane, const Source&) noexcept          whether its first task may start now
// Called outside the lock, on a worker or on the consumer:
//   Item run(const Key&, Task&, Context&)              the work
//   PrefetchCost held(const Item&) noexcept            what a finished item holds until the consumer is done
//
// Everything the work ahead holds counts against one budget (items, bytes, descriptors): a task's cost is
// taken before it starts, what it opens on the way it takes from the same budget (Context::budget), and
// a finished item holds its share until the consumer lets it go.
template <class Work> class OrderedPrefetch {
  public:
    using Key = typename Work::Key;
    using Source = typename Work::Source;
    using Task = typename Work::Task;
    using Item = typename Work::Item;
    using Waste = typename Work::Waste;

    struct Lane {
        std::size_t maxItems = ~std::size_t{0}; // items under way or finished and not yet handed over
        std::size_t maxRunning = ~std::size_t{0};
    };
    struct Settings {
        unsigned threads = 1; // 0: only the consumer works (take with runHere, runAhead)
        PrefetchCost limit{~std::size_t{0}, ~std::uint64_t{0}, ~std::size_t{0}};
        // A share given back that makes room for this many items wakes a worker waiting for room (see
        // PrefetchBudget): for tasks that take many items to start.
        std::size_t roomItems = 0;
        std::vector<Lane> lanes{Lane{}};
        // Past half of the item bound, only work before the farthest finished key starts: the consumer
        // needs it first, and would otherwise do it (and all that hangs below it) itself.
        bool gapsFirstPastHalf = false;
        std::chrono::milliseconds poll{100}; // how often a waiting thread looks at the stop flag
    };

    // What a task sees of the prefetch while it runs.
    class Context {
      public:
        // The consumer has passed this key, or the run stops: the task should end soon, with anything.
        bool abandoned() const {
            return (flag_ && flag_->load(std::memory_order_relaxed)) || owner_.stopping();
        }
        PrefetchBudget& budget() { return owner_.budget_; }
        // Work found on the way, queued once the task ends (dropped when its key was abandoned).
        void offer(std::size_t lane, Source source) { offers_.emplace_back(lane, std::move(source)); }
        // 0 .. threads-1 on the workers (more on workers grown later), threads on the consumer.
        unsigned worker() const { return worker_; }

      private:
        friend class OrderedPrefetch;
        Context(OrderedPrefetch& owner, const std::atomic<bool>* flag, unsigned worker)
            : owner_(owner), flag_(flag), worker_(worker) {}
        OrderedPrefetch& owner_;
        const std::atomic<bool>* flag_;
        unsigned worker_;
        std::vector<std::pair<std::size_t, Source>> offers_;
    };

    struct Taken {
        enum class State { Unknown, Ready, Failed } state = State::Unknown;
        std::optional<Item> item;    // when Ready
        std::exception_ptr failure;  // when Failed: what the task threw
        PrefetchBudget::Share share; // what the item holds, given back when the consumer lets it go
        explicit operator bool() const { return state == State::Ready; }
    };
    struct TakeOptions {
        bool runHere = false; // a key pending and not started is done now, on the consumer's thread
        bool help = false;    // while it waits with every worker busy, the consumer runs the next task
        std::function<void(const Task&)> waiting; // told now and then while a worker is on the key
    };

    // stop (may be null) ends the work early: workers start nothing more and the consumer stops waiting.
    OrderedPrefetch(Work& work, Settings settings, const std::atomic<bool>* stop)
        : work_(work), settings_(std::move(settings)), stop_(stop),
          budget_(settings_.limit, &OrderedPrefetch::roomFreed, this, settings_.roomItems),
          lanes_(settings_.lanes.size()), laneState_(settings_.lanes.size()) {
        try {
            for (unsigned i = 0; i < settings_.threads; ++i)
                workers_.emplace_back([this, i] { workerLoop(i); });
        } catch (...) {
            shutDown();
            throw;
        }
    }
    ~OrderedPrefetch() { shutDown(); }
    OrderedPrefetch(const OrderedPrefetch&) = delete;
    OrderedPrefetch& operator=(const OrderedPrefetch&) = delete;

    PrefetchBudget& budget() { return budget_; }

    // Workers now, and pending sources of lane (each may hold more than one task).
    unsigned threads() {
        const std::lock_guard lock(mutex_);
        return static_cast<unsigned>(workers_.size());
    }
    std::size_t pending(std::size_t lane) {
        const std::lock_guard lock(mutex_);
        return lanes_[lane].size();
    }
    // More workers, up to threads in all, from any thread (never fewer: one with nothing to do sleeps).
    // Where no more threads are to be had, the ones there are go on.
    void grow(unsigned threads) {
        const std::lock_guard lock(mutex_);
        try {
            while (workers_.size() < threads && !shutdown_) {
                const auto index =
                    static_cast<unsigned>(workers_.size()) + 1; // the consumer has settings_.threads
                workers_.emplace_back([this, index] { workerLoop(index); });
            }
        } catch (const std::system_error&) {
        }
    }

    // Pending work of lane, from any thread.
    void offer(std::size_t lane, Source source) {
        std::vector<std::pair<std::size_t, Source>> offers;
        offers.emplace_back(lane, std::move(source));
        std::unique_lock lock(mutex_);
        merge(offers);
        lock.unlock();
    }

    // The consumer's side (one thread): the item at key. Everything before key is abandoned.
    Taken take(const Key& key, const TakeOptions& options = {}) {
        dropReadyBefore(key);
        if (readyAt(key))
            return popReady();
        Garbage garbage;
        std::unique_lock lock(mutex_);
        passUnder(key, garbage);
        handOver();
        Taken taken;
        while (!readyAt(key)) {
            const auto slot = slots_.find(key);
            if (slot != slots_.end()) {
                if (stopping())
                    break;
                if (options.help && idle_ == 0) {
                    Claimed claimed;
                    if (claimNext(lock, claimed)) {
                        runClaimed(lock, claimed, settings_.threads);
                        handOver(); // the key may have been finished meanwhile
                        continue;
                    }
                }
                if (options.waiting) {
                    lock.unlock();
                    options.waiting(*slot->second.task);
                    lock.lock();
                }
                waitingFor_ = key;
                consumerWaiting_ = true;
                consumerReady_.wait_for(lock, settings_.poll);
                consumerWaiting_ = false;
                handOver();
                continue;
            }
            // Not started: done here, or left to the consumer.
            for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
                auto& pending = lanes_[lane];
                if (pending.empty() || !same(pending.begin()->first, key))
                    continue;
                auto node = popInto(lane, garbage);
                if (node.empty())
                    break;
                if (!options.runHere || stopping()) {
                    garbage.slots.insert(std::move(node));
                    break;
                }
                PrefetchBudget::Share share = budget_.force(node.mapped().cost);
                lock.unlock();
                Context context(*this, nullptr, settings_.threads);
                Slot& here = node.mapped();
                finish(here, key, context, share);
                taken = toTaken(here);
                lock.lock();
                merge(context.offers_);
                lock.unlock();
                return taken; // node and the unmerged offers go outside the lock
            }
            break;
        }
        lock.unlock();
        if (readyAt(key))
            taken = popReady(); // its task goes here, without the lock
        return taken;
    }

    // Whether a worker is on key or has finished it (the consumer's side).
    bool known(const Key& key) {
        if (readyAt(key) || ready_.count(key) > 0)
            return true;
        const std::lock_guard lock(mutex_);
        return slots_.count(key) > 0;
    }

    // Abandons everything before key: the consumer is past it without taking anything there.
    void pass(const Key& key) {
        dropReadyBefore(key);
        Garbage garbage;
        std::unique_lock lock(mutex_);
        passUnder(key, garbage);
        lock.unlock();
    }

    // The consumer runs the tasks that may start now, nearest first, until none may.
    void runAhead() {
        std::unique_lock lock(mutex_);
        Claimed claimed;
        while (!stopping() && claimNext(lock, claimed)) {
            runClaimed(lock, claimed, settings_.threads);
            claimed = Claimed{};
        }
    }

    // Abandons all work of the lanes for which drop(lane) is true, pending, under way and finished, and
    // returns once no task of theirs runs any more.
    template <class Predicate> void abandonLanes(Predicate drop) {
        Garbage garbage;
        std::unique_lock lock(mutex_);
        handOver();
        for (auto it = ready_.begin(); it != ready_.end();) {
            const auto here = it++;
            if (drop(here->second.lane))
                garbage.slots.insert(ready_.extract(here));
        }
        for (std::size_t lane = 0; lane < lanes_.size(); ++lane)
            if (drop(lane))
                while (!lanes_[lane].empty())
                    garbage.sources.insert(lanes_[lane].extract(lanes_[lane].begin()));
        for (;;) {
            bool running = false;
            for (auto& [key, slot] : slots_)
                if (drop(slot.lane) && !slot.done) {
                    slot.abandoned.store(true);
                    running = true;
                }
            if (!running)
                break;
            waitingFor_.reset();
            consumerWaiting_ = true;
            consumerReady_.wait_for(lock, settings_.poll);
            consumerWaiting_ = false;
        }
        lock.unlock();
    }

    // Memory the consumer is done with, freed by a worker at its next look for work (the consumer's
    // thread is the one everything waits for, and memory is freed quickest where it was allocated).
    void discard(Waste waste) {
        if (settings_.threads > 0)
            waste_.push_back(std::move(waste));
    }

    // The most items and bytes ever held at once.
    std::size_t peakItems() const { return budget_.peakItems(); }
    std::uint64_t peakBytes() const { return budget_.peakBytes(); }

  private:
    struct Slot { // a task: under way, or finished and not yet taken
        Slot(std::size_t l, PrefetchCost c) : lane(l), cost(c) {}
        std::size_t lane;
        PrefetchCost cost; // taken when it started
        std::optional<Task> task;
        std::atomic<bool> abandoned{false};
        bool done = false;
        std::optional<Item> item;
        std::exception_ptr failure;
        PrefetchBudget::Share share;
        std::size_t items = 0; // counted against its lane
    };
    using SlotMap = std::map<Key, Slot>;
    using SourceMap = std::map<Key, Source>;
    // What leaves the lock to be destroyed outside it (node handles move without allocating).
    struct Garbage {
        std::multimap<Key, Slot> slots;
        std::multimap<Key, Source> sources;
    };
    struct Claimed {
        Slot* slot = nullptr;
        typename SlotMap::iterator position; // its slot, which stays while it runs
        PrefetchBudget::Share share;
    };
    struct LaneState {
        std::size_t items = 0;
        std::size_t running = 0;
    };

    static bool same(const Key& a, const Key& b) { return !(a < b) && !(b < a); }

    static void roomFreed(void* self) {
        auto* prefetch = static_cast<OrderedPrefetch*>(self);
        const std::lock_guard lock(prefetch->mutex_);
        prefetch->wakeWorker(); // it wakes the next one if there is more room
    }

    bool stopping() const {
        return shutdown_.load(std::memory_order_relaxed) || (stop_ && stop_->load(std::memory_order_relaxed));
    }

    void shutDown() {
        {
            const std::lock_guard lock(mutex_);
            shutdown_ = true;
        }
        workReady_.notify_all();
        for (std::thread& worker : workers_)
            if (worker.joinable())
                worker.join();
        ready_.clear();
        slots_.clear();
        lanes_.clear();
        waste_.clear();
        spentWaste_.clear();
    }

    bool readyAt(const Key& key) const { return !ready_.empty() && same(ready_.begin()->first, key); }

    // The consumer's own: finished items before key go (their shares given back without the lock).
    void dropReadyBefore(const Key& key) {
        while (!ready_.empty() && ready_.begin()->first < key)
            ready_.erase(ready_.begin());
    }

    static Taken toTaken(Slot& slot) {
        Taken taken;
        if (slot.failure) {
            taken.state = Taken::State::Failed;
            taken.failure = slot.failure;
        } else {
            taken.state = Taken::State::Ready;
            taken.item = std::move(slot.item);
        }
        taken.share = std::move(slot.share);
        return taken;
    }

    Taken popReady() {
        auto node = ready_.extract(ready_.begin());
        return toTaken(node.mapped()); // the task goes with the node, here, without the lock
    }

    // Under the lock: wakes one idle worker that no wake-up is on its way to already, when there is a
    // task it may start (a worker woken for nothing is most of what waking costs).
    void wakeWorker() {
        PrefetchCost unused;
        if (idle_ > wakes_ && pick(unused, nullptr)) {
            ++wakes_;
            workReady_.notify_one();
        }
    }

    // Under the lock: finished tasks go to the consumer's own map.
    void handOver() {
        for (auto it = slots_.begin(); it != slots_.end();) {
            const auto here = it++;
            if (!here->second.done)
                continue;
            releaseLaneItems(here->second);
            ready_.insert(slots_.extract(here));
        }
        if (!waste_.empty() && spentWaste_.empty())
            spentWaste_.swap(waste_); // freed by the next worker that looks for work
    }

    void releaseLaneItems(Slot& slot) {
        LaneState& state = laneState_[slot.lane];
        const Lane& limit = settings_.lanes[slot.lane];
        const bool wasFull = state.items >= limit.maxItems / 2;
        state.items -= std::min(state.items, slot.items);
        slot.items = 0;
        // Room in a lane is worth a wake-up once half of it is free, not for every item taken.
        if (wasFull && state.items < limit.maxItems / 2 + 1)
            wakeWorker();
    }

    // Under the lock: pending work before key is dropped, and tasks under way before it are abandoned.
    void passUnder(const Key& key, Garbage& garbage) {
        if (!passed_ || *passed_ < key)
            passed_ = key;
        for (auto it = slots_.begin(); it != slots_.end() && it->first < key;) {
            const auto here = it++;
            if (here->second.done) {
                releaseLaneItems(here->second);
                garbage.slots.insert(slots_.extract(here));
            } else {
                here->second.abandoned.store(true);
            }
        }
        for (auto& pending : lanes_)
            while (!pending.empty() && pending.begin()->first < key) {
                auto node = pending.extract(pending.begin());
                work_.skip(node.mapped(), key);
                requeue(pending, std::move(node), garbage);
            }
    }

    // Under the lock: a source back at its next task's key, or to garbage once it has none.
    void requeue(SourceMap& pending, typename SourceMap::node_type node, Garbage& garbage) {
        std::optional<Key> next;
        try {
            next = work_.front(node.mapped());
        } catch (...) {
            next.reset(); // no memory for its key: the consumer does the rest itself
        }
        if (next) {
            node.key() = std::move(*next);
            auto result = pending.insert(std::move(node));
            if (!result.inserted) // a key offered twice: the first stands
                garbage.sources.insert(std::move(result.node));
        } else {
            garbage.sources.insert(std::move(node));
        }
    }

    // Under the lock: offers queued; those that cannot be (a duplicate, no memory) stay in offers.
    void merge(std::vector<std::pair<std::size_t, Source>>& offers) {
        try {
            for (auto& [lane, source] : offers) {
                if (passed_)
                    work_.skip(source, *passed_);
                const std::optional<Key> key = work_.front(source);
                if (!key)
                    continue;
                if (lanes_[lane].try_emplace(*key, std::move(source)).second)
                    wakeWorker();
            }
        } catch (...) {
            // No room to queue them: the consumer does that work itself.
        }
    }

    // Under the lock: a slot for lane's first task, popped into it; an empty node when there was no room.
    typename SlotMap::node_type popInto(std::size_t lane, Garbage& garbage) {
        auto& pending = lanes_[lane];
        const auto first = pending.begin();
        std::pair<typename SlotMap::iterator, bool> slot;
        try {
            slot = slots_.try_emplace(first->first, lane, work_.cost(lane, first->second));
            if (!slot.second)
                return {}; // a key offered twice: the one under way stands
            slot.first->second.task.emplace(work_.pop(first->second));
        } catch (...) {
            if (slot.second)
                garbage.slots.insert(slots_.extract(slot.first));
            return {};
        }
        requeue(pending, pending.extract(first), garbage);
        return slots_.extract(slot.first);
    }

    // Under the lock: the next task that may start, nearest the consumer first, claimed.
    // Under the lock: the lane whose next task may start now, nearest the consumer first, and its cost.
    // budgetFull: set when some lane's next task waits only for room in the budget.
    std::optional<std::size_t> pick(PrefetchCost& bestCost, bool* budgetFull) const {
        std::optional<std::size_t> best;
        for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
            const auto& pending = lanes_[lane];
            if (pending.empty())
                continue;
            const LaneState& state = laneState_[lane];
            const Lane& limit = settings_.lanes[lane];
            if (state.running >= limit.maxRunning)
                continue;
            const PrefetchCost cost = work_.cost(lane, pending.begin()->second);
            if (state.items + cost.items > limit.maxItems || !work_.admit(lane, pending.begin()->second))
                continue;
            if (!budget_.fits(cost)) {
                if (budgetFull)
                    *budgetFull = true;
                continue;
            }
            if (settings_.gapsFirstPastHalf && farthest_ && budget_.items() >= budget_.limit().items / 2 &&
                !(pending.begin()->first < *farthest_))
                continue;
            if (!best || pending.begin()->first < lanes_[*best].begin()->first) {
                best = lane;
                bestCost = cost;
            }
        }
        return best;
    }

    // Under the lock: the next task that may start, claimed.
    bool claimNext(std::unique_lock<std::mutex>& lock, Claimed& claimed, bool* budgetFull = nullptr) {
        PrefetchCost bestCost;
        const std::optional<std::size_t> best = pick(bestCost, budgetFull);
        if (!best)
            return false;
        std::optional<PrefetchBudget::Share> share = budget_.tryTake(bestCost);
        if (!share) {
            if (budgetFull)
                *budgetFull = true;
            return false;
        }
        Garbage garbage;
        auto node = popInto(*best, garbage);
        bool claimedOne = false;
        if (!node.empty()) {
            auto inserted = slots_.insert(std::move(node));
            if (inserted.inserted) {
                claimed.slot = &inserted.position->second;
                claimed.position = inserted.position;
                claimed.share = std::move(*share);
                claimed.slot->items = bestCost.items;
                laneState_[*best].items += bestCost.items;
                ++laneState_[*best].running;
                claimedOne = true;
            } else {
                garbage.slots.insert(std::move(inserted.node));
            }
        }
        if (!claimedOne || !garbage.slots.empty() || !garbage.sources.empty()) {
            lock.unlock();
            garbage = Garbage{};
            share.reset(); // (empty once claimed)
            lock.lock();
        }
        return claimedOne;
    }

    // Outside the lock: runs the slot's task; its item or failure, and its share set to what it holds.
    void finish(Slot& slot, const Key& key, Context& context, PrefetchBudget::Share& share) {
        try {
            slot.item.emplace(work_.run(key, *slot.task, context));
            share.set(work_.held(*slot.item));
        } catch (...) {
            slot.item.reset();
            slot.failure = std::current_exception();
            share.set({});
        }
        slot.share = std::move(share);
    }

    // Under the lock, which it lets go meanwhile: runs a claimed task and files what it gave.
    void runClaimed(std::unique_lock<std::mutex>& lock, Claimed& claimed, unsigned worker) {
        Slot& slot = *claimed.slot;
        Context context(*this, &slot.abandoned, worker);
        const Key& key = claimed.position->first;
        lock.unlock();
        finish(slot, key, context, claimed.share);
        Garbage garbage;
        lock.lock();
        LaneState& state = laneState_[slot.lane];
        const bool laneWasBusy = state.running >= settings_.lanes[slot.lane].maxRunning;
        --state.running;
        if (slot.abandoned.load()) {
            releaseLaneItems(slot);
            garbage.slots.insert(slots_.extract(claimed.position));
        } else {
            // What it holds now counts against its lane instead of what it was given to start.
            const std::size_t items = slot.share.cost().items;
            state.items = state.items - std::min(state.items, slot.items) + items;
            slot.items = items;
            slot.done = true;
            merge(context.offers_);
            if (settings_.gapsFirstPastHalf && (!farthest_ || *farthest_ < key)) {
                try {
                    farthest_ = key;
                } catch (...) {
                    // Without it, work past half the bound waits for the consumer a little longer.
                }
            }
            if (consumerWaiting_ && (!waitingFor_ || same(*waitingFor_, key)))
                consumerReady_.notify_one();
        }
        if (laneWasBusy)
            wakeWorker();
        if (!garbage.slots.empty() || !garbage.sources.empty() || !context.offers_.empty()) {
            lock.unlock();
            garbage = Garbage{};
            context.offers_.clear();
            lock.lock();
        }
    }

    void workerLoop(unsigned index) {
        std::unique_lock lock(mutex_);
        while (!shutdown_) {
            if (!spentWaste_.empty()) {
                std::vector<Waste> waste;
                waste.swap(spentWaste_);
                lock.unlock();
                waste.clear();
                lock.lock();
                continue;
            }
            Claimed claimed;
            bool budgetFull = false;
            bool got = !stopping() && claimNext(lock, claimed, &budgetFull);
            if (!got && budgetFull && !stopping()) {
                // Said before looking once more: a share given back meanwhile wakes a worker. Only
                // then: most of the time workers wait for work, not for room.
                budget_.wantRoom();
                got = claimNext(lock, claimed);
            }
            if (!got) {
                ++idle_;
                workReady_.wait_for(lock, settings_.poll);
                --idle_;
                if (wakes_ > 0)
                    --wakes_;
                continue;
            }
            wakeWorker(); // more may start: the next idle worker looks (each one woken wakes the next)
            runClaimed(lock, claimed, index);
        }
    }

    Work& work_;
    const Settings settings_;
    const std::atomic<bool>* stop_;
    PrefetchBudget budget_; // before everything that holds a share of it

    std::mutex mutex_;
    std::condition_variable workReady_;     // idle workers wait here
    std::condition_variable consumerReady_; // the consumer waits here for its key
    std::atomic<bool> shutdown_{false};     // read without the lock by tasks looking whether to stop
    std::size_t idle_ = 0;                  // workers waiting for work
    std::size_t wakes_ = 0;                 // wake-ups sent and not yet received
    bool consumerWaiting_ = false;
    std::optional<Key> waitingFor_; // the key the consumer waits for; nothing: any
    std::optional<Key> passed_;     // everything before it is abandoned
    std::optional<Key> farthest_;   // the farthest key finished
    std::vector<SourceMap> lanes_;  // pending work, by its first task's key
    std::vector<LaneState> laneState_;
    SlotMap slots_;                    // tasks under way, and finished ones not yet handed over
    SlotMap ready_;                    // finished, handed over: the consumer's own, read without the lock
    std::vector<Waste> waste_;         // the consumer's, handed over at its next lock
    std::vector<Waste> spentWaste_;    // for the next worker that looks for work
    std::vector<std::thread> workers_; // grown under the lock, never once shutdown_ is set
};

} // namespace quillmere
