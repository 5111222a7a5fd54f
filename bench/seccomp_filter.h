#pragma once
// The launcher's seccomp filter: the appliance's three device request codes go
// to the bench's supervisor, every other system call runs natively.

namespace bench {

// Installs the filter on the calling thread (no_new_privs first) and returns
// the listener descriptor, or -errno of the call that failed; *failed_call
// names that call.
int install_device_filter(const char** failed_call);

}  // namespace bench
