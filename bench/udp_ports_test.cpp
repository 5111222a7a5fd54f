/*
 * Checks the table search on fixed text, then the /proc lookup against a real socket bound by this
 * process.
 */
#include "udp_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix/unique_fd.h"

namespace bench {
namespace {

// Local ports are in hex: 1F40 is 8000 and 0035 is 53.
const char* kTable =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops\n"
    "  1: 00000000:1F40 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "1234 2 0000000000000000 0\n"
    "  2: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 "
    "1235 2 0000000000000000 0\n";

TEST(UdpTable, FindsBoundPorts) {
    EXPECT_TRUE(udp_table_has_port(kTable, 8000));
    EXPECT_TRUE(udp_table_has_port(kTable, 53));
    EXPECT_FALSE(udp_table_has_port(kTable, 8001));
    EXPECT_FALSE(udp_table_has_port("", 8000));
}

TEST(UdpPortBound, SeesASocketOfThisProcess) {
    os::UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(fd.valid());
    // The braces leave sin_port zero, which asks the kernel for a free port, so the test cannot
    // clash with a port in use.
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    // Overwrites local with the bound address, whose port is in network byte order.
    ASSERT_EQ(getsockname(fd.fd, reinterpret_cast<sockaddr*>(&local), &size), 0);
    EXPECT_TRUE(udp_port_bound(getpid(), ntohs(local.sin_port)));
}

}  // namespace
}  // namespace bench
