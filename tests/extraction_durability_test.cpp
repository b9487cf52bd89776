// What is written reaches the disk before its name does, the run ends only after its names, and every
// archive writes into the one destination the run opened.
#include "extract/commit/extraction_job.h"
#include "extract/commit/zip_component.h"
#include "extract/place/disk_flush.h"
#include "support/temp_tree.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using test::ZipBuilder;

// Every write, flush and link of a run in the order they happen, files known by their inode.
class DiskTrace : public DiskObserver {
  public:
    enum class What { Written, FlushBegins, FlushEnds, Linking, JobReturned };
    struct Event {
        What what;
        Flush kind = Flush::Group;
        ino_t inode = 0;
    };

    void written(int fd) override { add({What::Written, Flush::Group, inodeOf(fd)}); }
    void flushing(Flush kind, int fd) override { add({What::FlushBegins, kind, inodeOf(fd)}); }
    void flushed(Flush kind, int fd, int) override { add({What::FlushEnds, kind, inodeOf(fd)}); }
    void linking(int fd) override { add({What::Linking, Flush::Group, inodeOf(fd)}); }
    void returned() { add({What::JobReturned}); }

    // What breaks the order: a link before any flush that began after its file was written and ended
    // before the link (a group flush, or the file's own), and an end of the job before the link's name was
    // flushed (a group flush, or one of the folder that holds the file: parentOf, by inode).
    std::vector<std::string> faults(const std::map<ino_t, ino_t>& parentOf) const {
        std::vector<std::string> found;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (events_[i].what != What::Linking)
                continue;
            std::size_t written = i;
            for (std::size_t w = 0; w < i; ++w)
                if (events_[w].what == What::Written && events_[w].inode == events_[i].inode)
                    written = w; // the last write before the link
            std::string fault = "link of inode ";
            fault += std::to_string(events_[i].inode);
            if (written == i)
                found.push_back(fault + ": before its write");
            else if (!flushBetween(written + 1, i, Flush::File, events_[i].inode))
                found.push_back(fault + ": no flush since its write");
            const auto folder = parentOf.find(events_[i].inode);
            if (folder == parentOf.end())
                continue; // not named after all: a stop came between
            if (events_.back().what != What::JobReturned ||
                !flushBetween(i + 1, events_.size() - 1, Flush::Folder, folder->second))
                found.push_back(fault + ": the job returned before its name was flushed");
        }
        return found;
    }
    // Whether the name of a folder made in the folder `parent` (by inode) was flushed before the job
    // returned.
    bool nameFlushed(ino_t parent) const {
        return !events_.empty() && events_.back().what == What::JobReturned &&
               flushBetween(0, events_.size() - 1, Flush::Folder, parent);
    }
    std::size_t count(What what, Flush kind = Flush::Group) const {
        std::size_t n = 0;
        for (const Event& event : events_)
            n += event.what == what && (what == What::Linking || event.kind == kind);
        return n;
    }

  private:
    static ino_t inodeOf(int fd) {
        struct stat st {};
        return fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
    void add(Event event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    // A flush that began at `from` or later and ended before `to`: a group one, or one of `kind` of the
    // file or folder `inode` itself.
    bool flushBetween(std::size_t from, std::size_t to, Flush kind, ino_t inode) const {
        for (std::size_t b = from; b < to; ++b) {
            const Event& begins = events_[b];
            if (begins.what != What::FlushBegins ||
                (begins.kind != Flush::Group && (begins.kind != kind || inode == 0 || begins.inode != inode)))
                continue;
            for (std::size_t e = b + 1; e < to; ++e)
                if (events_[e].what == What::FlushEnds && events_[e].kind == begins.kind &&
                    events_[e].inode == begins.inode)
                    return true;
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<Event> events_;
};

// Each file's and folder's inode below root, with its folder's.
std::map<ino_t, ino_t> parentsIn(const std::string& root) {
    std::map<ino_t, ino_t> parentOf;
    for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
        struct stat self {
        }, parent{};
        if (lstat(item.path().c_str(), &self) == 0 && stat(item.path().parent_path().c_str(), &parent) == 0)
            parentOf[self.st_ino] = parent.st_ino;
    }
    return parentOf;
}

ino_t inodeAt(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string filler(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 24) % 16);
    }
    return out;
}

