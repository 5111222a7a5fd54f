/*
 * Runs the scripted host on one UDP socket in a single thread. serve_peer waits on the socket and
 * on a stop descriptor, takes one datagram at a time, and for a well-formed request either repeats
 * the cached reply or builds and caches a new one; then it logs the request and sends the reply,
 * if there is one. The address a request arrived on travels from receive_request to send_reply in
 * Received. Reply state and cache belong to one serve_peer call, so a new call starts afresh.
 */
#include "server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "reply.h"
#include "reply_cache.h"
#include "request_log.h"

namespace peer {
namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The first IPv4 address of the interface with this index, if it has one.
bool interface_address(unsigned index, in_addr& address) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* item = list; item && !found; item = item->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the family
        // is read.
        if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET && item->ifa_name) {
            const unsigned item_index = if_nametoindex(item->ifa_name);
            if (item_index == index) {
                address = reinterpret_cast<sockaddr_in*>(item->ifa_addr)->sin_addr;
                found = true;
            }
        }
    }
    freeifaddrs(list);
    return found;
}

struct Received {
    std::size_t size = 0;
    sockaddr_in source{};
    in_addr destination{};  // the datagram's destination address
    in_addr local{};        // own address on the receiving interface
};

// Nothing when the receive failed for a passing reason (a signal, an error
// queued by an earlier send); throws when the socket itself is unusable.
std::optional<Received> receive_request(int socket_fd, std::vector<std::uint8_t>& buffer) {
    Received received;
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = &received.source;
    message.msg_namelen = sizeof received.source;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = recvmsg(socket_fd, &message, 0);
    if (size < 0) {
        // These errors would come back on each try, and carrying on would loop without end.
        if (errno == EBADF || errno == ENOTSOCK || errno == EFAULT || errno == EINVAL)
            throw_errno("recvmsg");
        if (errno != EINTR && errno != EAGAIN)
            std::fprintf(stderr, "bench-peer: recvmsg: %s\n", std::strerror(errno));
        return std::nullopt;
    }
    // Zero is a valid size: an empty datagram counts as received and is logged.
    received.size = static_cast<std::size_t>(size);
    for (cmsghdr* item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(item), sizeof info);
            received.destination = info.ipi_addr;
            // For a broadcast request the destination is the broadcast address, while ipi_spec_dst
            // is an address of this host, which a reply can be sent from.
            received.local = info.ipi_spec_dst;
            if (received.local.s_addr == htonl(INADDR_ANY))
                interface_address(static_cast<unsigned>(info.ipi_ifindex), received.local);
        }
    }
    return received;
}

// Sends from the local address the request came in on, so the reply's source
// is the address the appliance talks to.
void send_reply(int socket_fd, const Received& request, std::uint16_t reply_port,
                const std::vector<std::uint8_t>& reply) {
    sockaddr_in target = request.source;
    target.sin_port = htons(reply_port);
    iovec data{const_cast<std::uint8_t*>(reply.data()), reply.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (request.local.s_addr != htonl(INADDR_ANY)) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* item = CMSG_FIRSTHDR(&message);
        item->cmsg_level = IPPROTO_IP;
        item->cmsg_type = IP_PKTINFO;
        item->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        // The interface index stays 0, which leaves the route to the kernel; only the source
        // address is fixed.
        in_pktinfo info{};
        info.ipi_spec_dst = request.local;
        std::memcpy(CMSG_DATA(item), &info, sizeof info);
    }
    if (sendmsg(socket_fd, &message, 0) < 0)
        std::fprintf(stderr, "bench-peer: sendmsg to %s:%u: %s\n", dotted(target.sin_addr).c_str(),
                     reply_port, std::strerror(errno));
}

void write_log_line(std::FILE* log, const std::string& line) {
    if (!log)
        return;
    std::fputs(line.c_str(), log);
    std::fputc('\n', log);
    std::fflush(log);
}

}  // namespace

os::UniqueFd open_peer_socket(const std::string& address, std::uint16_t port) {
    os::UniqueFd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid())
        throw_errno("socket");
    const int on = 1;
    // Switched on before bind, so that no datagram can be queued without its address data.
    if (setsockopt(socket_fd.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        throw_errno("setsockopt IP_PKTINFO");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Takes dotted numbers and looks up no names, so localhost is refused.
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        throw std::runtime_error("inet_pton: not an IPv4 address: " + address);
    if (bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw_errno("bind " + address + ":" + std::to_string(port));
    return socket_fd;
}

std::uint16_t bound_port(int socket_fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw_errno("getsockname");
    return ntohs(local.sin_port);
}

void serve_peer(int socket_fd, int stop_fd, const PeerScript& script, const ServeOptions& options) {
    PeerState state;
    ReplyCache cache;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no request is cut short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        pollfd waits[2] = {{socket_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        // Looked at first, so a stop wins over waiting requests, which stay unanswered. Any event
        // counts, a hangup from a closed write end included.
        if (waits[1].revents != 0)
            return;
        if ((waits[0].revents & POLLIN) == 0)
            continue;

        const std::optional<Received> received = receive_request(socket_fd, buffer);
        if (!received)
            continue;
        const Received& request = *received;
        const std::uint8_t* bytes = buffer.data();
        RequestEvent event;
        event.from =
            dotted(request.source.sin_addr) + ":" + std::to_string(ntohs(request.source.sin_port));
        event.to = dotted(request.destination);

        std::optional<std::vector<std::uint8_t>> reply;
        // A malformed datagram skips the cache and the script state and goes straight to the log
        // with no reply.
        if (is_well_formed_request(bytes, request.size)) {
            const std::uint32_t source = request.source.sin_addr.s_addr;
            // The lookup is given the source address but not the port, so the same bytes from
            // another port of that host count as a repeat.
            if (const CachedReply* cached = find_cached_reply(cache, source, bytes, request.size)) {
                event.duplicate = true;
                // May hold nothing: a request met with silence stays silent when repeated.
                // build_reply is not run again, so with message_box = 7, 9 a repeat gets 7 and the
                // next new question still gets 9.
                reply = cached->reply;
            } else {
                const ReplyContext context{dotted(request.local),
                                           format_host_time(std::time(nullptr))};
                reply = build_reply(script, state, context, bytes, request.size);
                // Stored even without a reply, or a repeat of a silent question would be treated
                // as new and use up the next answer.
                remember_reply(cache, {source, {bytes, bytes + request.size}, reply});
            }
        }
        // Logged before the reply leaves: whoever got the reply finds its line.
        event.replied = reply.has_value();
        write_log_line(options.log, format_request_log(event, bytes, request.size));
        if (reply)
            send_reply(socket_fd, request, options.reply_port, *reply);
    }
}

}  // namespace peer
