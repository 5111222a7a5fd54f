/*
 * Answers device requests as the simulated drivers would and records them in a DeviceLog whose
 * fields are touched under its lock. run_supervisor first waits for the launcher's message, which
 * settles the mode: seccomp notifications or messages on a preload socket. Its poll loop then
 * hands each request to handle_notification or handle_connection; both go through decide, so the
 * two modes share one set of answers and differ in how arguments and replies travel. A request
 * that must wait is parked in pending, and answer_due_requests, run before each poll, completes
 * it. start_device_state has to set the LED mask before requests are served.
 */
#include "supervisor.h"

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "device_wire.h"
#include "devices.h"
#include "launch_message.h"
#include "posix/unique_fd.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// A request waiting for its answer (a button for its press): a seccomp
// notification (id) or a preload connection (fd).
struct PendingRequest {
    // Used when connection is -1; a preload request leaves it 0.
    uint64_t id = 0;
    // Zero or above selects the preload path in answer_due_requests. The descriptor is borrowed:
    // its owner sits in Supervisor::connections, and drop_connection removes both together.
    int connection = -1;
    size_t record_index = 0;
    std::optional<Clock::time_point> due;  // empty: never pressed
};

// Both buffers are reused for every notification, so whatever must outlast one, such as the id of
// a waiting request, is copied out.
struct Listener {
    int fd = -1;
    std::vector<char> request;   // struct seccomp_notif, kernel's size
    std::vector<char> response;  // struct seccomp_notif_resp, kernel's size
};

// State of one run_supervisor call, used by its thread alone except for log. config and log are
// references and must outlive it; listener.fd is borrowed from the UniqueFd in run_supervisor.
struct Supervisor {
    const SupervisorConfig& config;
    DeviceLog& log;
    Listener listener;                        // seccomp mode
    int device_socket = -1;                   // preload mode: the listening socket
    std::map<int, os::UniqueFd> connections;  // preload mode: requests being served
    std::vector<PendingRequest> pending;
};

// Names only the errors the decisions here produce; any other number comes out as EINVAL.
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

// Logs the request before it is decided, with no result yet. The index is returned rather than a
// reference because later push_backs may move the records. A request given up while it waits keeps
// its empty result.
size_t add_record(DeviceLog& log, uint32_t code, const std::string& node) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.ioctls.push_back({code, node, std::nullopt, ""});
    return log.ioctls.size() - 1;
}

// Fills in the record add_record made, in the form the caller sees: error 0 gives result 0 and no
// name, EIO gives -1 and "EIO". Takes the lock itself, so it must not be called with the lock
// held.
void finish_record(DeviceLog& log, size_t index, int error) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.ioctls[index].result = error ? -1 : 0;
    log.ioctls[index].error = error ? errno_name(error) : "";
}

// What the driver does with a request: answer now with error (0 for
// success) and, for a request that copies its argument out, value; or wait
// until due (never when empty), then answer 0 with nothing copied.
struct Decision {
    bool wait = false;
    std::optional<Clock::time_point> due;
    int error = 0;
    uint32_t value = 0;
};

// value matters only for a request that copies its argument out.
Decision answer_now(int error, uint32_t value = 0) {
    return {false, std::nullopt, error, value};
}

uint32_t current_mask(DeviceLog& log) {
    std::lock_guard<std::mutex> guard(log.lock);
    return log.led_mask;
}

// Keeps the latest mask for the next read and appends it to the history, repeats included, in one
// locked step so that a reader sees both or neither.
void record_mask(DeviceLog& log, uint32_t mask) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.led_mask = mask;
    log.masks_written.push_back(mask);
}

// Turns the scenario's button into a decision without blocking, so other requests are served
// meanwhile. With button_after_seconds 3 the request is due three seconds from now; with 0 it is
// still parked, and the next pass of the loop answers it.
Decision press_button(const Scenario& scenario) {
    switch (scenario.button) {
        case ButtonKind::fail:
            return answer_now(EIO);
        case ButtonKind::never:
            return {true, std::nullopt, 0, 0};
        case ButtonKind::after:
            return {true, Clock::now() + std::chrono::seconds(scenario.button_after_seconds), 0, 0};
    }
    // Reached only if the enum holds a value outside its named cases; the same goes for the last
    // return of answer.
    return answer_now(EINVAL);
}

// The answers of the device table's requests; value is what the program
// handed in, for a request that copies its argument in.
Decision answer(Supervisor& s, DeviceAnswer kind, uint32_t value) {
    switch (kind) {
        case DeviceAnswer::give_led_mask:
            return answer_now(0, current_mask(s.log));
        case DeviceAnswer::take_led_mask:
            record_mask(s.log, value);
            return answer_now(0);
        case DeviceAnswer::wait_for_button:
            return press_button(s.config.scenario);
    }
    return answer_now(EINVAL);
}