struct Batch {
    test::TempTree box;
    std::vector<std::string> archives;

    // Small files in several folders and archives, and one large enough to be written by the extraction
    // itself on one thread; stored and deflated.
    explicit Batch(unsigned count = 6) {
        box.make({"archives/", "dest/"});
        for (unsigned i = 0; i < count; ++i) {
            ZipBuilder zip;
            for (unsigned j = 0; j < 40; ++j) {
                char name[64];
                std::snprintf(name, sizeof name, "a%u/d%u/f%u.txt", i, j % 4, j);
                zip.add({.name = name, .data = filler(100 + 37 * j, i * 100 + j), .deflate = j % 3 != 0});
            }
            if (i == 2)
                zip.add({.name = "large.bin", .data = filler(3u << 19, 7), .deflate = true});
            archives.push_back(box.path("archives/" + std::to_string(i) + ".zip"));
            zip.writeTo(archives.back());
        }
    }

    // A run of the whole batch into dest, every archive's links made by the placing threads.
    ExtractionJobInput input(unsigned threads, DiskObserver* observer) const {
        ExtractionJobInput in;
        in.archives = archives;
        in.destination = box.path("dest");
        in.threads = threads;
        in.placeFrom = 0;
        in.diskObserver = observer;
        return in;
    }
};

class DurableExtraction : public ::testing::TestWithParam<unsigned> {};

TEST_P(DurableExtraction, LinksEachFileOnlyAfterAFlushAndReturnsAfterTheLast) {
    Batch batch;
    DiskTrace trace;
    ExtractionJobInput input = batch.input(GetParam(), &trace);
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, {});
    trace.returned();
    ASSERT_TRUE(result.destinationFailure.empty()) << result.destinationFailure;
    ASSERT_TRUE(result.report.allOk());
    EXPECT_EQ(trace.count(DiskTrace::What::Linking), 6u * 40 + 1);
    for (const std::string& fault : trace.faults(parentsIn(input.destination)))
        ADD_FAILURE() << fault;
    // Grouped: the destination's files are never flushed one by one.
    EXPECT_EQ(trace.count(DiskTrace::What::FlushBegins, DiskObserver::Flush::File), 0u);
    EXPECT_GE(trace.count(DiskTrace::What::FlushBegins, DiskObserver::Flush::Group), 1u);
}

// The bench's comparison: without flushing nothing is flushed, and the files are the same.
TEST_P(DurableExtraction, WithoutFlushingWritesTheSameAndFlushesNothing) {
    Batch batch;
    DiskTrace trace;
    ExtractionJobInput input = batch.input(GetParam(), &trace);
    input.flush = false;
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, {});
    ASSERT_TRUE(result.report.allOk());
    EXPECT_EQ(trace.count(DiskTrace::What::FlushBegins, DiskObserver::Flush::Group) +
                  trace.count(DiskTrace::What::FlushBegins, DiskObserver::Flush::File),
              0u);
    EXPECT_EQ(test::snapshot(batch.box.path("dest")).size(), 6u * (40 + 5) + 1);
}

// The destination is swapped with a link to another folder after the first archive: the later ones
// still land in the folder the run opened, and nothing in the link's target.
TEST_P(DurableExtraction, ADestinationSwappedForALinkMidBatchKeepsReceivingTheFiles) {
    Batch batch(4);
    batch.box.make({"elsewhere/"});
    const std::string dest = batch.box.path("dest");
    ExtractionJobInput input;
    input.archives = batch.archives;
    input.destination = dest;
    input.threads = GetParam();
    input.placeFrom = 0;
    ExtractionJobCallbacks callbacks;
    callbacks.archiveDone = [&](std::size_t archive, const ArchiveOutcome&) {
        if (archive != 0)
            return;
        ASSERT_EQ(std::rename(dest.c_str(), batch.box.path("moved").c_str()), 0);
        ASSERT_EQ(symlink(batch.box.path("elsewhere").c_str(), dest.c_str()), 0);
    };
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, callbacks);
    ASSERT_TRUE(result.destinationFailure.empty()) << result.destinationFailure;
    EXPECT_TRUE(result.report.allOk());
    EXPECT_TRUE(std::filesystem::is_empty(batch.box.path("elsewhere")));
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_TRUE(std::filesystem::exists(batch.box.path("moved/a" + std::to_string(i) + "/d0/f0.txt")))
            << "archive " << i;
    EXPECT_TRUE(std::filesystem::exists(batch.box.path("moved/large.bin")));
}

