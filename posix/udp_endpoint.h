#pragma once
// A UDP endpoint that learns, for each datagram, the local address it arrived
// on and the address it was sent to (IP_PKTINFO), and replies from a chosen
// local address: the station's socket and the scripted peer's, which both
// answer an appliance that takes replies only from the address it talked to.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace os {

struct UdpEndpointOptions {
    bool non_blocking = false;   // receives and sends never wait
    bool arrival_times = false;  // the kernel's arrival time of each datagram (SO_TIMESTAMP)
    bool broadcast = false;      // may send to a broadcast address (SO_BROADCAST)
    std::string interface_name;  // when set, only this interface's traffic (SO_BINDTODEVICE)
};

// Opens a UDP socket bound to bind_address:port (port 0 picks a free one) that
// reports each datagram's addresses. Throws std::runtime_error naming the
// failed call.
UniqueFd open_udp_endpoint(const std::string& bind_address, std::uint16_t port,
                           const UdpEndpointOptions& options = {});

// The port a socket is bound to; throws std::runtime_error on failure.
std::uint16_t bound_port(const UniqueFd& socket);

struct Datagram {
    std::vector<std::uint8_t> bytes;  // at most the receive buffer; see size
    std::size_t size = 0;             // the datagram's real size (may exceed bytes)
    sockaddr_in from{};               // the sender
    in_addr local{};                  // own address it arrived on (may be INADDR_ANY)
    in_addr destination{};            // the address it was sent to (broadcast or unicast)
    int interface_index = 0;          // the interface it arrived on
    // When it arrived (wall clock, us): the kernel's time with arrival_times,
    // however long it then waited to be read; else when it was read.
    long long arrived_wall_us = 0;
};

// Receives one datagram; false when none was waiting or a signal came first
// (EAGAIN, EINTR). Throws std::runtime_error on any other error: an unconnected
// socket without IP_RECVERR queues no errors of earlier sends, so the rest are
// faults of the socket itself.
bool receive_datagram(const UniqueFd& socket, Datagram& datagram);

// Whether a datagram waits to be received, without taking it.
bool datagram_waiting(const UniqueFd& socket);

// Sends bytes to address:port from local (when not INADDR_ANY; from the
// kernel's choice when local cannot be used). Throws std::runtime_error naming
// the failed call ("sendmsg to ADDRESS:PORT: ...").
void send_datagram(const UniqueFd& socket, const in_addr& address, std::uint16_t port,
                   const in_addr& local, const std::vector<std::uint8_t>& bytes);

// Dotted text of an IPv4 address.
std::string address_text(const in_addr& address);

// Every IPv4 address of this machine's interfaces (in the caller's network
// namespace); empty when they cannot be listed.
std::vector<in_addr> local_addresses();

// The first IPv4 address of the interface with this index, if any.
bool interface_address(int interface_index, in_addr& address);

}  // namespace os
