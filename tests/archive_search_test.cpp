#include "search/archive_search.h"

#include "support/deep_tree.h"
#include "support/mount_namespace.h"
#include "support/temp_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace quillmere {
namespace {

using test::TempTree;

std::vector<std::string> search(const std::string& start, SearchSummary* summary = nullptr,
                                FolderOpener opener = {}, unsigned threads = 1) {
    std::vector<std::string> found;
    SearchCallbacks callbacks;
    callbacks.archivesFound = [&](std::vector<std::string>&& paths) {
        found.insert(found.end(), paths.begin(), paths.end());
    };
    callbacks.openFolder = std::move(opener);
    callbacks.threads = threads;
    const SearchSummary result = searchArchives(start, callbacks);
    if (summary)
        *summary = result;
    return found;
}

// 2,100 levels, each with the chain's next folder "a" and a leaf "b" holding an archive, so that every
// ancestor still has work when the walk is at the bottom. Under a limit of 256 open files the walk must
// still reach every folder (it holds a bounded number and reopens the others).
TEST(ArchiveSearch, DeepTreeUnderALowDescriptorLimitLosesNoArchive) {
    TempTree tree;
    constexpr int kLevels = 2100;
    std::vector<std::string> expected;
    std::string path = tree.path();
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < kLevels; ++level) {
        ASSERT_EQ(mkdirat(fd, "a", 0755), 0);
        ASSERT_EQ(mkdirat(fd, "b", 0755), 0);
        const int leaf = openat(fd, "b", O_RDONLY | O_DIRECTORY);
        close(openat(leaf, "z.zip", O_WRONLY | O_CREAT, 0644));
        close(leaf);
        expected.push_back(path + "/b/z.zip");
        const int next = openat(fd, "a", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/a";
    }
    close(fd);
    std::reverse(expected.begin(), expected.end()); // the deepest "b" comes first: "a" before "b"

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    SearchSummary summary;
    const std::vector<std::string> found = search(tree.path(), &summary);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(summary.skipped.empty())
        << summary.skipped.front().path.substr(0, 80) << ": " << std::strerror(summary.skipped.front().error);
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(found == expected);
}

TEST(ArchiveSearch, FilesOfAFolderComeBeforeItsSubfoldersInNaturalOrder) {
    TempTree tree;
    tree.make({"top/b.zip", "top/a.zip", "top/notes.txt", "top/s1/c.zip", "top/s1/t/d.zip", "top/s2/e.zip",
               "top/s1/t/empty/", "top/part10.zip", "top/part2.zip", "top/UPPER.ZIP", "top/Mixed.Zip"});
    const std::string top = tree.path("top");
    const std::vector<std::string> expected = {top + "/a.zip",     top + "/b.zip",      top + "/Mixed.Zip",
                                               top + "/part2.zip", top + "/part10.zip", top + "/UPPER.ZIP",
                                               top + "/s1/c.zip",  top + "/s1/t/d.zip", top + "/s2/e.zip"};
    EXPECT_EQ(search(top), expected);
    EXPECT_EQ(search(top), expected) << "a second search gives the same list";
}

TEST(ArchiveSearch, StartPathEndingWithSeparatorGetsNoSecond) {
    TempTree tree;
    tree.make({"x.zip", "data/y.zip"});
    const std::string root = tree.path() + "/";
    EXPECT_EQ(search(root), (std::vector<std::string>{root + "x.zip", root + "data/y.zip"}));
}

TEST(ArchiveSearch, ListsOnlyVisibleRegularFilesAndWalksFoldersNamedLikeArchives) {
    TempTree tree;
    tree.make({"d/.hidden.zip", "d/.cache/in-hidden.zip", "d/folder.zip/inner.zip", "d/real.zip",
               "d/50% off.zip", "d/\xc3\xa9t\xc3\xa9.zip", "d/not-utf8-\xff.zip"});
    const std::string d = tree.path("d");
    ASSERT_EQ(mkfifo((d + "/pipe.zip").c_str(), 0644), 0);
    ASSERT_EQ(symlink("missing-target", (d + "/dangling.zip").c_str()), 0);
    ASSERT_EQ(symlink("real.zip", (d + "/link-to-real.zip").c_str()), 0);
    // Names that are not UTF-8 come after the others.
    const std::vector<std::string> expected = {d + "/50% off.zip",       d + "/link-to-real.zip",
                                               d + "/real.zip",          d + "/\xc3\xa9t\xc3\xa9.zip",
                                               d + "/not-utf8-\xff.zip", d + "/folder.zip/inner.zip"};
    EXPECT_EQ(search(d), expected);
}

TEST(ArchiveSearch, ListsTheFirstPartOfASplitArchiveAndNoLaterOne) {
    TempTree tree;
    tree.make({"d/set.z01", "d/set.z02", "d/set.zip", "d/vol.zip.001", "d/vol.zip.002", "d/VOL2.ZIP.001",
               "d/vol2.zip.010", "d/other.001", "d/later.zip.002"});
    const std::string d = tree.path("d");
    EXPECT_EQ(search(d), (std::vector<std::string>{d + "/set.zip", d + "/VOL2.ZIP.001", d + "/vol.zip.001"}));
}

TEST(ArchiveSearch, NeverEntersFolderLinksBelowTheStartSoLoopsEnd) {
    TempTree tree;
    tree.make({"top/a.zip", "top/sub/b.zip", "elsewhere/c.zip"});
    ASSERT_EQ(symlink("..", tree.path("top/sub/loop").c_str()), 0);
    ASSERT_EQ(symlink(tree.path("elsewhere").c_str(), tree.path("top/outside").c_str()), 0);
    EXPECT_EQ(search(tree.path("top")),
              (std::vector<std::string>{tree.path("top/a.zip"), tree.path("top/sub/b.zip")}));
    // A link given as the start folder is walked.
    ASSERT_EQ(symlink(tree.path("top").c_str(), tree.path("start-link").c_str()), 0);
    EXPECT_EQ(search(tree.path("start-link")).size(), 2u);
}

TEST(ArchiveSearch, VisitsAFolderReachedTwiceOnlyOnce) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    TempTree tree;
    tree.make({"top/a/x.zip", "top/b/"});
    // A bind mount shows the same folder under a second path.
    ASSERT_EQ(mount(tree.path("top/a").c_str(), tree.path("top/b").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const std::vector<std::string> found = search(tree.path("top"));
    umount(tree.path("top/b").c_str());
    EXPECT_EQ(found, std::vector<std::string>{tree.path("top/a/x.zip")});
}

// The folder reached twice is entered where the walk's order first meets it, deep in "a", although a
// reading thread gets to its second place, "b", long before: folders in "a" open slowly.
TEST(ArchiveSearch, AFolderReachedTwiceIsEnteredAtItsFirstPlaceInTheListOrder) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    TempTree tree;
    std::string chain = "top/a";
    for (int level = 0; level < 80; ++level)
        chain += "/d" + std::to_string(level);
    tree.make({chain + "/shared/x.zip", chain + "/shared/inner/y.zip", chain + "/shared/inner/deeper/z.zip",
               "top/b/", "top/c/w.zip"});
    ASSERT_EQ(
        mount(tree.path(chain + "/shared").c_str(), tree.path("top/b").c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    const FolderOpener slowChain = [](int atFd, const char* name, const std::string&, bool follow) {
        if (name[0] == 'd')
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        return fd >= 0 ? fd : -errno;
    };
    const std::string shared = tree.path(chain + "/shared");
    const std::vector<std::string> expected = {shared + "/x.zip", shared + "/inner/y.zip",
                                               shared + "/inner/deeper/z.zip", tree.path("top/c/w.zip")};
    std::vector<std::vector<std::string>> found;
    for (const unsigned threads : {1u, 2u, 8u})
        for (int round = 0; round < 2; ++round)
            found.push_back(search(tree.path("top"), nullptr, slowChain, threads));
    umount(tree.path("top/b").c_str());
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i], expected) << "search " << i;
}

TEST(ArchiveSearch, NeverEntersAPseudoFileSystemBelowTheStart) {
    QUILLMERE_TEST_NEEDS_MOUNT();
    TempTree tree;
    tree.make({"top/a.zip", "top/proc/"});
    ASSERT_EQ(mount("proc", tree.path("top/proc").c_str(), "proc", 0, nullptr), 0) << std::strerror(errno);
    SearchSummary summary;
    const std::vector<std::string> found = search(tree.path("top"), &summary);
    umount(tree.path("top/proc").c_str());
    EXPECT_EQ(found, std::vector<std::string>{tree.path("top/a.zip")});
    EXPECT_EQ(summary.foldersVisited, 1u);
    EXPECT_TRUE(summary.skipped.empty());
}

TEST(ArchiveSearch, UnreadableFoldersAreSkippedAndReportedWhileTheWalkGoesOn) {
    TempTree tree;
    tree.make({"top/a/1.zip", "top/locked/2.zip", "top/z/3.zip"});
    const std::string locked = tree.path("top/locked");
    // Root ignores permission bits, so the failure is injected where folders are opened.
    FolderOpener opener = [&](int atFd, const char* name, const std::string& full, bool follow) {
        if (full == locked)
            return -EACCES;
        const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        return fd >= 0 ? fd : -errno;
    };
    SearchSummary summary;
    EXPECT_EQ(search(tree.path("top"), &summary, opener),
              (std::vector<std::string>{tree.path("top/a/1.zip"), tree.path("top/z/3.zip")}));
    ASSERT_EQ(summary.skipped.size(), 1u);
    EXPECT_EQ(summary.skipped[0].path, locked);
    EXPECT_EQ(summary.skipped[0].error, EACCES);
}

TEST(ArchiveSearch, UnreadableStartFolderIsAFailureNamingPathAndReason) {
    TempTree tree;
    const std::string missing = tree.path("nope");
    try {
        search(missing);
        FAIL() << "no failure";
    } catch (const FolderReadError& error) {
        EXPECT_EQ(error.path(), missing);
        EXPECT_STREQ(error.what(),
                     ("Cannot read folder \"" + missing + "\": No such file or directory").c_str());
    }
}

TEST(ArchiveSearch, StopFlagEndsTheWalk) {
    TempTree tree;
    tree.make({"t/a/1.zip", "t/b/2.zip"});
    std::atomic<bool> stop{true};
    SearchCallbacks callbacks;
    const SearchSummary summary = searchArchives(tree.path("t"), callbacks, &stop);
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(summary.foldersVisited, 1u);
}

// Stopped while the reading threads are busy, the walk ends soon, and what was listed is the start of
// the whole list.
TEST(ArchiveSearch, StopFlagEndsAWalkOnThreadsWithAPrefixOfTheList) {
    TempTree tree;
    std::vector<std::string> items;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 30; ++j)
            items.push_back(std::string("f")
                                .append(std::to_string(i))
                                .append("/g")
                                .append(std::to_string(j))
                                .append("/a.zip"));
    tree.make(items);
    const std::vector<std::string> whole = search(tree.path());
    ASSERT_EQ(whole.size(), items.size());
    for (const unsigned threads : {2u, 8u}) {
        std::atomic<bool> stop{false};
        std::vector<std::string> found;
        SearchCallbacks callbacks;
        callbacks.threads = threads;
        callbacks.archivesFound = [&](std::vector<std::string>&& paths) {
            found.insert(found.end(), paths.begin(), paths.end());
            if (found.size() >= 50)
                stop = true;
        };
        const SearchSummary summary = searchArchives(tree.path(), callbacks, &stop);
        EXPECT_TRUE(summary.stopped) << threads << " threads";
        EXPECT_LT(found.size(), whole.size()) << threads << " threads";
        ASSERT_LE(found.size(), whole.size());
        EXPECT_TRUE(std::equal(found.begin(), found.end(), whole.begin())) << threads << " threads";
    }
}

