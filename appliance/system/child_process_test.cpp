/*
 * Checks that child_has_ended tells a living child from an ended one, both when the test process
 * collects its children and when the system reaps them. A pipe holds the child alive until the
 * test closes the write end, so its end does not depend on timing.
 */
#include "system/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Forks a child that waits on a pipe and ends when the pipe is closed.
struct WaitingChild {
    pid_t pid = -1;
    int release_fd = -1;
    WaitingChild() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The child's own copy of the write end would keep the pipe open, and the read below
            // would never see its end.
            close(fds[1]);
            char byte;
            while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(fds[0]);
        release_fd = fds[1];
    }
    void release() {
        if (release_fd >= 0)
            close(release_fd);
        release_fd = -1;
    }
    // The pipe is closed before the wait, or the child would never end and waitpid would block.
    ~WaitingChild() {
        release();
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// True once child_has_ended says so, trying for up to about 10 s.
bool ends_eventually(pid_t pid) {
    for (int tries = 0; tries < 1000; ++tries) {
        if (child_has_ended(pid))
            return true;
        usleep(10000);
    }
    return false;
}

class ChildEndTest : public testing::TestWithParam<bool> {};

TEST_P(ChildEndTest, LivingChildIsNotTakenForAnEndedOne) {
    const bool children_reaped_by_system = GetParam();
    struct sigaction ignore {
    }, saved{};
    // With SIGCHLD ignored the system reaps ended children, so waitpid fails and child_has_ended
    // has to fall back on kill with signal 0.
    ignore.sa_handler = children_reaped_by_system ? SIG_IGN : SIG_DFL;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGCHLD, &ignore, &saved);
    {
        WaitingChild child;
        ASSERT_GT(child.pid, 0);
        EXPECT_FALSE(child_has_ended(child.pid));
        // Asked twice, to show that the first call did not collect the living child.
        EXPECT_FALSE(child_has_ended(child.pid));
        child.release();
        EXPECT_TRUE(ends_eventually(child.pid));
        // Keeps the destructor from waiting for a pid that is already gone.
        child.pid = -1;  // collected (or reaped by the system) already
    }
    sigaction(SIGCHLD, &saved, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Reaping, ChildEndTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("children_reaped_by_system")
                                               : std::string("children_collected");
                         });

}  // namespace