// The answer to code on the table's device: ENOTTY when the device takes no
// such code, EFAULT when the argument to copy in cannot be read
// (take_argument(value) returns false).
template <typename TakeArgument>
Decision decide(Supervisor& s, size_t device, uint32_t code, TakeArgument take_argument) {
    // The code is looked up before the argument is touched, so an unknown code gives ENOTTY even
    // when its pointer is bad.
    const DeviceRequestKind* request = find_request(kDevices[device], code);
    if (!request)
        return answer_now(ENOTTY);
    uint32_t value = 0;
    // take_argument runs only for requests that copy in; for the others value stays 0. A failed
    // copy returns before answer, so a bad pointer never changes the LED mask.
    if (copy_of(code) == DeviceCopy::in && !take_argument(value))
        return answer_now(EFAULT);
    return answer(s, request->answer, value);
}

// --- seccomp user notification ---

void respond(Listener& listener, uint64_t id, int error, bool run_natively) {
    // The buffer may be larger than the struct known here and still holds the previous answer, so
    // all of it is cleared.
    std::memset(listener.response.data(), 0, listener.response.size());
    auto* response = reinterpret_cast<struct seccomp_notif_resp*>(listener.response.data());
    response->id = id;
    response->val = error ? -1 : 0;
    // The kernel wants the error negated: EIO is sent as -EIO, and the caller's ioctl then returns
    // -1 with errno EIO.
    response->error = error ? -error : 0;
    // The kernel refuses the continue flag unless val and error are both zero.
    if (run_natively) {
        response->val = 0;
        response->error = 0;
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    // ENOENT: the caller was interrupted meanwhile (a signal), nothing to answer.
    ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_SEND, response);
}

// True while the notified call is still blocked waiting for its answer, which also means that its
// pid still names the caller.
bool still_valid(const Listener& listener, uint64_t id) {
    uint64_t copy = id;
    return ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_ID_VALID, &copy) == 0;
}

// The row in kDevices of the run's node the caller's descriptor is, or none.
std::optional<size_t> device_of(pid_t pid, uint64_t fd, const SupervisorConfig& config) {
    // stat follows the /proc link to the open file itself, so the match is by device and inode,
    // whatever path the program opened. A descriptor that is closed or is no node of the run gives
    // none.
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // The index found here is used to pick a row of kDevices, so config.nodes must list its nodes
    // in the table's order.
    for (size_t i = 0; i < config.nodes.size(); ++i) {
        if (info.st_dev == config.nodes[i].device && info.st_ino == config.nodes[i].inode)
            return i;
    }
    return std::nullopt;
}

void handle_notification(Supervisor& s) {
    Listener& listener = s.listener;
    // The kernel rejects a receive buffer that is not zeroed, and this one still holds the last
    // request.
    std::memset(listener.request.data(), 0, listener.request.size());
    auto* request = reinterpret_cast<struct seccomp_notif*>(listener.request.data());
    if (ioctl(listener.fd, SECCOMP_IOCTL_NOTIF_RECV, request) != 0)
        return;  // the caller went away before we read it
    uint64_t id = request->id;
    pid_t pid = static_cast<pid_t>(request->pid);
    uint32_t code = static_cast<uint32_t>(request->data.args[1]);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): an address in the caller, for process_vm_readv
    void* argument = reinterpret_cast<void*>(request->data.args[2]);

    std::optional<size_t> device = device_of(pid, request->data.args[0], s.config);
    // Must come after device_of: an id still valid now shows that the pid belonged to the caller
    // while its /proc entry was read. Asked earlier, it would prove nothing about that lookup.
    if (!still_valid(listener, id))
        return;  // the pid may now name another process
    if (!device) {
        // The filter sees only the code, so the same code on some other file arrives here too; the
        // kernel then runs that call itself and nothing is logged.
        respond(listener, id, 0, true);
        return;
    }
    size_t index = add_record(s.log, code, kDevices[*device].node);
    Decision decision = decide(s, *device, code, [&](uint32_t& value) {
        struct iovec local = {&value, sizeof value};
        struct iovec remote = {argument, sizeof value};
        return process_vm_readv(pid, &local, 1, &remote, 1, 0) == sizeof value;
    });
    // The caller stays blocked in its ioctl until answer_due_requests responds to the id. With no
    // due time it stays so until it is interrupted or the run ends.
    if (decision.wait) {
        s.pending.push_back({id, -1, index, decision.due});
        return;
    }
    int error = decision.error;
    // The value has to be in the caller's memory before respond wakes it. A short or failed write
    // turns the success into EFAULT, in both the record and the answer.
    if (!error && copy_of(code) == DeviceCopy::out) {
        struct iovec local = {&decision.value, sizeof decision.value};
        struct iovec remote = {argument, sizeof decision.value};
        if (process_vm_writev(pid, &local, 1, &remote, 1, 0) != sizeof decision.value)
            error = EFAULT;
    }
    finish_record(s.log, index, error);
    respond(listener, id, error, false);
}