// Folders read ahead on other threads change nothing: on a tree with one branch deeper than the
// read-ahead goes, one folder wider than its bound, unreadable folders, a link and a bind-free loop of
// names, the list, the skipped folders and the count are those of the walk alone, also when descriptors
// are scarce.
TEST(ArchiveSearch, ReadingAheadOnThreadsGivesTheOneThreadList) {
    TempTree tree;
    std::string deep = "deep";
    std::vector<std::string> items;
    for (int level = 0; level < 300; ++level) {
        deep += "/d" + std::to_string(level % 7);
        if (level % 37 == 0)
            items.push_back(deep + "/at-" + std::to_string(level) + ".zip");
    }
    items.push_back(deep + "/bottom.zip");
    for (int i = 0; i < 5000; ++i)
        items.push_back("wide/f" + std::to_string(i) + (i % 50 == 0 ? "/x.zip" : "/"));
    for (int i = 0; i < 200; ++i)
        items.push_back("mixed/" + std::to_string(i % 13) + "/" + std::to_string(i) + "/a" +
                        std::to_string(i) + ".ZIP");
    items.push_back("locked/inside/hidden.zip");
    tree.make(items);
    std::filesystem::create_directory_symlink(tree.path("wide"), tree.path("mixed/link"));
    const std::string locked = tree.path("locked");
    // Root reads every folder: the unreadable one is made so at the opener, on whichever thread opens it.
    const FolderOpener opener = [&](int atFd, const char* name, const std::string& full, bool follow) {
        if (full == locked)
            return -EACCES;
        const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        return fd >= 0 ? fd : -errno;
    };
    SearchSummary alone;
    const std::vector<std::string> expected = search(tree.path(), &alone, opener, 1);
    ASSERT_EQ(alone.skipped.size(), 1u);
    ASSERT_GT(expected.size(), 300u);

    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    for (const rlim_t limit : {saved.rlim_cur, rlim_t{200}}) {
        rlimit changed = saved;
        changed.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &changed), 0);
        for (int round = 0; round < 3; ++round) {
            SearchSummary summary;
            const std::vector<std::string> found = search(tree.path(), &summary, opener, 8);
            EXPECT_TRUE(found == expected) << "descriptor limit " << limit << ", round " << round;
            EXPECT_EQ(summary.foldersVisited, alone.foldersVisited);
            ASSERT_EQ(summary.skipped.size(), 1u);
            EXPECT_EQ(summary.skipped[0].path, alone.skipped[0].path);
        }
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    std::filesystem::remove_all(tree.path("wide")); // quicker than the generic clean-up for a wide folder
}

