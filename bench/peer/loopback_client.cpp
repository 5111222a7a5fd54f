/*
 * Exchanges UDP datagrams with a peer over 127.0.0.1. A client has to be opened first; sending and
 * receiving then share its one socket, so an answer sent to a datagram's source port arrives at
 * the same client. A failing system call becomes a runtime_error with the call's name and the
 * errno text.
 */
#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace peer {
namespace {

// Call it straight after the failing call, before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// Takes the port in host byte order and converts it. Port 0 lets bind choose a free one.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

LoopbackClient open_loopback_client() {
    LoopbackClient client;
    client.socket_fd = os::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!client.socket_fd.valid())
        throw_errno("socket");
    sockaddr_in local = loopback(0);
    if (bind(client.socket_fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw_errno("bind");
    // The address still holds port 0 after bind; getsockname overwrites it with the port the
    // system chose.
    socklen_t length = sizeof local;
    if (getsockname(client.socket_fd.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw_errno("getsockname");
    client.port = ntohs(local.sin_port);
    return client;
}

void send_to_loopback(const LoopbackClient& client, std::uint16_t port,
                      const std::vector<std::uint8_t>& bytes) {
    const sockaddr_in target = loopback(port);
    if (sendto(client.socket_fd.fd, bytes.data(), bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&target), sizeof target) < 0)
        throw_errno("sendto");
}

std::optional<ReceivedDatagram> receive_datagram(const LoopbackClient& client, int wait_ms) {
    pollfd wait{client.socket_fd.fd, POLLIN, 0};
    const int ready = poll(&wait, 1, wait_ms);
    if (ready < 0)
        throw_errno("poll");
    if (ready == 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t size = recvfrom(client.socket_fd.fd, buffer.data(), buffer.size(), 0,
                                  reinterpret_cast<sockaddr*>(&source), &length);
    if (size < 0)
        throw_errno("recvfrom");
    // A size of 0 is an empty datagram, returned with no bytes, unlike the nullopt of a timeout.
    buffer.resize(static_cast<std::size_t>(size));
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    return ReceivedDatagram{buffer,
                            std::string(text) + ":" + std::to_string(ntohs(source.sin_port))};
}

}  // namespace peer
