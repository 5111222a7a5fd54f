#include "process_tree_cpu.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace process_tree {
namespace {

struct StatCase {
    const char* text;
    bool valid;
    pid_t pid;
    pid_t parent;
    double own_seconds;
    double children_seconds;
};

TEST(ParseStat, ReadsPidParentAndTimes) {
    const StatCase cases[] = {
        {"1234 (postgres) S 1200 1200 1200 0 -1 4194560 100 0 0 0 250 50 7 3 20 0 1 0", true, 1234,
         1200, 3.0, 0.1},
        // A command with blanks and parentheses: the fields start after the last ')'.
        {"77 (a (b) c) R 5 5 5 0 -1 0 0 0 0 0 1 2 3 4 20 0", true, 77, 5, 0.03, 0.07},
        {"77 (cut) R 5 5 5 0 -1 0 0 0 0 0 1 2", false, 0, 0, 0, 0},
        {"no pid here", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const StatCase& c : cases) {
        const std::optional<ProcessTimes> times = parse_stat(c.text, 100);
        ASSERT_EQ(times.has_value(), c.valid) << c.text;
        if (!c.valid)
            continue;
        EXPECT_EQ(times->pid, c.pid) << c.text;
        EXPECT_EQ(times->parent, c.parent) << c.text;
        EXPECT_DOUBLE_EQ(times->own_seconds, c.own_seconds) << c.text;
        EXPECT_DOUBLE_EQ(times->children_seconds, c.children_seconds) << c.text;
    }
}

// Uses CPU until this process's own CPU clock has advanced by seconds.
void spin_for_cpu(double seconds) {
    timespec start{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    volatile unsigned long sink = 0;
    while (true) {
        for (int i = 0; i < 100000; ++i)
            sink = sink + static_cast<unsigned long>(i);
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        if (static_cast<double>(now.tv_sec - start.tv_sec) +
                static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 >=
            seconds)
            return;
    }
}

// A process tree of the test's own: root forks a child that uses 50 ms of
// CPU and ends (waited for by root), and another that uses 50 ms and stays;
// root then writes one byte to the pipe and waits to be killed. The tree is a
// process group of its own, killed whole at the end.
struct Tree {
    pid_t root = -1;
    int ready = -1;

    Tree() {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe");
        root = fork();
        if (root < 0)
            throw std::runtime_error("fork");
        if (root == 0) {
            setpgid(0, 0);
            close(fds[0]);
            const pid_t ended = fork();
            if (ended == 0) {
                spin_for_cpu(0.05);
                _exit(0);
            }
            waitpid(ended, nullptr, 0);
            int staying_ready[2];
            if (pipe(staying_ready) != 0)
                _exit(1);
            if (fork() == 0) {
                spin_for_cpu(0.05);
                (void)write(staying_ready[1], "x", 1);
                pause();
                _exit(0);
            }
            char byte = 0;
            (void)read(staying_ready[0], &byte, 1);
            (void)write(fds[1], "x", 1);
            pause();
            _exit(0);
        }
        setpgid(root, root);
        close(fds[1]);
        ready = fds[0];
    }
    ~Tree() {
        if (root > 0) {
            kill(-root, SIGKILL);
            waitpid(root, nullptr, 0);
        }
        close(ready);
    }
    void wait_ready() const {
        char byte = 0;
        ASSERT_EQ(read(ready, &byte, 1), 1) << "the test's process tree did not get ready";
    }
};

TEST(TreeCpu, CountsLiveDescendantsAndEndedChildren) {
    Tree tree;
    tree.wait_ready();
    EXPECT_EQ(tree_size(tree.root), 2U) << "root and the child that stays";
    const double seconds = tree_cpu_seconds(tree.root);
    // 50 ms each; the ended child's time is in whole clock ticks (10 ms here).
    EXPECT_GE(seconds, 0.09) << "the tree's CPU time";
}

TEST(TreeCpu, NoTreeForAMissingProcess) {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(tree_size(child), 0U);
    EXPECT_THROW(tree_cpu_seconds(child), std::runtime_error);
}

}  // namespace
}  // namespace process_tree