// Where every folder read waits (an opener that sleeps 1 ms, as a network share answers), the reading
// threads grow beyond the ones asked for, and the list is still the walk's own, in its order.
TEST(ArchiveSearch, ReadersGrownWhereReadsWaitGiveTheOneThreadList) {
    TempTree tree;
    std::vector<std::string> items;
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 12; ++j) {
            std::string folder = "f";
            folder.append(std::to_string(i)).append("/g").append(std::to_string(j));
            items.push_back(folder + (j % 3 == 0 ? "/a.zip" : "/"));
            items.push_back(folder + (j % 4 == 0 ? "/h/b.Zip" : "/h/"));
        }
    tree.make(items);
    std::filesystem::create_directory_symlink(tree.path("f1"), tree.path("f2/g5/h/link"));
    const std::vector<std::string> expected = search(tree.path());
    ASSERT_EQ(expected.size(), 12u * 4 + 12u * 3);

    std::mutex lock;
    std::set<std::thread::id> openers;
    const FolderOpener slow = [&](int atFd, const char* name, const std::string&, bool follow) {
        {
            const std::lock_guard hold(lock);
            openers.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        return fd >= 0 ? fd : -errno;
    };
    SearchSummary summary;
    const std::vector<std::string> found = search(tree.path(), &summary, slow, 2);
    EXPECT_TRUE(found == expected);
    EXPECT_TRUE(summary.skipped.empty());
    EXPECT_GT(openers.size(), 2u) << "the walk and its one reading thread read everything alone";
}

