/*
 * Does the work on a short-lived thread and joins it before returning, so the lambda can fill
 * error by reference without a lock; a failed step returns early and work is never called.
 */
#include "lan_netns.h"

#include <cstring>
#include <thread>

#include "netns/testbed.h"

namespace lan {

std::string run_in_netns(const std::string& ns, const std::function<void()>& work, int cpu) {
    std::string error;
    std::thread runner([&] {
        if (int failed = netns::enter_netns(ns); failed != 0) {
            error = "setns " + ns + ": " + std::strerror(failed);
            return;
        }
        if (cpu != kAnyCpu) {
            error = place_this_thread(cpu);
            if (!error.empty())
                return;
        }
        work();
    });
    runner.join();
    return error;
}

}  // namespace lan
