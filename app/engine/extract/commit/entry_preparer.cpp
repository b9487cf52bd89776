#include "entry_preparer.h"

#include "extract/decode/entry_data.h"
#include "extract/decode/entry_readers.h"
#include "extract/place/disk_flush.h"
#include "extract/place/file_output.h"
#include "extract/plan/entry_triage.h"

#include <algorithm>
#include <sys/stat.h>

namespace quillmere {
namespace {

constexpr std::size_t kPlans = 0; // the prefetch's lanes
constexpr std::size_t kSmall = 1;
constexpr std::size_t kLarge = 2;
// Archives whose plans are read ahead of the one being extracted, each holding its descriptor: as many as
// half the files ahead, from 64 to 256. A large entry is prepared only once its plan is read, and the
// extraction reaches it that many archives later: the mixed batch (300 archives, a 31 MiB entry in one of
// 15) on 15 cores, --no-flush, three rounds: with 64 the extraction waited 0.56-0.67 s for large entries
// and took 1.37-1.69 s, with 256 0.42-0.51 s and 1.13-1.27 s (8 cores: 1.35-1.60 s against 1.32-1.39 s;
// 4 cores: no change).
constexpr std::size_t kMinPlansAhead = 64;
constexpr std::size_t kMaxPlansAhead = 256;
constexpr std::size_t kMaxEntriesAhead = 1u << 18; // entries of those plans, bounding their memory
constexpr std::uint64_t kLargeEntry = 1u << 20;
constexpr std::size_t kSmallWorkers = 3; // threads preparing small entries at once, by default

std::size_t plansAhead(const EntryPreparer::Settings& settings) {
    return std::clamp<std::size_t>(settings.maxFiles / 2, kMinPlansAhead, kMaxPlansAhead);
}

OrderedPrefetch<EntryPreparer::Work>::Settings prefetchSettings(const EntryPreparer::Settings& settings) {
    OrderedPrefetch<EntryPreparer::Work>::Settings out;
    out.threads = settings.threads;
    // Every file prepared holds its descriptor until it is taken, and every plan read ahead its
    // archive's; a quarter of the file bound is kept for large entries, the rest for small ones, so that
    // neither kind can crowd out the other.
    out.limit = {settings.maxFiles, settings.maxBytes, settings.maxFiles + plansAhead(settings) + 1};
    const std::size_t largeShare = std::max<std::size_t>(1, settings.maxFiles / 4);
    out.lanes.resize(3);
    // Small files cost the file system more than the decoder: a few threads creating them keep up with
    // the extraction, and more only contend with it for the file system's locks.
    out.lanes[kSmall] = {std::max<std::size_t>(1, settings.maxFiles - largeShare),
                         settings.smallWorkers != 0 ? settings.smallWorkers : kSmallWorkers};
    // Without threads of its own, large entries are left to the extraction, which flushes them alone.
    out.lanes[kLarge] = {settings.threads > 0 ? largeShare : 0, ~std::size_t{0}};
    return out;
}

} // namespace

std::optional<EntryPreparer::Key> EntryPreparer::Work::front(const Source& source) const noexcept {
    if (!source.plan)
        return source.archive < source.end ? std::optional<Key>(Key{source.archive, 0}) : std::nullopt;
    if (source.entry >= source.plan->ahead.size())
        return std::nullopt;
    return Key{source.archive, source.entry + 1};
}

void EntryPreparer::Work::settle(Source& source) const noexcept {
    const ArchivePlan& plan = *source.plan->plan;
    while (source.entry < source.plan->ahead.size() &&
           (!source.plan->ahead[source.entry] ||
            (plan.directory.entries[source.entry].uncompressedSize >= kLargeEntry) != source.large))
        ++source.entry;
}

EntryPreparer::Work::Task EntryPreparer::Work::pop(Source& source) const {
    Task task;
    task.archive = source.archive;
    if (!source.plan) {
        ++source.archive;
        return task;
    }
    task.plan = source.plan;
    task.entry = source.entry++;
    settle(source);
    return task;
}

void EntryPreparer::Work::skip(Source& source, const Key& key) const noexcept {
    if (!source.plan) {
        source.archive = std::max(source.archive, key.position > 0 ? key.archive + 1 : key.archive);
        return;
    }
    if (source.archive < key.archive) {
        source.entry = source.plan->ahead.size();
    } else if (source.archive == key.archive && key.position > 0) {
        source.entry = std::max(source.entry, key.position - 1);
        settle(source);
    }
}

PrefetchCost EntryPreparer::Work::cost(std::size_t lane, const Source& source) const noexcept {
    if (lane == kPlans)
        return {0, 0, 1};
    return {1, source.plan->plan->directory.entries[source.entry].uncompressedSize, 1};
}

// A plan is read ahead for the archive being extracted, or for one of the next few while the plans
// already read ahead hold few entries; entries are prepared until the extraction gives that up.
bool EntryPreparer::Work::admit(std::size_t lane, const Source& source) const noexcept {
    if (lane != kPlans)
        return !givenUp.load(std::memory_order_relaxed);
    const std::size_t now = current.load(std::memory_order_relaxed);
    return source.archive <= now || (source.archive <= now + plansAhead(settings) &&
                                     entriesAhead.load(std::memory_order_relaxed) < kMaxEntriesAhead);
}

PrefetchCost EntryPreparer::Work::held(const Item& item) const noexcept {
    if (item.file)
        return {1, item.file->size, 1};
    if (item.plan && item.plan->plan)
        return {0, 0, item.plan->plan->file.parts()};
    return {};
}

EntryPreparer::Work::Item EntryPreparer::Work::run(const Key&, Task& task, Context& context) {
    if (!task.plan)
        return readPlan(task.archive, context);
    Item item;
    const unsigned worker = context.worker();
    item.file = prepare(*task.plan->plan, task.plan->plan->directory.entries[task.entry], random[worker](),
                        *buffers[worker], *task.written, context);
    return item;
}

EntryPreparer::Work::Item EntryPreparer::Work::readPlan(std::size_t archive, Context& context) {
    auto read = std::make_shared<ReadPlan>();
    read->plan = std::make_shared<ArchivePlan>();
    bool opened = false;
    // A failure is this key's: the extraction reads the plan again and reports it.
    readArchivePlan(archives[archive], *read->plan, opened, settings.nameEncoding);
    // The same triage as the committer's, so that what is prepared is what it would write itself.
    read->ahead.reserve(read->plan->directory.entries.size());
    for (const CentralEntry& entry : read->plan->directory.entries)
        read->ahead.push_back(classifyEntry(entry).kind == EntryTriage::Kind::FileAhead);
    Item item;
    // A split archive holds a descriptor per part: read ahead of its turn, it is not kept (the
    // extraction reads it again when it comes), so that plans waiting ahead cannot use up descriptors.
    if (archive > current.load() && read->plan->file.parts() > 1)
        return item;
    item.plan = read;
    if (!read->plan->failure.empty())
        return item;
    for (const bool large : {false, true}) {
        Source source{archive, 0, read, 0, large};
        settle(source);
        if (front(source))
            context.offer(large ? kLarge : kSmall, std::move(source));
    }
    // Entries of plans beyond the archive being extracted bound how many more plans are read ahead.
    if (archive > current.load()) {
        const std::size_t entries = read->plan->directory.entries.size();
        countedAhead[archive].store(entries);
        entriesAhead.fetch_add(entries);
        if (archive <= current.load() && countedAhead[archive].exchange(0) == entries)
            entriesAhead.fetch_sub(entries); // its turn came meanwhile
    }
    return item;
}

std::optional<PreparedFile> EntryPreparer::Work::prepare(const ArchivePlan& plan, const CentralEntry& entry,
                                                         std::uint64_t seed, DataBuffers& dataBuffers,
                                                         std::atomic<std::uint64_t>& progress,
                                                         Context& context) {
    const std::unique_ptr<EntryData> data = ownData(plan.file, entry, dataBuffers);

    // Any failure leaves the entry to the extraction, which meets it again and reports it.
    std::optional<PreparedFile> out(std::in_place);
    if (out->file.create(destination, seed) != 0)
        return std::nullopt;
    const CopyResult copy = copyEntryData(
        *data, out->file.fd(), entry.uncompressedSize,
        [&] { return (stop && stop->load(std::memory_order_relaxed)) || givenUp || context.abandoned(); },
        [&](std::size_t, std::uint64_t written) { progress.store(written, std::memory_order_relaxed); });
    if (copy.ended != CopyResult::Ended::Complete || copy.written != entry.uncompressedSize ||
        copy.crc != entry.crc)
        return std::nullopt;
    out->size = copy.written;
    out->crc = copy.crc;
    out->attributeError = applyFileAttributes(out->file.fd(), entry, settings.restoreTimes, settings.umask);
    if (settings.flush)
        out->flushMark = settings.flush->written(out->file.fd());
    return out;
}

EntryPreparer::EntryPreparer(std::vector<std::string> archives, int destinationFd, Settings settings,
                             const std::atomic<bool>* stop) {
    work_.archives = std::move(archives);
    work_.destination = destinationFd;
    work_.settings = settings;
    work_.stop = stop;
    work_.countedAhead = std::make_unique<std::atomic<std::size_t>[]>(work_.archives.size());
    std::random_device seed;
    for (unsigned i = 0; i <= settings.threads; ++i) {
        work_.buffers.push_back(std::make_unique<DataBuffers>());
        work_.buffers.back()->decodeThreads = settings.decodeThreads;
        work_.random.emplace_back((std::uint64_t{seed()} << 32) | seed());
    }
    prefetch_ = std::make_unique<OrderedPrefetch<Work>>(work_, prefetchSettings(settings), stop);
    prefetch_->offer(kPlans, Work::Source{0, work_.archives.size(), nullptr, 0, false});
}

EntryPreparer::~EntryPreparer() {
    prefetch_.reset(); // closes the files not taken: unnamed ones vanish, named temporaries are removed
}

std::size_t EntryPreparer::peakFiles() const {
    return prefetch_->peakItems();
}

std::uint64_t EntryPreparer::peakBytes() const {
    return prefetch_->peakBytes();
}

std::shared_ptr<ArchivePlan> EntryPreparer::plan(std::size_t archive) {
    if (archive >= work_.archives.size())
        return nullptr;
    OrderedPrefetch<Work>::TakeOptions options;
    options.runHere = true;
    OrderedPrefetch<Work>::Taken taken = prefetch_->take(Key{archive, 0}, options);
    if (!taken || !taken.item->plan)
        return nullptr;
    return taken.item->plan->plan;
}

std::optional<PreparedFile> EntryPreparer::take(std::size_t archive, std::size_t position,
                                                const std::function<void(std::uint64_t done)>& waiting) {
    const Key key{archive, position + 1};
    const bool alone = work_.settings.threads == 0;
    if (alone && !prefetch_->known(key)) {
        prefetch_->pass(key);
        prefetch_->runAhead();
    }
    OrderedPrefetch<Work>::TakeOptions options;
    if (waiting)
        options.waiting = [&](const Work::Task& task) {
            waiting(task.written->load(std::memory_order_relaxed));
        };
    OrderedPrefetch<Work>::Taken taken = prefetch_->take(key, options);
    if (!taken || !taken.item->file)
        return std::nullopt;
    std::optional<PreparedFile> file = std::move(taken.item->file);
    taken = {}; // its place in the bounds is free again
    // Without threads of its own, the extraction would wait for this file's flush doing nothing: it
    // writes the next files ahead first, so that flushing and writing overlap and the next flush covers
    // them too.
    if (alone && work_.settings.flush && !work_.settings.flush->covered(file->flushMark))
        prefetch_->runAhead();
    return file;
}

bool EntryPreparer::givenUp() const {
    return work_.givenUp;
}

void EntryPreparer::giveUp() {
    work_.givenUp = true;
    // Threads still writing stop at their next block; their files go when they are done.
    prefetch_->abandonLanes([](std::size_t lane) { return lane != kPlans; });
}

void EntryPreparer::finished(std::size_t archive) {
    prefetch_->pass(Key{archive + 1, 0});
    const std::size_t next = archive + 1;
    if (work_.current.load() < next) {
        work_.current.store(next);
        if (next < work_.archives.size())
            work_.entriesAhead.fetch_sub(work_.countedAhead[next].exchange(0));
    }
}

} // namespace quillmere