// Sets the soft limit on open files for a scope, as a user's `ulimit -n` would.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit changed = saved_;
        changed.rlim_cur = std::min(limit, saved_.rlim_max);
        ok_ = setrlimit(RLIMIT_NOFILE, &changed) == 0;
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

struct ScarceDescriptors {
    const char* label;
    int chains;
    int levels;
    unsigned threads;
    rlim_t limit;
    // Every this many opens below the start fail with EMFILE, on whichever thread: descriptors held
    // elsewhere in the program. 0: none.
    unsigned failEvery = 0;
};

void PrintTo(const ScarceDescriptors& row, std::ostream* out) {
    *out << row.label;
}

class ArchiveSearchDescriptors : public ::testing::TestWithParam<ScarceDescriptors> {};

// Deep chains whose every folder still has a leaf to visit keep the walk's and the reading threads'
// descriptors busy at once: however few the process may open, and whoever else holds them, every archive
// is found, in the one-thread order, and no folder is skipped.
TEST_P(ArchiveSearchDescriptors, FindEveryArchiveInTheOneThreadOrder) {
    const ScarceDescriptors& row = GetParam();
    TempTree tree;
    const std::size_t archives = test::makeLeafChains(tree.path(), row.chains, row.levels);
    ASSERT_EQ(archives, static_cast<std::size_t>(row.chains * row.levels));
    const std::vector<std::string> expected = search(tree.path());
    ASSERT_EQ(expected.size(), archives);

    std::atomic<unsigned> opens{0};
    // A shortage that lasts is reported (the walk tries a folder once more, then names it as skipped), so
    // each opener's attempt at a folder fails at most once: otherwise, with many threads counting, the
    // walk's second try could land on the next injected failure.
    std::mutex failedLock;
    std::set<std::string> failedOnce;
    FolderOpener opener;
    if (row.failEvery > 0)
        opener = [&](int atFd, const char* name, const std::string& path, bool follow) {
            // The start folder's failure is the run's own, never a skipped folder.
            if (!follow && ++opens % row.failEvery == 0) {
                const std::lock_guard<std::mutex> hold(failedLock);
                if (failedOnce.insert(path).second)
                    return -EMFILE;
            }
            const int fd = openat(atFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
            return fd >= 0 ? fd : -errno;
        };
    // The threads race for descriptors: a few rounds give a miss more chances to show.
    for (int round = 0; round < (row.threads > 1 ? 3 : 1); ++round) {
        failedOnce.clear();
        SearchSummary summary;
        std::vector<std::string> found;
        {
            const DescriptorLimit limit(row.limit);
            ASSERT_TRUE(limit.ok());
            found = search(tree.path(), &summary, opener, row.threads);
        }
        EXPECT_TRUE(summary.skipped.empty())
            << "round " << round << ": " << summary.skipped.size() << " skipped, the first "
            << summary.skipped.front().path.substr(tree.path().size()) << ": "
            << std::strerror(summary.skipped.front().error);
        EXPECT_EQ(found.size(), archives) << "round " << round;
        EXPECT_TRUE(found == expected) << "round " << round << ": not the one-thread list";
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()).size(), found.size())
            << "an archive twice";
    }
}

