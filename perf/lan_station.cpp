/*
 * Spawns the station program, polls until its UDP port is bound, and later ends and reaps it. The
 * pid in StationProcess carries the state between these steps: above zero means a child still to
 * be waited for, -1 means none, and the destructor relies on that.
 */
#include "lan_station.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "hostlink/pktsend.h"
#include "netns/spawn.h"
#include "system/unique_fd.h"
#include "udp_ports.h"

namespace lan {
namespace {

constexpr auto kBindWait = std::chrono::seconds(30);
constexpr auto kBindCheck = std::chrono::milliseconds(5);

// Exit code 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
int exit_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

StationProcess::~StationProcess() {
    stop_station(*this);
}

std::string start_station(StationProcess& station, const std::string& program,
                          const std::string& ns, const std::string& folder) {
    station.log_path = folder + "/diaghost.log";
    UniqueFd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd log(open(station.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!null_out.valid() || !log.valid())
        return std::string("open: ") + std::strerror(errno);
    netns::SpawnRequest request;
    request.argv = {program,    "--db", folder + "/station.db", "--answer", "yes", "--no-records",
                    "--colour", "never"};
    request.netns = ns;
    request.fds = {{null_out.get(), STDOUT_FILENO}, {log.get(), STDERR_FILENO}};
    try {
        station.pid = netns::spawn(request);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    auto deadline = std::chrono::steady_clock::now() + kBindWait;
    while (!bench::udp_port_bound(station.pid, DIAG_PORT)) {
        int status = 0;
        if (waitpid(station.pid, &status, WNOHANG) == station.pid) {
            // waitpid has already reaped the child, so its number may be reused; clearing it keeps
            // stop_station from signalling another process.
            station.pid = -1;
            return "diaghost ended with status " + std::to_string(exit_status(status)) +
                   " before binding its port: " + station_log(station);
        }
        // On this timeout pid stays set, so stop_station or the destructor still ends the child.
        if (std::chrono::steady_clock::now() > deadline)
            return "diaghost did not bind UDP port 8000 within 30 s: " + station_log(station);
        std::this_thread::sleep_for(kBindCheck);
    }
    return "";
}

int stop_station(StationProcess& station) {
    // kill would take -1 as every process it may signal, so this check must come first.
    if (station.pid <= 0)
        return -1;
    kill(station.pid, SIGTERM);
    int status = 0;
    pid_t waited;
    // A signal handler can interrupt the wait; without the retry the child would stay unreaped.
    do {
        waited = waitpid(station.pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // Makes a second call, such as the destructor's after an explicit stop, return -1 at once.
    station.pid = -1;
    return waited < 0 ? -1 : exit_status(status);
}

std::string station_log(const StationProcess& station) {
    std::ifstream log(station.log_path);
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

}  // namespace lan
