#include "supervisor.h"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "common/unique_fd.h"
#include "device_codes.h"
#include "launch_message.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

struct PendingButton {
    uint64_t id = 0;
    size_t record_index = 0;
    std::optional<Clock::time_point> due;  // empty: never pressed
};

struct Listener {
    int fd = -1;
    std::vector<char> request;   // struct seccomp_notif, kernel's size
    std::vector<char> response;  // struct seccomp_notif_resp, kernel's size
};

const char* errno_name(int error) {
    switch (error) {
        case EIO:
            return "EIO";
        case ENOTTY:
            return "ENOTTY";
        case EFAULT:
            return "EFAULT";
        default:
            return "EINVAL";
    }
}

void respond(Listener& listener, uint64_t id, int error, bool run_natively) {
    std::memset(listener.response.data(), 0, listener.response.size());
    auto* response = reinterpret_cast<struct seccomp_notif_resp*>(listener.response.data());
    response->id = id;
    response->val = error ? -1 : 0;
    response->error = error ? -error : 0;
    if (run_natively) {
        response->val = 0;
        response->error = 0;
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // ENOENT: the caller was interrupted meanwhile (a signal), nothing to answer.
    ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_SEND, response);
}

bool still_valid(const Listener& listener, uint64_t id) {
    uint64_t copy = id;
    return ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &copy) == 0;
}

// Which of the run's nodes the caller's descriptor is, or nullptr.
const DeviceNode* node_of(pid_t pid, uint64_t fd, const SupervisorConfig& config) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return nullptr;
    for (const DeviceNode* node : {&config.watchdog, &config.fpga}) {
        if (info.st_dev == node->device && info.st_ino == node->inode)
            return node;
    }
    return nullptr;
}

size_t add_record(DeviceLog& log, uint32_t code, const std::string& node) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.ioctls.push_back({code, node, std::nullopt, ""});
    return log.ioctls.size() - 1;
}

void finish_record(DeviceLog& log, size_t index, int error) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.ioctls[index].result = error ? -1 : 0;
    log.ioctls[index].error = error ? errno_name(error) : "";
}

void handle(Listener& listener, const SupervisorConfig& config, DeviceLog& log,
            std::vector<PendingButton>& pending) {
    std::memset(listener.request.data(), 0, listener.request.size());
    auto* request = reinterpret_cast<struct seccomp_notif*>(listener.request.data());
    if (ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_RECV, request) != 0)
        return;  // the caller went away before we read it
    uint64_t id = request->id;
    pid_t pid = static_cast<pid_t>(request->pid);
    uint64_t fd = request->data.args[0];
    uint32_t code = static_cast<uint32_t>(request->data.args[1]);
    uint64_t argument = request->data.args[2];

    const DeviceNode* node = node_of(pid, fd, config);
    if (!still_valid(listener, id))
        return;  // the pid may now name another process
    if (!node) {
        respond(listener, id, 0, true);
        return;
    }
    size_t index = add_record(log, code, node->name);
    bool on_watchdog = node == &config.watchdog;
    bool code_fits = on_watchdog ? (code == kGetLeds || code == kSetLeds) : code == kWaitButton;
    if (!code_fits) {
        finish_record(log, index, ENOTTY);
        respond(listener, id, ENOTTY, false);
        return;
    }
    int error = 0;
    if (code == kGetLeds || code == kSetLeds) {
        uint32_t mask = 0;
        struct iovec local = {&mask, sizeof mask};
        struct iovec remote = {reinterpret_cast<void*>(argument), sizeof mask};
        if (code == kGetLeds) {
            {
                std::lock_guard<std::mutex> guard(log.lock);
                mask = log.led_mask;
            }
            if (process_vm_writev(pid, &local, 1, &remote, 1, 0) != sizeof mask)
                error = EFAULT;
        } else {
            if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof mask) {
                error = EFAULT;
            } else {
                std::lock_guard<std::mutex> guard(log.lock);
                log.led_mask = mask;
                log.masks_written.push_back(mask);
            }
        }
        finish_record(log, index, error);
        respond(listener, id, error, false);
        return;
    }
    // The reset button: answered when pressed, maybe never.
    switch (config.button) {
        case ButtonKind::fail:
            finish_record(log, index, EIO);
            respond(listener, id, EIO, false);
            break;
        case ButtonKind::never:
            pending.push_back({id, index, std::nullopt});
            break;
        case ButtonKind::after:
            pending.push_back(
                {id, index, Clock::now() + std::chrono::seconds(config.button_after_seconds)});
            break;
    }
}

// Answers the button requests now due; returns the poll timeout (ms) until
// the next one, -1 for none.
int press_due_buttons(Listener& listener, DeviceLog& log, std::vector<PendingButton>& pending) {
    int timeout = -1;
    auto now = Clock::now();
    for (size_t i = 0; i < pending.size();) {
        PendingButton& waiting = pending[i];
        if (waiting.due && *waiting.due <= now) {
            if (still_valid(listener, waiting.id)) {
                finish_record(log, waiting.record_index, 0);
                respond(listener, waiting.id, 0, false);
            }
            pending.erase(pending.begin() + static_cast<long>(i));
            continue;
        }
        if (waiting.due) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*waiting.due - now).count();
            int ms = static_cast<int>(left) + 1;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        ++i;
    }
    return timeout;
}

// Waits for the launcher's message; returns the listener, or an invalid fd.
UniqueFd receive_listener(int socket_fd, int stop_fd, DeviceLog& log) {
    struct pollfd fds[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return UniqueFd();
        }
        if (fds[1].revents)
            return UniqueFd();
        if (fds[0].revents)
            break;
    }
    char text[512] = {};
    struct iovec part = {text, sizeof text - 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
    if (n <= 0)
        return UniqueFd();
    UniqueFd listener;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            listener.reset(fd);
        }
    }
    std::string said(text, static_cast<size_t>(n));
    std::lock_guard<std::mutex> guard(log.lock);
    log.launcher_reported = true;
    if (said == kListenerMessage && listener.valid()) {
        log.emulation = "seccomp";
    } else {
        log.unavailable_reason = said;
        listener.reset();
    }
    return listener;
}

}  // namespace

DeviceNode device_node_of(const std::string& name, const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
    return {name, info.st_dev, info.st_ino};
}

void run_supervisor(int socket_fd, int stop_fd, const SupervisorConfig& config, DeviceLog& log) {
    UniqueFd listener_fd = receive_listener(socket_fd, stop_fd, log);
    if (!listener_fd.valid())
        return;
    struct seccomp_notif_sizes sizes {};
    if (syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        sizes.seccomp_notif = sizeof(struct seccomp_notif);
        sizes.seccomp_notif_resp = sizeof(struct seccomp_notif_resp);
    }
    Listener listener;
    listener.fd = listener_fd.fd;
    listener.request.resize(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
    listener.response.resize(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));

    std::vector<PendingButton> pending;
    bool listening = true;
    for (;;) {
        int timeout = press_due_buttons(listener, log, pending);
        struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {listener.fd, POLLIN, 0}};
        int count = listening ? 2 : 1;
        if (poll(fds, static_cast<nfds_t>(count), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents)
            return;
        if (listening && (fds[1].revents & POLLIN)) {
            handle(listener, config, log, pending);
        } else if (listening && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))) {
            listening = false;  // no process of the sandbox is left under the filter
        }
    }
}

}  // namespace bench