INSTANTIATE_TEST_SUITE_P(
    ChainsAndLimits, ArchiveSearchDescriptors,
    ::testing::Values(ScarceDescriptors{"OneDeepChain_1Thread_Limit160", 1, 500, 1, 160},
                      ScarceDescriptors{"OneDeepChain_16Threads_Limit160", 1, 500, 16, 160},
                      ScarceDescriptors{"OneDeepChain_16Threads_Limit512", 1, 500, 16, 512},
                      ScarceDescriptors{"SiblingChains_1Thread_Limit160", 16, 150, 1, 160},
                      ScarceDescriptors{"SiblingChains_16Threads_Limit160", 16, 150, 16, 160},
                      ScarceDescriptors{"SiblingChains_16Threads_Limit300", 16, 150, 16, 300},
                      ScarceDescriptors{"SiblingChains_16Threads_Limit768", 16, 150, 16, 768},
                      ScarceDescriptors{"OneDeepChain_1Thread_OpensFailing", 1, 500, 1, 512, 7},
                      ScarceDescriptors{"OneDeepChain_16Threads_OpensFailing", 1, 500, 16, 512, 7},
                      ScarceDescriptors{"SiblingChains_1Thread_OpensFailing", 16, 150, 1, 512, 7},
                      ScarceDescriptors{"SiblingChains_16Threads_OpensFailing", 16, 150, 16, 512, 7}),
    [](const ::testing::TestParamInfo<ScarceDescriptors>& row) { return std::string(row.param.label); });

} // namespace
} // namespace quillmere