// A destination chosen as a link to a folder is that folder, opened once at the start: the files land in
// the link's target, and the link itself stays a link.
TEST_P(DurableExtraction, ADestinationChosenAsALinkIsTheFolderItNames) {
    Batch batch(1);
    batch.box.make({"elsewhere/"});
    ASSERT_EQ(symlink(batch.box.path("elsewhere").c_str(), batch.box.path("link").c_str()), 0);
    ExtractionJobInput input;
    input.archives = batch.archives;
    input.destination = batch.box.path("link");
    input.threads = GetParam();
    input.placeFrom = 0;
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, {});
    ASSERT_TRUE(result.destinationFailure.empty()) << result.destinationFailure;
    EXPECT_TRUE(result.report.allOk());
    EXPECT_TRUE(std::filesystem::exists(batch.box.path("elsewhere/a0/d0/f0.txt")));
    EXPECT_TRUE(std::filesystem::is_symlink(batch.box.path("link")));
}

// With stored times off, every file has the time of its extraction, whether the extraction wrote it
// itself or another thread wrote it ahead.
TEST_P(DurableExtraction, StoredTimesOffHoldForFilesWrittenAhead) {
    Batch batch(3);
    const std::time_t before = std::time(nullptr) - 2;
    ExtractionJobInput input;
    input.archives = batch.archives;
    input.destination = batch.box.path("dest");
    input.threads = GetParam();
    input.placeFrom = 0;
    input.restoreTimes = false;
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, {});
    ASSERT_TRUE(result.report.allOk());
    std::size_t files = 0;
    for (const auto& item : std::filesystem::recursive_directory_iterator(batch.box.path("dest"))) {
        if (!item.is_regular_file())
            continue;
        struct stat st {};
        ASSERT_EQ(stat(item.path().c_str(), &st), 0);
        EXPECT_GE(st.st_mtime, before) << item.path(); // the stored times are of 2025
        ++files;
    }
    EXPECT_EQ(files, 3u * 40 + 1);
}

// Folders that get no file are on the disk too when the run ends: an archive of folder entries alone, and
// an archive's own folder (chosen because its folder clashes with a file) that holds only a folder.
TEST_P(DurableExtraction, FoldersMadeAfterTheLastFileAreFlushedBeforeTheRunEnds) {
    struct Case {
        const char* name;
        bool ownFolders;
    };
    for (const Case& row : {Case{"folder entries alone", false}, Case{"an own folder", true}}) {
        SCOPED_TRACE(row.name);
        test::TempTree box;
        box.make({"archives/", "dest/"});
        if (row.ownFolders)
            box.write("dest/x", "a file where the archive has a folder");
        ZipBuilder zip;
        zip.folder("x/");
        zip.folder("x/y/");
        const std::string archive = box.path("archives/only.zip");
        zip.writeTo(archive);
        DiskTrace trace;
        ExtractionJobInput input;
        input.archives = {archive};
        input.destination = box.path("dest");
        input.threads = GetParam();
        input.placeFrom = 0;
        input.placeFrom = 0;
        input.diskObserver = &trace;
        if (row.ownFolders)
            input.clashChoice = ClashChoice::OwnFolders;
        ZipComponent extractor;
        const ExtractionJobResult result = runExtractionJob(extractor, input, {});
        trace.returned();
        ASSERT_TRUE(result.destinationFailure.empty()) << result.destinationFailure;
        ASSERT_TRUE(result.report.allOk());
        const std::string made = row.ownFolders ? "dest/only/x/y" : "dest/x/y";
        ASSERT_TRUE(std::filesystem::is_directory(box.path(made))) << made;
        EXPECT_EQ(trace.count(DiskTrace::What::Linking), 0u);
        // Each folder's name is in the folder that holds it.
        for (std::string folder = made; folder != "dest"; folder = folder.substr(0, folder.rfind('/')))
            EXPECT_TRUE(trace.nameFlushed(inodeAt(box.path(folder.substr(0, folder.rfind('/'))))))
                << "the name of " << folder;
    }
}

