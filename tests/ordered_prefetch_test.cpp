// The ordered prefetch on its own: passed keys abandoned, a stop while the consumer waits, the bounds on
// items, bytes and descriptors (the work in progress included), keys left to the consumer, and a task that
// throws.
#include "system/ordered_prefetch.h"
#include "system/unique_fd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

// Keys are ints; a source is the range [next, end) of one lane; each task may hold a descriptor.
struct CountingWork {
    using Key = int;
    struct Source {
        int next = 0;
        int end = 0;
        int offersFrom = -1; // the task at this key offers [offerBegin, offerEnd) when it ends
    };
    using Task = int;
    struct Item {
        int key = 0;
        unsigned worker = 0;
        UniqueFd fd;
        PrefetchBudget::Share fdPlace;
    };
    using Waste = std::string;
    using Context = OrderedPrefetch<CountingWork>::Context;

    std::optional<Key> front(const Source& source) const noexcept {
        return source.next < source.end ? std::optional<Key>(source.next) : std::nullopt;
    }
    Task pop(Source& source) { return source.next++; }
    void skip(Source& source, const Key& key) const noexcept { source.next = std::max(source.next, key); }
    PrefetchCost cost(std::size_t, const Source&) const noexcept { return taskCost; }
    bool admit(std::size_t, const Source&) const noexcept { return true; }
    Item run(const Key& key, Task&, Context& context) {
        started.fetch_add(1);
        Item item;
        item.key = key;
        item.worker = context.worker();
        if (body)
            body(key, context, item);
        return item;
    }
    PrefetchCost held(const Item&) const noexcept { return heldCost.value_or(taskCost); }

    PrefetchCost taskCost{1, 0, 0};
    std::optional<PrefetchCost> heldCost; // what a finished item holds, when not its task's cost
    std::function<void(int, Context&, Item&)> body;
    std::atomic<int> started{0};
};

using Prefetch = OrderedPrefetch<CountingWork>;

Prefetch::TakeOptions here() {
    Prefetch::TakeOptions options;
    options.runHere = true;
    return options;
}

// Waits until condition holds, for at most two seconds.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 400 && !condition(); ++i)
        std::this_thread::sleep_for(5ms);
    return condition();
}

TEST(OrderedPrefetch, ItemsComeInKeyOrderWhateverTheThreads) {
    for (unsigned threads : {0u, 1u, 4u}) {
        CountingWork work;
        Prefetch::Settings settings;
        settings.threads = threads;
        settings.limit = {8, ~std::uint64_t{0}, ~std::size_t{0}};
        Prefetch prefetch(work, settings, nullptr);
        prefetch.offer(0, {0, 200});
        for (int key = 0; key < 200; ++key) {
            Prefetch::Taken taken = prefetch.take(key, here());
            ASSERT_TRUE(taken) << key << " on " << threads;
            EXPECT_EQ(taken.item->key, key);
            prefetch.discard("spent");
        }
        EXPECT_EQ(work.started.load(), 200);
        EXPECT_LE(prefetch.peakItems(), 8u + 1); // one done on the consumer beyond the bound
    }
}

TEST(OrderedPrefetch, AbandonedKeyStopsItsTaskAndDropsWhatItOffers) {
    CountingWork work;
    std::atomic<bool> sawAbandon{false};
    Prefetch* self = nullptr;
    work.body = [&](int key, CountingWork::Context& context, CountingWork::Item&) {
        if (key != 0)
            return;
        while (!context.abandoned())
            std::this_thread::sleep_for(1ms);
        sawAbandon = true;
        context.offer(1, {100, 110}); // its children: never read, the consumer is past their parent
    };
    Prefetch::Settings settings;
    settings.threads = 2;
    settings.lanes = {Prefetch::Lane{}, Prefetch::Lane{}};
    Prefetch prefetch(work, settings, nullptr);
    self = &prefetch;
    prefetch.offer(0, {0, 1});
    ASSERT_TRUE(eventually([&] { return work.started.load() == 1; }));
    prefetch.offer(0, {5, 6});
    Prefetch::Taken five = prefetch.take(5, here());
    ASSERT_TRUE(five);
    ASSERT_TRUE(eventually([&] { return sawAbandon.load(); }));
    std::this_thread::sleep_for(20ms);
    // Nothing of the abandoned key's offer is pending: the consumer meets 100 itself.
    EXPECT_EQ(prefetch.take(100, here()).state, Prefetch::Taken::State::Unknown);
    EXPECT_EQ(work.started.load(), 2);
    (void)self;
}

