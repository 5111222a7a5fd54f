/*
 * Fills in the options of the shared UDP endpoint and opens it, handing on the caller's interface
 * name as it stands.
 */
#include "udp_socket.h"

namespace station {

Fd open_station_socket(const std::string& bind_address, std::uint16_t port,
                       const std::string& interface_name) {
    os::UdpEndpointOptions options;
    options.non_blocking = true;
    options.arrival_times = true;
    options.broadcast = true;
    options.interface_name = interface_name;
    return os::open_udp_endpoint(bind_address, port, options);
}

}  // namespace station
