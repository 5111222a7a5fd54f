#pragma once
// Finding out whether a process's network namespace has a UDP socket bound to
// a port, from /proc/PID/net/udp: how the bench knows its host is listening.

#include <sys/types.h>

#include <string>

namespace bench {

// Whether a table in the format of /proc/net/udp lists a socket whose local
// port is port.
bool udp_table_has_port(const std::string& table, int port);

// Whether the network namespace of process pid has a UDP (IPv4 or IPv6)
// socket bound to port.
bool udp_port_bound(pid_t pid, int port);

}  // namespace bench
