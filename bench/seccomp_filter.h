#pragma once
// The launcher's seccomp filter: the device request codes of the bench's
// devices (devices.h) go to the bench's supervisor, every other system call
// runs natively.

#include <linux/filter.h>

#include <vector>

namespace bench {

// The filter's program, built from the device table.
std::vector<struct sock_filter> device_filter_program();

// Installs the filter on the calling thread (no_new_privs first) and returns
// the listener descriptor, or -errno of the call that failed; *failed_call
// names that call.
int install_device_filter(const char** failed_call);

}  // namespace bench
