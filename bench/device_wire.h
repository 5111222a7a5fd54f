#pragma once
// The preload fallback's requests to the bench's supervisor: one fixed-size
// message each way over a SOCK_SEQPACKET connection to the run's device
// socket, one connection per request (so forked children never share one).
// Every field is little-endian on the wire, whatever the processor of the
// program (an emulated big-endian one included).

#include <endian.h>

#include <cstdint>

namespace bench {

// The device socket, in the state folder.
inline constexpr const char* kDeviceSocketFile = "devices.sock";

struct DeviceRequest {
    uint32_t code = 0;
    uint32_t node = 0;   // the device's row in kDevices (devices.h)
    uint32_t value = 0;  // the argument, for a request that copies one in
};

struct DeviceReply {
    int32_t result = 0;  // 0 or -1
    int32_t error = 0;   // errno when result is -1
    uint32_t value = 0;  // the argument, for a request that copies one out
};

// A 32-bit field between this processor's order and the wire's (the same
// swap both ways; nothing to do on a little-endian processor).
inline uint32_t wire_order(uint32_t value) {
    return htole32(value);
}
inline int32_t wire_order(int32_t value) {
    return static_cast<int32_t>(htole32(static_cast<uint32_t>(value)));
}

// The message with every field between this processor's order and the wire's.
inline DeviceRequest wire_order(DeviceRequest request) {
    return {wire_order(request.code), wire_order(request.node), wire_order(request.value)};
}
inline DeviceReply wire_order(DeviceReply reply) {
    return {wire_order(reply.result), wire_order(reply.error), wire_order(reply.value)};
}

}  // namespace bench
