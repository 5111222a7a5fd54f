#pragma once
// The appliance's device request codes (BSD ioctl encoding: the top three bits
// give the copy direction, 0x40000000 out to the program, 0x80000000 in from
// it, 0x20000000 none) and the nodes they belong to.

#include <cstdint>

namespace bench {

inline constexpr uint32_t kGetLeds = 0x40045704;     // /dev/wtchdg: mask out to the program
inline constexpr uint32_t kSetLeds = 0x80045705;     // /dev/wtchdg: mask in from the program
inline constexpr uint32_t kWaitButton = 0x20004604;  // /dev/fpga: returns when pressed

inline constexpr const char* kWatchdogNode = "/dev/wtchdg";
inline constexpr const char* kFpgaNode = "/dev/fpga";
inline constexpr const char* kConsoleNode = "/dev/console";

}  // namespace bench
