// slow-fs [--delay MICROSECONDS] [--threads N] [--stats FILE] SOURCE MOUNTPOINT: mounts SOURCE read-only
// at MOUNTPOINT through FUSE, answering every metadata call (lookup and getattr, opendir, readdir,
// readlink, open) only after MICROSECONDS (default 1000), on up to N threads (default 256), so that
// parallel requests wait side by side as they do on a network share. Nothing is cached in the kernel
// (entry and attribute timeouts 0, no readdirplus): each call costs the delay. Returns once mounted and
// serves in the background until unmounted (umount MOUNTPOINT); --stats writes how many calls of each
// kind it answered when it is unmounted. For the benchmarks only.
#define FUSE_USE_VERSION 312 // 3.12: fuse_loop_mt takes the thread limits

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int source_fd = -1;
long delay_us = 1000;
const char* stats_path = nullptr;

enum Kind { LOOKUP_OR_GETATTR, OPENDIR, READDIR, READLINK, OPEN, KINDS };
const char* const kind_names[KINDS] = {"getattr", "opendir", "readdir", "readlink", "open"};
std::atomic<long> calls[KINDS];

void slow(Kind kind) {
    calls[kind].fetch_add(1, std::memory_order_relaxed);
    timespec wait = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
    }
}

// The path below SOURCE: "." for the root.
const char* relative(const char* path) {
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS); // one lookup per entry opened, as without it
    return nullptr;
}

void slow_destroy(void* data) {
    (void)data;
    if (!stats_path)
        return;
    FILE* out = fopen(stats_path, "w");
    if (!out)
        return;
    for (int i = 0; i < KINDS; ++i)
        fprintf(out, "%s %ld\n", kind_names[i], calls[i].load());
    fclose(out);
}

int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    slow(LOOKUP_OR_GETATTR);
    const int result = fi ? fstat(static_cast<int>(fi->fh), st)
                          : fstatat(source_fd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : -errno;
}

int slow_readlink(const char* path, char* buffer, size_t size) {
    slow(READLINK);
    if (size == 0)
        return -EINVAL;
    const ssize_t length = readlinkat(source_fd, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

int slow_opendir(const char* path, struct fuse_file_info* fi) {
    slow(OPENDIR);
    const int fd = openat(source_fd, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* folder = fdopendir(fd);
    if (!folder) {
        const int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = reinterpret_cast<std::uintptr_t>(folder);
    return 0;
}

// The whole folder in one answer (offsets 0): the library serves the kernel's later reads of it.
int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                 struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)offset;
    (void)flags;
    slow(READDIR);
    DIR* folder = reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh));
    rewinddir(folder);
    errno = 0;
    for (struct dirent* entry; (entry = readdir(folder)) != nullptr;) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(entry->d_type) << 12;
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    }
    return errno ? -errno : 0;
}

int slow_releasedir(const char* path, struct fuse_file_info* fi) {
    (void)path;
    closedir(reinterpret_cast<DIR*>(static_cast<std::uintptr_t>(fi->fh)));
    return 0;
}

int slow_open(const char* path, struct fuse_file_info* fi) {
    slow(OPEN);
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const int fd = openat(source_fd, relative(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int slow_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    const ssize_t done = pread(static_cast<int>(fi->fh), buffer, size, offset);
    return done >= 0 ? static_cast<int>(done) : -errno;
}

int slow_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close(static_cast<int>(fi->fh));
    return 0;
}

int slow_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(source_fd, st) == 0 ? 0 : -errno;
}

fuse_operations operations() {
    fuse_operations ops{};
    ops.init = slow_init;
    ops.destroy = slow_destroy;
    ops.getattr = slow_getattr;
    ops.readlink = slow_readlink;
    ops.opendir = slow_opendir;
    ops.readdir = slow_readdir;
    ops.releasedir = slow_releasedir;
    ops.open = slow_open;
    ops.read = slow_read;
    ops.release = slow_release;
    ops.statfs = slow_statfs;
    return ops;
}

int usage(void) {
    fprintf(stderr, "usage: slow-fs [--delay MICROSECONDS] [--threads N] [--stats FILE] SOURCE MOUNTPOINT\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    long threads = 256;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        char* end = nullptr;
        if (strcmp(argv[i], "--stats") == 0) {
            stats_path = realpath(argv[i + 1], nullptr);
            if (!stats_path) { // not there yet: made here, so that its full path is known
                FILE* made = fopen(argv[i + 1], "w");
                if (made)
                    fclose(made);
                stats_path = realpath(argv[i + 1], nullptr);
            }
            if (!stats_path)
                return usage();
            continue;
        }
        const long value = strtol(argv[i + 1], &end, 10);
        if (*end != '\0' || value < 0)
            return usage();
        if (strcmp(argv[i], "--delay") == 0 && value <= 10000000)
            delay_us = value;
        else if (strcmp(argv[i], "--threads") == 0 && value >= 1 && value <= 100000)
            threads = value;
        else
            return usage();
    }
    if (argc - i != 2)
        return usage();
    source_fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source_fd < 0) {
        fprintf(stderr, "slow-fs: %s: %s\n", argv[i], strerror(errno));
        return 1;
    }
    char options[] = "-o";
    char values[] = "ro,fsname=slow-fs,subtype=slow";
    char* fuse_argv[] = {argv[0], options, values, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    const fuse_operations ops = operations();
    fuse* fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fuse)
        return 1;
    if (fuse_mount(fuse, argv[i + 1]) != 0) {
        fuse_destroy(fuse);
        return 1;
    }
    if (fuse_daemonize(0) != 0 || fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        return 1;
    }
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 1);
    fuse_loop_cfg_set_max_threads(config, static_cast<unsigned>(threads));
    fuse_loop_cfg_set_idle_threads(config, static_cast<unsigned>(threads));
    const int result = fuse_loop_mt(fuse, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return result == 0 ? 0 : 1;
}
