#pragma once
// The preload fallback's requests to the bench's supervisor: one fixed-size
// message each way over a SOCK_SEQPACKET connection to the run's device
// socket, one connection per request (so forked children never share one).

#include <cstdint>

namespace bench {

// The device socket, in the state folder.
inline constexpr const char* kDeviceSocketFile = "devices.sock";

inline constexpr uint32_t kWatchdogIndex = 0;
inline constexpr uint32_t kFpgaIndex = 1;

struct DeviceRequest {
    uint32_t code = 0;
    uint32_t node = 0;   // kWatchdogIndex or kFpgaIndex
    uint32_t value = 0;  // the mask, for the set request
};

struct DeviceReply {
    int32_t result = 0;  // 0 or -1
    int32_t error = 0;   // errno when result is -1
    uint32_t value = 0;  // the mask, for the get request
};

}  // namespace bench
