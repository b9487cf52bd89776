// bare-walk THREADS ROOT: the reference for the search benchmark. Walks ROOT on THREADS threads with
// open and getdents alone (no order, no sorting, no checks but "is a folder"; folders are queued by path,
// so that no descriptor waits in the queue), and prints how many entries it saw: about what the machine
// allows a walk of this tree.
#include "system/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare-walk THREADS ROOT\n");
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[1]));
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> folders; // still to read
    int busy = 0;
    std::atomic<long> entries{0};
    folders.emplace_back(argv[2]);
    const auto work = [&] {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return !folders.empty() || busy == 0; });
            if (folders.empty())
                return;
            const std::string path = std::move(folders.back());
            folders.pop_back();
            ++busy;
            lock.unlock();
            const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            std::vector<std::string> found;
            long seen = 0;
            if (fd >= 0)
                quillmere::forEachDirectoryEntry(fd, [&](std::string_view name, unsigned char type) {
                    ++seen;
                    if (type == DT_DIR && name[0] != '.')
                        found.push_back(path + "/" + std::string(name));
                });
            if (fd >= 0)
                close(fd);
            entries += seen;
            lock.lock();
            --busy;
            for (std::string& folder : found)
                folders.push_back(std::move(folder));
            wake.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(work);
    for (std::thread& thread : pool)
        thread.join();
    std::printf("%ld entries\n", entries.load());
    return 0;
}
