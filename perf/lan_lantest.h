#pragma once
// The appliance's own LAN echo test, run in the benchmark's process: lantest()
// on a thread that entered the appliance's namespace, with the link set up as
// the program leaves it after discovery (the host's and its own address known).

#include <string>

#include "lan_placement.h"

namespace lan {

// What one run of lantest came to.
struct LantestRun {
    std::string error;  // empty when it ran (whatever it returned)
    int result = -1;    // lantest's return: 0 when every size passed
    double seconds = 0;
    double cpu_seconds = 0;  // CPU time of the thread that ran it
};

// Runs lantest once in namespace ns, as the unit at own_address talking to the
// host at host_address, on a thread placed on cpu (lan_placement.h). Its
// console output (a number per size) goes to /dev/null meanwhile; nothing
// else may write to standard output then.
LantestRun run_lantest(const std::string& ns, const std::string& host_address,
                       const std::string& own_address, int cpu = kAnyCpu);

// One status message from namespace ns to the host, through the appliance's
// link with the same addresses as run_lantest, untimed. Returns "" when the
// host answered, else what failed.
std::string warm_up_link(const std::string& ns, const std::string& host_address,
                         const std::string& own_address);

}  // namespace lan
