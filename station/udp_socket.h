#pragma once
// The station's UDP endpoint: one non-blocking socket that learns, for each
// datagram, the local address it arrived on (IP_PKTINFO) and when the kernel
// took it in (SO_TIMESTAMP).

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "posix/unique_fd.h"
#include "wire.h"

namespace station {

// Owns a file descriptor (fd); closes it when it goes. The one owner outside
// the appliance, shared with the bench.
using Fd = os::UniqueFd;

// Opens a non-blocking UDP socket bound to bind_address:port with IP_PKTINFO,
// arrival times and broadcast reception, limited to one interface when one is named.
// Throws std::runtime_error naming the failed call.
Fd open_station_socket(const std::string& bind_address, std::uint16_t port,
                       const std::string& interface_name = "");

// The port a socket is bound to.
std::uint16_t bound_port(const Fd& socket);

struct Datagram {
    Bytes bytes;              // at most the receive buffer; see size
    std::size_t size = 0;     // the datagram's real size (may exceed bytes)
    sockaddr_in from{};       // the sender
    in_addr local{};          // the station's address it arrived on
    in_addr destination{};    // the address it was sent to (broadcast or unicast)
    int interface_index = 0;  // the interface it arrived on
    // When it arrived (wall clock, us; the kernel's time, however long it
    // then waited to be read), or when it was read where the kernel gave none.
    long long arrived_wall_us = 0;
};

// Receives one datagram if one is waiting; false when none is (EAGAIN).
// Throws std::runtime_error on other errors.
bool receive_datagram(const Fd& socket, Datagram& datagram);

// Whether a datagram waits to be received, without taking it.
bool datagram_waiting(const Fd& socket);

// Sends bytes to address:port from local (when not INADDR_ANY). Throws
// std::runtime_error naming the failed call ("sendmsg to ADDRESS:PORT: ...").
void send_datagram(const Fd& socket, const in_addr& address, std::uint16_t port,
                   const in_addr& local, const Bytes& bytes);

// Dotted text of an IPv4 address.
std::string address_text(const in_addr& address);

// Every IPv4 address of this machine's interfaces (in the station's network
// namespace); empty when they cannot be listed.
std::vector<in_addr> local_addresses();

// The first IPv4 address of the interface with this index, if any.
bool interface_address(int interface_index, in_addr& address);

}  // namespace station
