/*
 * Opens IPv4 UDP sockets and moves datagrams through them, keeping track of which local address
 * each exchange uses. open_udp_endpoint asks the kernel for packet information, receive_datagram
 * copies it from the control messages into the Datagram, and send_datagram can take that local
 * address back as the source of a reply. The two interface look-ups at the end need no socket.
 * Socket set-up, receive and send failures throw with the system's error text, while the look-ups
 * return an empty or false result.
 */
#include "posix/udp_endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace os {

namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// Larger than any UDP datagram, so oversized ones are seen whole and counted.
constexpr std::size_t kReceiveBuffer = 65536;

}  // namespace

std::string address_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Takes a numeric address only; inet_pton rejects host names. With port 0 the kernel picks a free
// port, which bound_port then reports. The options are set before bind, so they already hold for
// the first datagram to arrive.
UniqueFd open_udp_endpoint(const std::string& bind_address, std::uint16_t port,
                           const UdpEndpointOptions& options) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, bind_address.c_str(), &local.sin_addr) != 1)
        throw std::runtime_error("inet_pton: not an IPv4 address: " + bind_address);
    UniqueFd socket_fd(
        socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0), 0));
    if (socket_fd.fd < 0)
        throw_errno("socket");
    int on = 1;
    if (setsockopt(socket_fd.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        throw_errno("setsockopt IP_PKTINFO");
    if (options.arrival_times &&
        setsockopt(socket_fd.fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) != 0)
        throw_errno("setsockopt SO_TIMESTAMP");
    if (options.broadcast &&
        setsockopt(socket_fd.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        throw_errno("setsockopt SO_BROADCAST");
    const std::string& interface_name = options.interface_name;
    if (!interface_name.empty() &&
        setsockopt(socket_fd.fd, SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(),
                   static_cast<socklen_t>(interface_name.size())) != 0)
        throw_errno("setsockopt SO_BINDTODEVICE " + interface_name);
    if (bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw_errno("bind " + bind_address + ":" + std::to_string(port));
    return socket_fd;
}

std::uint16_t bound_port(const UniqueFd& socket) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &size) != 0)
        throw_errno("getsockname");
    return ntohs(local.sin_port);
}

// Returns false when nothing is waiting on a non-blocking socket or a signal interrupts the call.
// An empty datagram is not an end of stream: it returns true with size 0.
bool receive_datagram(const UniqueFd& socket, Datagram& datagram) {
    // One buffer for the largest datagram, copied from at its size: a
    // datagram's own bytes are only as large as it is.
    thread_local std::vector<std::uint8_t> buffer(kReceiveBuffer);
    iovec io{buffer.data(), buffer.size()};
    // CMSG_FIRSTHDR reads this buffer as a cmsghdr, hence the alignment. It has room for both
    // messages; the kernel cuts off control data that does not fit.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timeval))];
    msghdr message{};
    message.msg_name = &datagram.from;
    message.msg_namelen = sizeof datagram.from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC makes recvmsg return the datagram's full length even when the buffer is shorter,
    // so the copy below is capped at the buffer's size.
    ssize_t size = recvmsg(socket.fd, &message, MSG_TRUNC);
    if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return false;
        throw_errno("recvmsg");
    }
    datagram.size = static_cast<std::size_t>(size);
    datagram.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                               datagram.size, kReceiveBuffer)));
    // The caller may reuse a Datagram, so values from an earlier one are cleared in case a control
    // message is absent. A local of INADDR_ANY makes send_datagram leave the source address to the
    // kernel.
    datagram.local.s_addr = INADDR_ANY;
    datagram.destination.s_addr = INADDR_ANY;
    datagram.interface_index = 0;
    datagram.arrived_wall_us = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            datagram.local = info.ipi_spec_dst;
            datagram.destination = info.ipi_addr;
            datagram.interface_index = info.ipi_ifindex;
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMP) {
            timeval arrived{};
            std::memcpy(&arrived, CMSG_DATA(header), sizeof arrived);
            // Seconds and microseconds become one count: 12 s and 345678 us give 12345678.
            datagram.arrived_wall_us = static_cast<long long>(arrived.tv_sec) * 1000000 +
                                       static_cast<long long>(arrived.tv_usec);
        }
    }
    // Zero means no timestamp came, as when arrival_times was off; the time of this read then
    // stands in for the arrival.
    if (datagram.arrived_wall_us == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        datagram.arrived_wall_us =
            static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }
    return true;
}

// The zero timeout makes poll return at once; a poll failure also counts as nothing waiting.
bool datagram_waiting(const UniqueFd& socket) {
    pollfd ready{socket.fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void send_datagram(const UniqueFd& socket, const in_addr& address, std::uint16_t port,
                   const in_addr& local, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    iovec io{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    if (local.s_addr != INADDR_ANY) {
        // Reply from the address the unit talked to: the appliance only takes
        // replies from the host address it discovered.
        message.msg_control = control;
        // The length must be set before CMSG_FIRSTHDR, which returns null when it is too small for
        // a header.
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = IPPROTO_IP;
        header->cmsg_type = IP_PKTINFO;
        header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = local;
        std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
    ssize_t sent = sendmsg(socket.fd, &message, 0);
    // The kernel answers EINVAL when it cannot use the requested source, for instance an address
    // the host no longer has. The datagram is then sent once more without it, from an address the
    // kernel chooses.
    if (sent < 0 && local.s_addr != INADDR_ANY && errno == EINVAL) {
        message.msg_control = nullptr;
        message.msg_controllen = 0;
        sent = sendmsg(socket.fd, &message, 0);
    }
    if (sent < 0)
        throw std::runtime_error(std::string("sendmsg to ") + address_text(address) + ":" +
                                 std::to_string(port) + ": " + std::strerror(errno));
    if (static_cast<std::size_t>(sent) != bytes.size())
        throw std::runtime_error("sendmsg: short send of " + std::to_string(sent) + " bytes");
}

// Loopback addresses are included, and an interface with two IPv4 addresses adds two entries. A
// failed getifaddrs gives an empty list.
std::vector<in_addr> local_addresses() {
    std::vector<in_addr> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
            addresses.push_back(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr);
    }
    freeifaddrs(list);
    return addresses;
}

// getifaddrs lists interfaces by name, so the index is translated first. The first IPv4 address
// listed under that name wins, and address stays untouched on false. Index 0, which
// receive_datagram leaves when it got no packet information, names no interface and gives false.
bool interface_address(int interface_index, in_addr& address) {
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(static_cast<unsigned>(interface_index), name))
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            std::strcmp(entry->ifa_name, name) == 0) {
            address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

}  // namespace os
