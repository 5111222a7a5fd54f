#pragma once
// The station's UDP endpoint: the shared one that learns each datagram's
// local address (posix/udp_endpoint.h), opened non-blocking, with the kernel's
// arrival times and broadcast sending. Its names are the station's own here,
// so the loop reads them as before.

#include <cstdint>
#include <string>

#include "posix/udp_endpoint.h"
#include "posix/unique_fd.h"

namespace station {

// Owns a file descriptor (fd); closes it when it goes. The one owner outside
// the appliance, shared with the bench.
using Fd = os::UniqueFd;

using os::address_text;
using os::bound_port;
using os::Datagram;
using os::datagram_waiting;
using os::interface_address;
using os::local_addresses;
using os::receive_datagram;
using os::send_datagram;

// Opens the station's socket bound to bind_address:port, limited to one
// interface when one is named. Throws std::runtime_error naming the failed call.
Fd open_station_socket(const std::string& bind_address, std::uint16_t port,
                       const std::string& interface_name = "");

}  // namespace station