// --- preload fallback ---

void send_reply(int connection, int error, uint32_t value) {
    // Sent in wire order, the error as a positive number, unlike the negated one of a seccomp
    // response. MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE here.
    DeviceReply reply;
    reply.result = error ? -1 : 0;
    reply.error = error;
    reply.value = value;
    reply = wire_order(reply);
    send(connection, &reply, sizeof reply, MSG_NOSIGNAL);
}

// Forgets the connection's waiting requests before its owner goes, so that no pending entry is
// left with a descriptor number that a later accept may reuse.
void drop_connection(Supervisor& s, int connection) {
    s.pending.erase(
        std::remove_if(s.pending.begin(), s.pending.end(),
                       [&](const PendingRequest& p) { return p.connection == connection; }),
        s.pending.end());
    s.connections.erase(connection);
}

void handle_connection(Supervisor& s, int connection) {
    DeviceRequest request;
    ssize_t n = recv(connection, &request, sizeof request, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;  // nothing to read yet
    request = wire_order(request);
    // The size is tested first, so node is judged only in a complete request. The bound on node
    // protects the kDevices lookups below. A hang-up reads as 0 bytes and ends here too, which
    // also cancels a button wait.
    if (n != static_cast<ssize_t>(sizeof request) || request.node >= kDeviceCount) {
        drop_connection(s, connection);  // hung up: an interrupted request
        return;
    }
    size_t index = add_record(s.log, request.code, kDevices[request.node].node);
    // The library copied the argument in before it asked.
    Decision decision = decide(s, request.node, request.code, [&](uint32_t& value) {
        value = request.value;
        return true;
    });
    // The connection stays open and polled while it waits, so a hang-up before the press is
    // noticed.
    if (decision.wait) {
        s.pending.push_back({0, connection, index, decision.due});
        return;
    }
    finish_record(s.log, index, decision.error);
    send_reply(connection, decision.error, decision.error ? 0 : decision.value);
    // Each connection carries one request: once answered, it is dropped.
    drop_connection(s, connection);
}

// --- both ---

// Answers the waiting requests now due; returns the poll timeout (ms) until
// the next one, -1 for none.
int answer_due_requests(Supervisor& s) {
    int timeout = -1;
    auto now = Clock::now();
    std::vector<int> answered;
    for (size_t i = 0; i < s.pending.size();) {
        PendingRequest& waiting = s.pending[i];
        if (waiting.due && *waiting.due <= now) {
            if (waiting.connection >= 0) {
                finish_record(s.log, waiting.record_index, 0);
                send_reply(waiting.connection, 0, 0);
                answered.push_back(waiting.connection);
            } else if (still_valid(s.listener, waiting.id)) {
                finish_record(s.log, waiting.record_index, 0);
                respond(s.listener, waiting.id, 0, false);
            }
            // The next entry slides into position i, so i is not advanced: with A due and B behind
            // it, erasing index 0 puts B there for the next turn.
            s.pending.erase(s.pending.begin() + static_cast<long>(i));
            continue;
        }
        if (waiting.due) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*waiting.due - now).count();
            // The cast drops the fraction, so one millisecond is added: 250.4 ms left gives 251.
            // Rounded down, poll would wake before the due time and spin with a timeout of 0.
            int ms = static_cast<int>(left) + 1;
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        ++i;
    }
    // Left until the loop is over because drop_connection erases from pending too, which would
    // shift the entries under the index.
    for (int connection : answered)
        drop_connection(s, connection);
    return timeout;
}

// Waits for the launcher's message; returns the seccomp listener, or an
// invalid fd (then log says whether the preload fallback runs).
os::UniqueFd receive_listener(int socket_fd, int stop_fd, DeviceLog& log) {
    struct pollfd fds[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return os::UniqueFd();
        }
        // A message sent before the stop is still taken: a program that ends
        // at once may have its sandbox gone before this thread first ran.
        if (fds[0].revents)
            break;
        if (fds[1].revents)
            return os::UniqueFd();
    }
    // One byte is kept back so the text stays terminated; the control buffer has room for a single
    // descriptor.
    char text[512] = {};
    struct iovec part = {text, sizeof text - 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket_fd, &message, MSG_CMSG_CLOEXEC);
    // A launcher that closes its end without a message lands here, and launcher_reported stays
    // false, as it does after a stop.
    if (n <= 0)
        return os::UniqueFd();
    os::UniqueFd listener;
    for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
            // Owned at once, so that no return below leaks it.
            listener.reset(fd);
        }
    }
    std::string said(text, static_cast<size_t>(n));
    std::lock_guard<std::mutex> guard(log.lock);
    log.launcher_reported = true;
    // Both are required: the text announcing a listener and the descriptor itself.
    if (said == kListenerMessage && listener.valid()) {
        log.emulation = "seccomp";
        return listener;
    }
    // Drops a descriptor that came with any other message, so that a valid return value means
    // seccomp mode.
    listener.reset();
    std::string preload = kPreloadMessage;
    // The rest of the message after the known prefix is the reason the filter could not be used.
    if (said.rfind(preload, 0) == 0) {
        log.emulation = "preload";
        log.unavailable_reason = said.substr(preload.size());
    } else {
        log.unavailable_reason = said.substr(std::string(kUnavailableMessage).size());
    }
    return listener;
}

}  // namespace

