// The shared UDP endpoint over loopback: what it learns of each datagram, the
// replies from a chosen address, and its refusals.

#include "posix/udp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace os {
namespace {

// The s_addr field is in network byte order, so htonl turns INADDR_LOOPBACK (0x7F000001) into the
// bytes 127, 0, 0, 1 on a host of either byte order.
in_addr loopback() {
    in_addr address{};
    address.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits for a datagram on a blocking or non-blocking endpoint, then takes it
// (a guard against hanging, not a measurement).
bool receive_within(const UniqueFd& socket, Datagram& datagram) {
    pollfd ready{socket.fd, POLLIN, 0};
    // When poll times out after 10 seconds it returns 0, and the && then skips receive_datagram,
    // which would wait without limit on a blocking endpoint.
    return poll(&ready, 1, 10000) == 1 && receive_datagram(socket, datagram);
}

struct EndpointCase {
    const char* name;
    UdpEndpointOptions options;
    std::size_t size;  // of the datagram sent
};

// Options are listed in field order: non_blocking, arrival_times, broadcast, interface_name. The
// largest size is IPv4's 65535-byte limit less a 20-byte IP header and an 8-byte UDP header:
// 65507.
const EndpointCase kEndpointCases[] = {
    {"Blocking", {}, 9},
    {"NonBlockingWithArrivalTimes", {true, true, true, ""}, 1469},
    {"LargestDatagram", {true, false, false, ""}, 65507},
};

class Endpoint : public testing::TestWithParam<EndpointCase> {};

TEST_P(Endpoint, LearnsTheAddressesAndRepliesFromTheOneItWasSentTo) {
    const EndpointCase& c = GetParam();
    // Port 0 lets the kernel pick a free port, so the test can't collide with a port in use;
    // bound_port then tells each side where the other is.
    const UniqueFd server = open_udp_endpoint("127.0.0.1", 0, c.options);
    const UniqueFd client = open_udp_endpoint("127.0.0.1", 0);
    const std::vector<std::uint8_t> request(c.size, 0x5A);
    // No thread is needed: the kernel queues the datagram on the server's socket until the test
    // reads it.
    ASSERT_NO_THROW(send_datagram(client, loopback(), bound_port(server), loopback(), request));

    Datagram got;
    ASSERT_TRUE(receive_within(server, got)) << c.name << ": nothing arrived";
    EXPECT_EQ(got.size, c.size) << c.name;
    EXPECT_EQ(got.bytes, request) << c.name;
    EXPECT_EQ(address_text(got.from.sin_addr), "127.0.0.1") << c.name;
    EXPECT_EQ(ntohs(got.from.sin_port), bound_port(client)) << c.name;
    EXPECT_EQ(address_text(got.destination), "127.0.0.1") << c.name;
    EXPECT_EQ(address_text(got.local), "127.0.0.1") << c.name;
    EXPECT_NE(got.interface_index, 0) << c.name;
    EXPECT_GT(got.arrived_wall_us, 0) << c.name;
    EXPECT_FALSE(datagram_waiting(server)) << c.name << ": the one datagram was taken";

    const std::vector<std::uint8_t> reply = {1, 2, 3};
    // The sender's port arrives in network byte order while send_datagram takes a plain number,
    // hence ntohs. Passing got.local as the source makes the reply leave from the address the
    // request reached.
    ASSERT_NO_THROW(
        send_datagram(server, got.from.sin_addr, ntohs(got.from.sin_port), got.local, reply))
        << c.name;
    Datagram answer;
    ASSERT_TRUE(receive_within(client, answer)) << c.name << ": no reply arrived";
    EXPECT_EQ(answer.bytes, reply) << c.name;
    EXPECT_EQ(address_text(answer.from.sin_addr), "127.0.0.1") << c.name;
    EXPECT_EQ(ntohs(answer.from.sin_port), bound_port(server)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Endpoint, testing::ValuesIn(kEndpointCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EndpointReceive, NothingWaitingIsNoDatagramOnANonBlockingEndpoint) {
    UdpEndpointOptions options;
    // Without this the receive below would block forever, as nothing is ever sent to this
    // endpoint.
    options.non_blocking = true;
    const UniqueFd server = open_udp_endpoint("127.0.0.1", 0, options);
    Datagram got;
    EXPECT_FALSE(datagram_waiting(server));
    EXPECT_FALSE(receive_datagram(server, got));
}

TEST(EndpointOpen, BindErrorNamesTheCall) {
    // Held until the test ends, so its port stays in use while the second open tries to bind it.
    const UniqueFd taken = open_udp_endpoint("127.0.0.1", 0);
    try {
        open_udp_endpoint("127.0.0.1", bound_port(taken));
        FAIL() << "bound a port already in use";
    } catch (const std::runtime_error& error) {
        // rfind from position 0 can match only at the start, so this is a prefix test; the port
        // and the system's error text after it vary.
        EXPECT_EQ(std::string(error.what()).rfind("bind 127.0.0.1:", 0), 0u) << error.what();
    }
}

TEST(EndpointOpen, RefusesAnAddressThatIsNotIpv4) {
    // A host name, an IPv6 address and a dotted address with three parts instead of four.
    // ADD_FAILURE, unlike FAIL, doesn't leave the test, so the remaining addresses are still
    // tried.
    for (const char* address : {"localhost", "::1", "127.0.0"}) {
        try {
            open_udp_endpoint(address, 0);
            ADD_FAILURE() << address << ": opened";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("inet_pton: not an IPv4 address: ") + address)
                << address;
        }
    }
}

}  // namespace
}  // namespace os
