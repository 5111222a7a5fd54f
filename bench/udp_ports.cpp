/*
 * Looks for a local port in the text of the kernel's UDP socket tables, reading the IPv6 table
 * only when the IPv4 one has no match.
 */
#include "udp_ports.h"

#include <cstdlib>
#include <sstream>

#include "state_files.h"

namespace bench {

bool udp_table_has_port(const std::string& table, int port) {
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local))
            continue;
        // The port is the hex after the last colon: 00000000:1F40 gives 0x1F40, which is 8000.
        size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        char* end = nullptr;
        long local_port = std::strtol(local.c_str() + colon + 1, &end, 16);
        if (*end == '\0' && local_port == port)
            return true;
    }
    return false;
}

bool udp_port_bound(pid_t pid, int port) {
    // The net folder under a PID shows that process's namespace, not the caller's.
    std::string base = "/proc/" + std::to_string(pid) + "/net/";
    return udp_table_has_port(read_file_or(base + "udp", ""), port) ||
           udp_table_has_port(read_file_or(base + "udp6", ""), port);
}

}  // namespace bench
