#pragma once
// What the launcher tells the bench over their socket before it execs the
// program: the filter's listener (passed with the message), or why there is
// none.

namespace bench {

inline constexpr const char* kListenerMessage = "seccomp";
inline constexpr const char* kUnavailableMessage = "unavailable: ";

}  // namespace bench
