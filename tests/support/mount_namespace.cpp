#include "mount_namespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace quillmere::test {
namespace {

constexpr const char* kInNamespace = "QUILLMERE_TEST_IN_MOUNT_NAMESPACE";

bool hasSysAdmin() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (caps >> 21) & 1; // CAP_SYS_ADMIN
        }
    }
    return false;
}

// Only async-signal-safe calls from here on: the parent may have threads.
bool writeAll(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

[[noreturn]] void fail(int report, const char* what) {
    const int error = errno;
    const char* reason = strerror(error);
    [[maybe_unused]] ssize_t n = write(report, what, strlen(what));
    n = write(report, ": ", 2);
    n = write(report, reason, strlen(reason));
    _exit(125);
}

// Where no user namespace can be made, nothing here can mount: that alone is a reason to skip.
void skipForLackOfNamespaces(const std::string& why) {
    GTEST_SKIP() << "this test mounts file systems: it needs root or an unprivileged user namespace, and "
                    "this machine allows neither ("
                 << why << ")";
}

} // namespace

bool mayMountHereOrRunTestInNamespace() {
    if (std::getenv(kInNamespace) || hasSysAdmin())
        return true;

    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find this test program: " << std::strerror(errno);
        return false;
    }
    self[length] = '\0';
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* const argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> names;
    for (char** item = environ; *item; ++item)
        names.emplace_back(*item);
    names.emplace_back(std::string(kInNamespace) + "=1");
    std::vector<char*> envp;
    for (std::string& item : names)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1\n";

    // The child reports on this pipe why it could not make the namespace; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0)
            fail(report[1], "unshare");
        if (!writeAll("/proc/self/setgroups", "deny") || !writeAll("/proc/self/uid_map", uidMap) ||
            !writeAll("/proc/self/gid_map", gidMap))
            fail(report[1], "user namespace map");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail(report[1], "private mounts");
        // The PID namespace (which a proc mount needs) holds only children made from here on.
        const pid_t runner = fork();
        if (runner < 0)
            fail(report[1], "fork");
        if (runner == 0) {
            execve(self, argv, envp.data());
            fail(report[1], "exec");
        }
        close(report[1]);
        int status = 0;
        while (waitpid(runner, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    std::string why;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        why.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (why.rfind("unshare", 0) == 0 || why.rfind("user namespace map", 0) == 0) {
        skipForLackOfNamespaces(why);
    } else if (!why.empty()) {
        ADD_FAILURE() << "cannot run the test in a namespace: " << why;
    } else {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        EXPECT_EQ(code, 0) << "the test failed in its own user and mount namespace (its output is above)";
    }
    return false;
}

} // namespace quillmere::test
