// The launcher's filter program, run over system calls by a small evaluator
// of the instructions it uses, so that its computed jumps are checked for
// every request of the device table and for what must run natively.

#include "seccomp_filter.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "devices.h"

namespace bench {
namespace {

// Calls of another processor's kind, never taken over.
constexpr uint32_t kOtherArch = AUDIT_ARCH_PPC;

// The verdict of program for data, as the kernel would give it; empty when
// the program runs off its end, loads outside data or holds an instruction
// the evaluator does not know.
std::optional<uint32_t> run_filter(const std::vector<struct sock_filter>& program,
                                   const struct seccomp_data& data) {
    uint32_t accumulator = 0;
    for (size_t pc = 0; pc < program.size(); ++pc) {
        const struct sock_filter& op = program[pc];
        switch (op.code) {
            case BPF_LD | BPF_W | BPF_ABS:
                if (op.k + sizeof accumulator > sizeof data)
                    return std::nullopt;
                std::memcpy(&accumulator, reinterpret_cast<const char*>(&data) + op.k,
                            sizeof accumulator);
                break;
            case BPF_JMP | BPF_JEQ | BPF_K:
                pc += accumulator == op.k ? op.jt : op.jf;
                break;
            case BPF_RET | BPF_K:
                return op.k;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

struct FilterCase {
    std::string what;
    uint32_t arch;
    int nr;
    uint64_t request;  // the second argument
    uint32_t verdict;
};

std::string verdict_name(std::optional<uint32_t> verdict) {
    if (!verdict)
        return "none (the program is broken)";
    if (*verdict == SECCOMP_RET_ALLOW)
        return "allow";
    if (*verdict == SECCOMP_RET_USER_NOTIF)
        return "notify the supervisor";
    std::ostringstream other;
    other << "0x" << std::hex << *verdict;
    return other.str();
}

std::vector<FilterCase> filter_cases() {
    const uint32_t arch = kFilteredArch;
    std::vector<FilterCase> cases = {
        {"ioctl with a code of no device", arch, __NR_ioctl, 0x40045705, SECCOMP_RET_ALLOW},
        {"ioctl with code 0", arch, __NR_ioctl, 0, SECCOMP_RET_ALLOW},
        {"ioctl with a terminal's code", arch, __NR_ioctl, 0x5401, SECCOMP_RET_ALLOW},
    };
    for (const BenchDevice& device : kDevices) {
        for (const DeviceRequestKind& request : device.requests) {
            if (request.code == 0)
                continue;
            std::ostringstream code;
            code << "0x" << std::hex << request.code << " on " << device.node;
            cases.push_back(
                {"ioctl " + code.str(), arch, __NR_ioctl, request.code, SECCOMP_RET_USER_NOTIF});
            cases.push_back({"read with the argument of ioctl " + code.str(), arch, __NR_read,
                             request.code, SECCOMP_RET_ALLOW});
            cases.push_back({"ioctl " + code.str() + " from another processor's calls", kOtherArch,
                             __NR_ioctl, request.code, SECCOMP_RET_ALLOW});
        }
    }
    return cases;
}

TEST(DeviceFilter, NotifiesExactlyTheDevicesRequests) {
    const std::vector<struct sock_filter> program = device_filter_program();
    ASSERT_LE(program.size(), static_cast<size_t>(BPF_MAXINSNS));
    for (const FilterCase& c : filter_cases()) {
        struct seccomp_data data {};
        data.arch = c.arch;
        data.nr = c.nr;
        data.args[1] = c.request;
        EXPECT_EQ(verdict_name(run_filter(program, data)), verdict_name(c.verdict)) << c.what;
    }
}

}  // namespace
}  // namespace bench
