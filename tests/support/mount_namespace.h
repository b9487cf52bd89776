#pragma once

namespace quillmere::test {

// Mounting needs CAP_SYS_ADMIN. A process without it runs the current test again in a child inside a new
// user, mount and PID namespace of its own (as `unshare -rmpf` would), where it may mount; that child's
// result becomes this test's. Returns true when the caller may mount here and should go on with the test.
// Skips the test only where no user namespace can be made (they are disabled on this machine).
bool mayMountHereOrRunTestInNamespace();

} // namespace quillmere::test

// The first statement of a test that mounts: without the right to mount, the test runs in a namespace.
#define QUILLMERE_TEST_NEEDS_MOUNT()                                                                         \
    do {                                                                                                     \
        if (!::quillmere::test::mayMountHereOrRunTestInNamespace())                                          \
            return;                                                                                          \
    } while (false)