// A stop that comes while a file waits for its flush leaves it unnamed: the flush may take seconds.
TEST_P(DurableExtraction, AStopDuringTheFlushLeavesTheFileUnnamed) {
    class StopWhenFlushed : public DiskObserver {
      public:
        explicit StopWhenFlushed(std::atomic<bool>& stop) : stop_(stop) {}
        void written(int) override {}
        void flushing(Flush, int) override {}
        void flushed(Flush, int, int) override { stop_ = true; }
        void linking(int) override {}

      private:
        std::atomic<bool>& stop_;
    };
    Batch batch(2);
    std::atomic<bool> stop{false};
    StopWhenFlushed observer(stop);
    ExtractionJobInput input = batch.input(GetParam(), &observer);
    ExtractionJobCallbacks callbacks;
    callbacks.stop = &stop;
    ZipComponent zip;
    const ExtractionJobResult result = runExtractionJob(zip, input, callbacks);
    EXPECT_TRUE(result.stopped);
    for (const auto& item : std::filesystem::recursive_directory_iterator(batch.box.path("dest")))
        EXPECT_FALSE(item.is_regular_file()) << item.path();
}

// A stop while the disk takes seconds for a flush (another program writes a lot to it): the run ends soon,
// the file waiting for that flush goes unnamed, and the names given before are on the disk when it ends
// (only their folders are flushed, not the file system). Closing the window flushes nothing more.
TEST_P(DurableExtraction, AStopWhileTheDiskIsSlowEndsSoonWithTheNamesGivenOnTheDisk) {
    // The first group flush after a file was named takes seconds, and the stop comes while it runs.
    class SlowDisk : public DiskTrace {
      public:
        explicit SlowDisk(std::atomic<bool>& stop) : stop_(stop) {}
        ~SlowDisk() override {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return !slow_; }); // it may outlive the job
        }
        void linking(int fd) override {
            DiskTrace::linking(fd);
            ++links_;
        }
        void flushing(Flush kind, int fd) override {
            DiskTrace::flushing(kind, fd);
            if (kind != Flush::Group || links_ == 0 || slowed_.exchange(true))
                return;
            std::unique_lock lock(mutex_);
            slow_ = true;
            stop_ = true;
            idle_.wait_for(lock, std::chrono::seconds(4), [&] { return released_; });
            slow_ = false;
            idle_.notify_all();
        }
        void release() {
            const std::lock_guard lock(mutex_);
            released_ = true;
            idle_.notify_all();
        }

      private:
        std::atomic<bool>& stop_;
        std::atomic<int> links_{0};
        std::atomic<bool> slowed_{false};
        std::mutex mutex_;
        std::condition_variable idle_;
        bool slow_ = false;
        bool released_ = false;
    };
    for (const bool programGoesOn : {true, false}) {
        SCOPED_TRACE(programGoesOn ? "stopped" : "closed");
        Batch batch(4);
        std::atomic<bool> stop{false};
        std::atomic<bool> flushNames{programGoesOn};
        SlowDisk disk(stop);
        ExtractionJobInput input = batch.input(GetParam(), &disk);
        input.maxFilesAhead = 4; // files written little by little, so that flushes follow links
        ExtractionJobCallbacks callbacks;
        callbacks.stop = &stop;
        callbacks.flushWhenStopped = &flushNames;
        ZipComponent zip;
        const auto start = std::chrono::steady_clock::now();
        const ExtractionJobResult result = runExtractionJob(zip, input, callbacks);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        disk.returned();
        EXPECT_TRUE(result.stopped);
        EXPECT_LT(seconds, 2.0) << "the run waited for the slow flush";
        if (programGoesOn)
            for (const std::string& fault : disk.faults(parentsIn(input.destination)))
                ADD_FAILURE() << fault;
        disk.release();
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, DurableExtraction, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& row) {
                             return row.param == 1 ? std::string("OneThread") : std::string("FourThreads");
                         });

} // namespace
} // namespace quillmere
