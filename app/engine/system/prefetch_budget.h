#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace quillmere {

// What a piece of work ahead holds: finished or waiting items, their bytes, and open descriptors.
struct PrefetchCost {
    std::size_t items = 0;
    std::uint64_t bytes = 0;
    std::size_t descriptors = 0;
};

// Bounds on everything work ahead holds, taken and given back from any thread without a lock. A share is
// taken before what it stands for is made (an item started, a descriptor opened), so the bounds hold at
// every moment, the work in progress included.
class PrefetchBudget {
  public:
    // Told, on the thread that gave a share back, that there may be room again for a thread that asked
    // for it (see wantRoom); it must not be called with a lock held that the listener takes.
    using RoomListener = void (*)(void* context);

    // roomItems: a share given back that frees room for this many items tells the listener too (work
    // that takes that many items to start would otherwise wait until half the items are free).
    explicit PrefetchBudget(PrefetchCost limit, RoomListener listener = nullptr, void* context = nullptr,
                            std::size_t roomItems = 0)
        : limit_(limit), listener_(listener), context_(context), roomItems_(roomItems) {}
    PrefetchBudget(const PrefetchBudget&) = delete;
    PrefetchBudget& operator=(const PrefetchBudget&) = delete;

    // A part of the budget, given back when it goes.
    class Share {
      public:
        Share() = default;
        Share(Share&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), cost_(std::exchange(other.cost_, {})) {}
        Share& operator=(Share&& other) noexcept {
            if (this != &other) {
                reset();
                budget_ = std::exchange(other.budget_, nullptr);
                cost_ = std::exchange(other.cost_, {});
            }
            return *this;
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { reset(); }

        const PrefetchCost& cost() const { return cost_; }
        explicit operator bool() const { return budget_ != nullptr; }
        // Holds cost from now on: more is taken without checking the bounds (what it stands for exists
        // already), less is given back.
        void set(PrefetchCost cost) {
            if (!budget_)
                return;
            const auto more = [](const PrefetchCost& a, const PrefetchCost& b) {
                return PrefetchCost{a.items > b.items ? a.items - b.items : 0,
                                    a.bytes > b.bytes ? a.bytes - b.bytes : 0,
                                    a.descriptors > b.descriptors ? a.descriptors - b.descriptors : 0};
            };
            budget_->add(more(cost, cost_));
            budget_->give(more(cost_, cost));
            cost_ = cost;
        }
        void reset() {
            if (budget_)
                std::exchange(budget_, nullptr)->give(std::exchange(cost_, {}));
        }

      private:
        friend class PrefetchBudget;
        Share(PrefetchBudget* budget, PrefetchCost cost) : budget_(budget), cost_(cost) {}
        PrefetchBudget* budget_ = nullptr;
        PrefetchCost cost_;
    };

    // A share of cost when it fits: within every bound, where one item larger than the byte bound fits
    // alone (an entry is not refused for its size, it only waits until nothing else is held).
    std::optional<Share> tryTake(PrefetchCost cost) {
        if (!reserve(items_, cost.items, limit_.items))
            return std::nullopt;
        if (!reserve(descriptors_, cost.descriptors, limit_.descriptors)) {
            items_.fetch_sub(cost.items);
            return std::nullopt;
        }
        if (cost.bytes > 0) {
            std::uint64_t held = bytes_.load();
            do {
                if (held > 0 && held + cost.bytes > limit_.bytes) {
                    items_.fetch_sub(cost.items);
                    descriptors_.fetch_sub(cost.descriptors);
                    return std::nullopt;
                }
            } while (!bytes_.compare_exchange_weak(held, held + cost.bytes));
        }
        notePeak();
        return Share(this, cost);
    }
    // A share taken whatever the bounds: for work that is needed now and would be done anyway.
    Share force(PrefetchCost cost) {
        add(cost);
        return Share(this, cost);
    }
    bool fits(PrefetchCost cost) const {
        const std::uint64_t bytes = bytes_.load();
        return items_.load() + cost.items <= limit_.items &&
               descriptors_.load() + cost.descriptors <= limit_.descriptors &&
               (cost.bytes == 0 || bytes == 0 || bytes + cost.bytes <= limit_.bytes);
    }

    // A thread found no room and is about to wait: the next share given back that leaves the items below
    // half their bound, that takes them below the bound, or that gives back bytes or descriptors tells the
    // listener once. Said before looking once more, so that a share given back meanwhile is not missed.
    void wantRoom() { wanted_.store(true); }

    const PrefetchCost& limit() const { return limit_; }
    std::size_t items() const { return items_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::size_t descriptors() const { return descriptors_.load(); }
    std::size_t peakItems() const { return peakItems_.load(); }
    std::uint64_t peakBytes() const { return peakBytes_.load(); }

  private:
    static bool reserve(std::atomic<std::size_t>& counter, std::size_t amount, std::size_t limit) {
        if (amount == 0)
            return true;
        std::size_t held = counter.load();
        do {
            if (held + amount > limit)
                return false;
        } while (!counter.compare_exchange_weak(held, held + amount));
        return true;
    }
    void add(const PrefetchCost& cost) {
        items_.fetch_add(cost.items);
        bytes_.fetch_add(cost.bytes);
        descriptors_.fetch_add(cost.descriptors);
        notePeak();
    }
    void give(const PrefetchCost& cost) {
        const std::size_t items = items_.fetch_sub(cost.items) - cost.items;
        bytes_.fetch_sub(cost.bytes);
        descriptors_.fetch_sub(cost.descriptors);
        const bool room = cost.bytes > 0 || cost.descriptors > 0 || items < limit_.items / 2 ||
                          (items < limit_.items && items + cost.items >= limit_.items) ||
                          (roomItems_ > 0 && items + roomItems_ <= limit_.items &&
                           items + cost.items + roomItems_ > limit_.items);
        if (room && listener_ && wanted_.load() && wanted_.exchange(false))
            listener_(context_);
    }
    void notePeak() {
        const std::size_t items = items_.load();
        for (std::size_t peak = peakItems_.load();
             items > peak && !peakItems_.compare_exchange_weak(peak, items);)
            ;
        const std::uint64_t bytes = bytes_.load();
        for (std::uint64_t peak = peakBytes_.load();
             bytes > peak && !peakBytes_.compare_exchange_weak(peak, bytes);)
            ;
    }

    const PrefetchCost limit_;
    RoomListener listener_;
    void* context_;
    const std::size_t roomItems_;
    std::atomic<std::size_t> items_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> descriptors_{0};
    std::atomic<bool> wanted_{false};
    std::atomic<std::size_t> peakItems_{0};
    std::atomic<std::uint64_t> peakBytes_{0};
};

} // namespace quillmere
