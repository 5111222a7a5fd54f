#pragma once
// The station's UDP endpoint: the shared one that learns each datagram's
// local address (posix/udp_endpoint.h), opened non-blocking, with the kernel's
// arrival times and broadcast sending.

#include <cstdint>
#include <string>

#include "posix/udp_endpoint.h"
#include "posix/unique_fd.h"

namespace station {

// Owns a file descriptor (fd); closes it when it goes. The one owner outside
// the appliance, shared with the bench.
using Fd = os::UniqueFd;

// Opens the station's socket bound to bind_address:port, limited to one
// interface when one is named. Throws std::runtime_error naming the failed call.
Fd open_station_socket(const std::string& bind_address, std::uint16_t port,
                       const std::string& interface_name = "");

}  // namespace station
