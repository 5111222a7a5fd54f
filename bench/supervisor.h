#pragma once
// The supervisor: answers the program's requests on the bench's devices
// (devices.h) as the appliance's drivers would, from the seccomp listener the
// launcher hands over or the preload library's connections. Every other
// request runs natively.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "scenario.h"

namespace bench {

// A device node of the run, known by its device and inode numbers.
struct DeviceNode {
    dev_t device = 0;
    ino_t inode = 0;
};

struct SupervisorConfig {
    std::vector<DeviceNode> nodes;  // the run's node of each row of kDevices, in its order
    Scenario scenario;              // what the answers follow
};

// One request answered (or still waiting when result is empty).
struct IoctlRecord {
    uint32_t code = 0;
    std::string node;
    std::optional<int> result;  // 0, or -1 with error set
    std::string error;          // errno name when result is -1
};

// What the supervisor saw, and the devices' state; shared with the bench's
// main thread.
struct DeviceLog {
    std::mutex lock;
    std::string emulation = "none";  // "seccomp" or "preload" once the launcher said which
    std::string unavailable_reason;  // why seccomp could not be used
    bool launcher_reported = false;  // the launcher has sent its message
    uint32_t led_mask = 0;
    std::vector<uint32_t> masks_written;
    std::vector<IoctlRecord> ioctls;
};

// Receives the launcher's message on socket_fd, then answers requests (from
// the seccomp listener, or in the preload fallback from connections to the
// listening device_socket) until stop_fd becomes readable. The supervisor
// thread.
void run_supervisor(int socket_fd, int device_socket, int stop_fd, const SupervisorConfig& config,
                    DeviceLog& log);

// A listening socket at path for the preload fallback's requests; throws
// std::runtime_error naming the failed call.
os::UniqueFd listen_for_devices(const std::string& path);

// The DeviceNode for the file at path (stat); throws std::runtime_error.
DeviceNode device_node_of(const std::string& path);

// The devices' state at the start of a run, as the scenario says.
void start_device_state(DeviceLog& log, const Scenario& scenario);

}  // namespace bench
