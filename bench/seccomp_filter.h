#pragma once
// The launcher's seccomp filter: the device request codes of the bench's
// devices (devices.h) go to the bench's supervisor, every other system call
// runs natively.

#include <linux/audit.h>
#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace bench {

// The processor whose system calls the filter takes over; calls of any
// other kind (a 32-bit program's) run natively.
#if defined(__x86_64__)
inline constexpr uint32_t kFilteredArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kFilteredArch = AUDIT_ARCH_AARCH64;
#else
#error "the bench's seccomp filter knows x86_64 and aarch64 only"
#endif

// The filter's program, built from the device table.
std::vector<struct sock_filter> device_filter_program();

// Installs the filter on the calling thread (no_new_privs first) and returns
// the listener descriptor, or -errno of the call that failed; *failed_call
// names that call.
int install_device_filter(const char** failed_call);

}  // namespace bench
