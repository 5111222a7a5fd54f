#include "seccomp_filter.h"

#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "devices.h"

namespace bench {
namespace {

// A jump's offsets are 8 bits: the last code's test must reach past them all.
static_assert(device_request_count() < 255, "too many device requests for one filter");

// kArgLow(1) is 16 + 8 * 1 = 24, the low half of ioctl's request code.
constexpr uint32_t kArgLow(int index) {
    // Little-endian: the low 32 bits of a 64-bit argument come first.
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + sizeof(uint64_t) * index);
}

struct sock_filter load(uint32_t offset) {
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

struct sock_filter give(uint32_t verdict) {
    return BPF_STMT(BPF_RET | BPF_K, verdict);
}

// Skips `skip` instructions when the loaded word is value, else goes on.
struct sock_filter skip_if_equal(uint32_t value, size_t skip) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, static_cast<uint8_t>(skip), 0);
}

}  // namespace

std::vector<struct sock_filter> device_filter_program() {
    std::vector<uint32_t> codes;
    for (const BenchDevice& device : kDevices) {
        for (const DeviceRequestKind& request : device.requests) {
            if (request.code != 0)
                codes.push_back(request.code);
        }
    }
    std::vector<struct sock_filter> program = {load(offsetof(struct seccomp_data, arch)),
                                               skip_if_equal(kFilteredArch, 1),
                                               give(SECCOMP_RET_ALLOW),
                                               load(offsetof(struct seccomp_data, nr)),
                                               skip_if_equal(__NR_ioctl, 1),
                                               give(SECCOMP_RET_ALLOW),
                                               load(kArgLow(1))};
    // Each code's test jumps past the tests after it and the allow that ends
    // them, to the notification.
    for (size_t i = 0; i < codes.size(); ++i)
        program.push_back(skip_if_equal(codes[i], codes.size() - i));
    program.push_back(give(SECCOMP_RET_ALLOW));
    program.push_back(give(SECCOMP_RET_USER_NOTIF));
    return program;
}

int install_device_filter(const char** failed_call) {
    std::vector<struct sock_filter> program = device_filter_program();
    struct sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *failed_call = "prctl(PR_SET_NO_NEW_PRIVS)";
        return -errno;
    }
    long fd =
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (fd < 0) {
        *failed_call = "seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER)";
        return -errno;
    }
    return static_cast<int>(fd);
}

}  // namespace bench