// Creates the socket the preload library connects to; throws when a step other than chmod fails.
// SOCK_SEQPACKET keeps message boundaries, which lets handle_connection take a whole request from
// one recv.
os::UniqueFd listen_for_devices(const std::string& path) {
    os::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw std::runtime_error(std::string("socket(AF_UNIX): ") + std::strerror(errno));
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Room must remain for the terminating zero: with Linux's 108-byte sun_path, a path of 107
    // characters fits and one of 108 is refused.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("device socket path too long: " + path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    chmod(path.c_str(), 0666);  // the program may run as another user
    if (listen(fd.fd, 16) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    return fd;
}

// Identifies a node by device and inode, the pair device_of compares. Throws when the path cannot
// be examined.
DeviceNode device_node_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
    return {info.st_dev, info.st_ino};
}

// Sets the mask a program reads before it has written one; masks_written is left alone, since it
// holds only the program's own writes.
void start_device_state(DeviceLog& log, const Scenario& scenario) {
    std::lock_guard<std::mutex> guard(log.lock);
    log.led_mask = scenario.led_mask;
}

// Blocks until stop_fd has an event, poll fails, or there turns out to be nothing to serve, so it
// needs a thread of its own. The caller keeps ownership of the descriptors it passes in.
void run_supervisor(int socket_fd, int device_socket, int stop_fd, const SupervisorConfig& config,
                    DeviceLog& log) {
    os::UniqueFd listener_fd = receive_listener(socket_fd, stop_fd, log);
    Supervisor s{config, log, {}, -1, {}, {}};
    {
        // The lock is released before the loop, where the record and mask helpers take it again.
        std::lock_guard<std::mutex> guard(log.lock);
        if (log.emulation == "preload")
            s.device_socket = device_socket;
    }
    if (!listener_fd.valid() && s.device_socket < 0)
        return;
    if (listener_fd.valid()) {
        struct seccomp_notif_sizes sizes {};
        // A running kernel may use larger structs than the headers built against. If it cannot
        // tell, the header sizes serve; the larger of the two is taken below, so the casts to the
        // header structs stay within the buffers.
        if (syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
            sizes.seccomp_notif = sizeof(struct seccomp_notif);
            sizes.seccomp_notif_resp = sizeof(struct seccomp_notif_resp);
        }
        s.listener.fd = listener_fd.fd;
        s.listener.request.resize(
            std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
        s.listener.response.resize(
            std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));
    }

    bool listening = listener_fd.valid();
    for (;;) {
        // Runs before every poll, so a request parked in the last pass counts towards the timeout.
        int timeout = answer_due_requests(s);
        // Rebuilt on each pass because connections come and go; stop_fd stays first, where its
        // index is relied on below.
        std::vector<struct pollfd> fds = {{stop_fd, POLLIN, 0}};
        if (listening)
            fds.push_back({s.listener.fd, POLLIN, 0});
        if (s.device_socket >= 0)
            fds.push_back({s.device_socket, POLLIN, 0});
        for (const auto& [fd, owner] : s.connections)
            fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before anything else, so a stop wins over requests ready in the same pass;
        // those still pending get no answer.
        if (fds[0].revents)
            return;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (listening && fd == s.listener.fd) {
                if (fds[i].revents & POLLIN) {
                    handle_notification(s);
                } else {
                    // Left in the set, the hung-up descriptor would make every poll return at
                    // once. The loop itself goes on until the stop.
                    listening = false;  // no process of the sandbox is left under the filter
                }
            } else if (fd == s.device_socket) {
                // Non-blocking, so a wake-up without data cannot stall the loop in recv. The new
                // connection joins the poll set on the next pass.
                int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (connection >= 0)
                    s.connections.emplace(connection, os::UniqueFd(connection));
            } else if (s.connections.count(fd)) {
                handle_connection(s, fd);
            }
        }
    }
}

}  // namespace bench
