/*
 * Builds a short BPF program that sorts system calls by architecture, call number and ioctl
 * request code, and loads it with a listener descriptor. A matching ioctl is held until the holder
 * of that descriptor answers it. no_new_privs comes first because the kernel refuses a filter from
 * an unprivileged thread without it.
 */
#include "seccomp_filter.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "device_codes.h"

namespace bench {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the bench's seccomp filter knows x86_64 and aarch64 only"
#endif

// kArgLow(1) is 16 + 8 * 1 = 24, the low half of ioctl's request code.
constexpr uint32_t kArgLow(int index) {
    // Little-endian: the low 32 bits of a 64-bit argument come first.
    return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + sizeof(uint64_t) * index);
}

}  // namespace

int install_device_filter(const char** failed_call) {
    // A jump ends with the number of instructions to skip when equal and when not. kGetLeds skips
    // 3, past two tests and the ALLOW, to USER_NOTIF; adding a code changes these distances.
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kGetLeds, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSetLeds, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kWaitButton, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]),
                                program};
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
