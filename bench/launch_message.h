#pragma once
// What the launcher tells the bench over their socket before it execs the
// program: the filter's listener (passed with the message), or that the
// preload fallback runs, or why neither does.

namespace bench {

inline constexpr const char* kListenerMessage = "seccomp";
inline constexpr const char* kUnavailableMessage = "unavailable: ";
// Followed by why seccomp is not used; the program runs with the preload
// library instead.
inline constexpr const char* kPreloadMessage = "preload: ";

// Where the preload library is inside the sandbox.
inline constexpr const char* kPreloadLibrary = "/bench/bin/libbench-devices.so";

// An emulated program's: the preload library built for its processor, the
// target's loader and libraries (read-only), and the folder of the emulator.
inline constexpr const char* kGuestPreloadLibrary = "/bench/bin/guest/libbench-devices.so";
inline constexpr const char* kSysrootInSandbox = "/bench/sysroot";
inline constexpr const char* kEmulatorDirInSandbox = "/bench/emulator";

}  // namespace bench
