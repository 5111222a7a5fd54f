// libbench-devices.so: the fallback for machines without seccomp user
// notification. Preloaded into the program, it takes the device requests on
// the run's nodes (devices.h) to the bench's supervisor over the run's device
// socket; every other ioctl goes to the C library. System
// calls made without the C library are not seen. Built for another processor
// (BENCH_DEVICES_GUEST), it serves a program the bench runs under qemu-user.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_wire.h"
#include "devices.h"
#include "state_files.h"

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

bool same_file(const struct stat& a, const char* path) {
    struct stat b {};
    return ::stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The row in kDevices of the node fd is open on, or -1 for none of them.
int device_of(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0)
        return -1;
    for (size_t i = 0; i < bench::kDeviceCount; ++i) {
        if (same_file(info, bench::kDevices[i].node))
            return static_cast<int>(i);
    }
    return -1;
}

int fail(int error) {
    errno = error;
    return -1;
}

int ask_bench(uint32_t code, int device, void* argument) {
    const bench::DeviceCopy copy = bench::copy_of(code);
    bench::DeviceRequest request;
    request.code = code;
    request.node = static_cast<uint32_t>(device);
    if (copy == bench::DeviceCopy::in)
        std::memcpy(&request.value, argument, sizeof request.value);
    const bench::DeviceRequest wire_request = bench::wire_order(request);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(ENOSYS);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", bench::kStateDirInSandbox,
                  bench::kDeviceSocketFile);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, &wire_request, sizeof wire_request, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof wire_request)) {
        close(fd);
        return fail(ENOSYS);  // no bench to answer, as when its supervisor is gone
    }
    bench::DeviceReply reply;
    // A signal ends the wait with EINTR; with SA_RESTART the wait goes on.
    ssize_t n = recv(fd, &reply, sizeof reply, 0);
    int error = errno;
    close(fd);
    if (n < 0)
        return fail(error);
    if (n != static_cast<ssize_t>(sizeof reply))
        return fail(ENOSYS);
    reply = bench::wire_order(reply);
    if (reply.result != 0)
        return fail(reply.error);
    if (copy == bench::DeviceCopy::out)
        std::memcpy(argument, &reply.value, sizeof reply.value);
    return 0;
}

#ifdef BENCH_DEVICES_GUEST
// The emulated program's own environment named this library; the machine's
// programs it starts (the shell, the tools) are of another processor and must
// not be told to load it.
__attribute__((constructor)) void forget_preload() {
    unsetenv("LD_PRELOAD");
}
#endif

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    uint32_t code = static_cast<uint32_t>(request);
    if (bench::is_device_code(code)) {
        int device = device_of(fd);
        if (device >= 0)
            return ask_bench(code, device, argument);
    }
    static IoctlFunction real = reinterpret_cast<IoctlFunction>(dlsym(RTLD_NEXT, "ioctl"));
    if (!real)
        return fail(ENOSYS);
    return real(fd, request, argument);
}
