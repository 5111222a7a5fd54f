#pragma once
// The appliance's devices as the bench serves them, once: each node the
// program opens and the request codes it takes, with the answer the
// supervisor gives each. The supervisor, the preload library, the launcher's
// seccomp filter and the sandbox's nodes and binds all read this table, so a
// new device is a row here and its answer's code in supervisor.cpp.
//
// Request codes use the BSD ioctl encoding: the top three bits give the copy
// direction (0x40000000 out to the program, 0x80000000 in from it, 0x20000000
// none) and bits 16-28 the argument's size.

#include <cstddef>
#include <cstdint>

namespace bench {

// What the supervisor does with a request (each has its code in
// supervisor.cpp, `answer`).
enum class DeviceAnswer {
    give_led_mask,    // the current mask out to the program
    take_led_mask,    // the mask in from the program, recorded
    wait_for_button,  // returns when the scenario's button is pressed
};

struct DeviceRequestKind {
    uint32_t code = 0;  // 0: an unused slot
    DeviceAnswer answer = DeviceAnswer::give_led_mask;
};

inline constexpr size_t kMostRequestsPerDevice = 4;

struct BenchDevice {
    const char* node;  // as the program opens it; the run folder has it at the same path
    DeviceRequestKind requests[kMostRequestsPerDevice];
};

// A device's index on the device socket (device_wire.h) is its row's position.
inline constexpr BenchDevice kDevices[] = {
    {"/dev/wtchdg",
     {{0x40045704, DeviceAnswer::give_led_mask}, {0x80045705, DeviceAnswer::take_led_mask}}},
    {"/dev/fpga", {{0x20004604, DeviceAnswer::wait_for_button}}},
};
inline constexpr size_t kDeviceCount = sizeof kDevices / sizeof kDevices[0];

// How a request's argument is copied, from the code's top three bits.
enum class DeviceCopy { none, out, in, unknown };

constexpr DeviceCopy copy_of(uint32_t code) {
    switch (code & 0xE0000000u) {
        case 0x20000000u:
            return DeviceCopy::none;
        case 0x40000000u:
            return DeviceCopy::out;
        case 0x80000000u:
            return DeviceCopy::in;
        default:
            return DeviceCopy::unknown;
    }
}

constexpr uint32_t argument_size_of(uint32_t code) {
    return (code >> 16) & 0x1FFFu;
}

// The request of code on device, or nullptr when the device takes no such code.
constexpr const DeviceRequestKind* find_request(const BenchDevice& device, uint32_t code) {
    for (const DeviceRequestKind& request : device.requests) {
        if (request.code != 0 && request.code == code)
            return &request;
    }
    return nullptr;
}

// Whether any device takes code (the requests the bench takes over).
constexpr bool is_device_code(uint32_t code) {
    for (const BenchDevice& device : kDevices) {
        if (find_request(device, code))
            return true;
    }
    return false;
}

// Every request of every device, counted once per device that takes it.
constexpr size_t device_request_count() {
    size_t count = 0;
    for (const BenchDevice& device : kDevices) {
        for (const DeviceRequestKind& request : device.requests)
            count += request.code != 0 ? 1 : 0;
    }
    return count;
}

// What the code serving the table relies on: nodes directly in /dev (the run
// folder makes that one folder), a code once per device, and an argument of
// 32 bits exactly when one is copied (the device socket carries one value).
constexpr bool is_sound(const BenchDevice& device) {
    const char* node = device.node;
    for (const char* prefix = "/dev/"; *prefix; ++prefix, ++node) {
        if (*node != *prefix)
            return false;
    }
    if (*node == '\0')
        return false;
    for (; *node; ++node) {
        if (*node == '/')
            return false;
    }
    for (size_t i = 0; i < kMostRequestsPerDevice; ++i) {
        uint32_t code = device.requests[i].code;
        if (code == 0)
            continue;
        DeviceCopy copy = copy_of(code);
        uint32_t size = argument_size_of(code);
        if (copy == DeviceCopy::unknown || size != (copy == DeviceCopy::none ? 0 : 4))
            return false;
        for (size_t j = i + 1; j < kMostRequestsPerDevice; ++j) {
            if (device.requests[j].code == code)
                return false;
        }
    }
    return true;
}

constexpr bool devices_are_sound() {
    for (const BenchDevice& device : kDevices) {
        if (!is_sound(device))
            return false;
    }
    return true;
}
static_assert(devices_are_sound(), "a device row breaks a rule above is_sound");

}  // namespace bench