TEST(OrderedPrefetch, StopEndsTheConsumersWait) {
    CountingWork work;
    std::atomic<bool> stop{false};
    std::atomic<bool> release{false};
    work.body = [&](int, CountingWork::Context&, CountingWork::Item&) {
        while (!release) // a task that does not look at the stop flag
            std::this_thread::sleep_for(1ms);
    };
    Prefetch::Settings settings;
    settings.threads = 1;
    settings.poll = 20ms;
    Prefetch prefetch(work, settings, &stop);
    prefetch.offer(0, {0, 1});
    ASSERT_TRUE(eventually([&] { return work.started.load() == 1; }));
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
    });
    const auto begin = std::chrono::steady_clock::now();
    const Prefetch::Taken taken = prefetch.take(0);
    stopper.join();
    EXPECT_EQ(taken.state, Prefetch::Taken::State::Unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    release = true;
}

// How many tasks start while the consumer takes nothing, by the bound that stops them.
struct BudgetCase {
    std::string name;
    PrefetchCost limit;
    PrefetchCost taskCost;
    bool descriptorOnTheWay; // each task opens a descriptor while it runs and keeps it in its item
    int expectedStarted;
};

class OrderedPrefetchBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(OrderedPrefetchBudget, WorkStopsAtTheBoundAndResumesAsItemsAreTaken) {
    const BudgetCase& row = GetParam();
    constexpr std::size_t kUnbounded = ~std::size_t{0};
    CountingWork work;
    work.taskCost = row.taskCost;
    std::atomic<std::size_t> peakDescriptors{0};
    Prefetch* prefetchPointer = nullptr;
    work.body = [&](int, CountingWork::Context& context, CountingWork::Item& item) {
        if (!row.descriptorOnTheWay)
            return;
        // A place in the budget first, then the descriptor; without a place the task does without.
        if (std::optional<PrefetchBudget::Share> place = context.budget().tryTake({0, 0, 1})) {
            item.fdPlace = std::move(*place);
            item.fd = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        const std::size_t now = context.budget().descriptors();
        for (std::size_t peak = peakDescriptors.load();
             now > peak && !peakDescriptors.compare_exchange_weak(peak, now);)
            ;
    };
    Prefetch::Settings settings;
    settings.threads = 4;
    settings.limit = row.limit;
    const int before = openDescriptors();
    {
        Prefetch prefetch(work, settings, nullptr);
        prefetchPointer = &prefetch;
        prefetch.offer(0, {0, 40});
        ASSERT_TRUE(eventually([&] { return work.started.load() >= row.expectedStarted; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(work.started.load(), row.expectedStarted);
        if (row.limit.items != kUnbounded) {
            EXPECT_LE(prefetch.peakItems(), row.limit.items);
        }
        if (row.limit.bytes != ~std::uint64_t{0} && row.taskCost.bytes <= row.limit.bytes) {
            EXPECT_LE(prefetch.peakBytes(), row.limit.bytes);
        }
        if (row.limit.descriptors != kUnbounded) {
            EXPECT_LE(peakDescriptors.load(), row.limit.descriptors);
        }
        // Taking items gives room back, and the rest comes (a key no worker started is done here, past
        // the bound: it is needed now).
        for (int key = 0; key < 40; ++key) {
            Prefetch::Taken taken = prefetch.take(key, here());
            ASSERT_TRUE(taken) << key;
            EXPECT_EQ(taken.item->key, key);
        }
        EXPECT_LE(prefetch.budget().descriptors(), row.limit.descriptors);
    }
    EXPECT_EQ(openDescriptors(), before);
    (void)prefetchPointer;
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, OrderedPrefetchBudget,
    ::testing::Values(
        BudgetCase{"Items", {3, ~std::uint64_t{0}, ~std::size_t{0}}, {1, 0, 0}, false, 3},
        BudgetCase{"Bytes", {~std::size_t{0}, 25, ~std::size_t{0}}, {1, 10, 0}, false, 2},
        BudgetCase{
            "LargerThanTheByteBoundAlone", {~std::size_t{0}, 25, ~std::size_t{0}}, {1, 40, 0}, false, 1},
        BudgetCase{"DescriptorsTakenToStart", {~std::size_t{0}, ~std::uint64_t{0}, 4}, {1, 0, 1}, false, 4},
        // Tasks hold a descriptor each while they wait to be taken: within the bound, the
        // items bound stopping them (the tasks themselves do without a descriptor past it).
        BudgetCase{"DescriptorsOpenedOnTheWay", {6, ~std::uint64_t{0}, 4}, {1, 0, 0}, true, 6}),
    [](const ::testing::TestParamInfo<BudgetCase>& row) { return row.param.name; });

// Tasks that take 4 items to start and hold 1 when done, 10 items in all: once the budget is full, the
// item the consumer takes makes room for a task, and a waiting worker starts it then, not at its poll.
TEST(OrderedPrefetch, RoomForATaskWakesAWorkerWaitingForIt) {
    CountingWork work;
    work.taskCost = {4, 0, 0};
    work.heldCost = PrefetchCost{1, 0, 0};
    Prefetch::Settings settings;
    settings.threads = 1;
    settings.limit = {10, ~std::uint64_t{0}, ~std::size_t{0}};
    settings.roomItems = 4;
    settings.poll = 30s;
    Prefetch prefetch(work, settings, nullptr);
    prefetch.offer(0, {0, 40});
    ASSERT_TRUE(eventually([&] { return work.started.load() == 7; })); // 7 held, 3 free
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(work.started.load(), 7);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(prefetch.take(0)); // given back at once: 6 held, room for one task
    EXPECT_TRUE(eventually([&] { return work.started.load() == 8; }));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(OrderedPrefetch, KeyNoWorkerStartedIsDoneByTheConsumerOrLeftToIt) {
    CountingWork work;
    Prefetch::Settings settings;
    settings.threads = 2;
    settings.limit = {0, ~std::uint64_t{0}, ~std::size_t{0}}; // no room: no worker starts anything
    Prefetch prefetch(work, settings, nullptr);
    prefetch.offer(0, {0, 3});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(work.started.load(), 0);
    // Left to the consumer: nothing runs, the key is its own.
    EXPECT_EQ(prefetch.take(0).state, Prefetch::Taken::State::Unknown);
    EXPECT_EQ(work.started.load(), 0);
    // Done here, on the consumer's thread.
    const Prefetch::Taken one = prefetch.take(1, here());
    ASSERT_TRUE(one);
    EXPECT_EQ(one.item->worker, settings.threads);
    EXPECT_EQ(work.started.load(), 1);
    // A key nobody offered.
    EXPECT_EQ(prefetch.take(7, here()).state, Prefetch::Taken::State::Unknown);
}

// The consumer helps with the next key while a worker is on the one it needs; that one finishing
// meanwhile is handed over at once, not at the next look at the stop flag (here half a minute away).
TEST(OrderedPrefetch, KeyFinishedWhileTheConsumerHelpsIsHandedOverAtOnce) {
    CountingWork work;
    std::atomic<bool> helping{false};
    std::atomic<bool> zeroDone{false};
    work.body = [&](int key, CountingWork::Context&, CountingWork::Item&) {
        if (key == 0) {
            while (!helping)
                std::this_thread::sleep_for(1ms);
            zeroDone = true;
        } else if (key == 1) {
            helping = true;
            while (!zeroDone)
                std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(20ms);
        }
    };
    Prefetch::Settings settings;
    settings.threads = 1;
    settings.poll = 30s;
    Prefetch prefetch(work, settings, nullptr);
    prefetch.offer(0, {0, 2});
    ASSERT_TRUE(eventually([&] { return work.started.load() == 1; }));
    Prefetch::TakeOptions options;
    options.help = true;
    const auto begin = std::chrono::steady_clock::now();
    const Prefetch::Taken zero = prefetch.take(0, options);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    ASSERT_TRUE(zero);
    const Prefetch::Taken one = prefetch.take(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one.item->worker, settings.threads); // helped on the consumer's thread
}

TEST(OrderedPrefetch, ThrowingTaskIsItsKeysFailureAndLeaksNothing) {
    CountingWork work;
    work.body = [&](int key, CountingWork::Context& context, CountingWork::Item& item) {
        if (std::optional<PrefetchBudget::Share> place = context.budget().tryTake({0, 0, 1})) {
            item.fdPlace = std::move(*place);
            item.fd = UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
        }
        if (key % 3 == 1)
            throw std::bad_alloc();
        if (key % 3 == 2)
            throw std::runtime_error("chunk failed");
    };
    const int before = openDescriptors();
    {
        Prefetch::Settings settings;
        settings.threads = 3;
        settings.limit = {~std::size_t{0}, ~std::uint64_t{0}, 8};
        Prefetch prefetch(work, settings, nullptr);
        prefetch.offer(0, {0, 30});
        for (int key = 0; key < 30; ++key) {
            const Prefetch::Taken taken = prefetch.take(key, here());
            if (key % 3 == 0) {
                ASSERT_TRUE(taken) << key;
                continue;
            }
            ASSERT_EQ(taken.state, Prefetch::Taken::State::Failed) << key;
            if (key % 3 == 1)
                EXPECT_THROW(std::rethrow_exception(taken.failure), std::bad_alloc);
            else
                EXPECT_THROW(std::rethrow_exception(taken.failure), std::runtime_error);
        }
        EXPECT_EQ(prefetch.budget().descriptors(), 0u);
    }
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace quillmere
