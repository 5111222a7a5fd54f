// The host link over real sockets: the link runs in an appliance namespace and
// a scripted peer plays the diagnostic host in the station namespace, each in a
// child process of its own, both reporting back over pipes (the test kit's
// namespace case). What the link did
// is judged by what it returned and what the peer received. The link waits
// are the short ones (testkit/short_link_waits.cpp): 5 sends 200 ms apart, a
// question every 200 ms for 3 s.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "hostlink/pktsend.h"
#include "namespace_case.h"
#include "netns/testbed.h"
#include "posix/process.h"
#include "protocol/datagram.h"
#include "system/unique_fd.h"

namespace {

using wire::Bytes;

constexpr const char* kThirdAddress = "198.18.0.3";
constexpr int kLinkSideSeconds = 60;  // a stuck side is ended by alarm
constexpr int kPeerSideSeconds = 120;

// One datagram the peer received.
struct Received {
    char from[INET_ADDRSTRLEN];  // source address
    char to[INET_ADDRSTRLEN];    // destination address of the datagram
    int from_port;
    int length;
    unsigned char bytes[PKT_BUF_LEN];

    PKT_REQ header() const { return decode_header(bytes); }
    Bytes data() const { return Bytes(bytes, bytes + length); }
};

// The peer's side: its socket on port 8000 and, when asked for, a socket on a
// third station address.
struct Peer {
    int socket = -1;
    int third_socket = -1;
    std::vector<Received> log;

    // How many copies of the request with this xid have arrived so far.
    int copies_of(uint16_t xid) const {
        int copies = 0;
        for (const auto& r : log) {
            if (r.length >= PKT_HDR_LEN && r.header().xid == xid)
                ++copies;
        }
        return copies;
    }
};

// What the peer does with each datagram it receives (already in peer.log).
using PeerScript = std::function<void(Peer&, const Received&)>;

// Sends bytes from socket to the request's source address, port 8000.
void send_to_appliance(int socket, const Received& request, const Bytes& bytes) {
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(DIAG_PORT);
    inet_pton(AF_INET, request.from, &to.sin_addr);
    if (sendto(socket, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
               sizeof to) < 0)
        std::fprintf(stderr, "peer sendto: %s\n", std::strerror(errno));
}

// Answers request with payload under its own command and xid.
void answer(Peer& peer, const Received& request, const Bytes& payload) {
    PKT_REQ header = request.header();
    send_to_appliance(peer.socket, request,
                      wire::make_datagram(header.command, header.xid, payload));
}

// The peer's answer to discovery: its own station address.
void answer_discovery(Peer& peer, const Received& request) {
    answer(peer, request, wire::text_payload(netns::kStationAddress));
}

UniqueFd bound_udp_socket(const char* address, int port) {
    UniqueFd s(socket(AF_INET, SOCK_DGRAM, 0));
    if (!s.valid())
        return s;
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &local.sin_addr);
    if (bind(s.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "peer bind %s:%d: %s\n", address, port, std::strerror(errno));
        s.reset();
    }
    return s;
}

// Receives one datagram with its destination address.
bool receive_request(int socket, Received& r) {
    std::memset(&r, 0, sizeof r);
    struct sockaddr_in from;
    struct iovec part;
    part.iov_base = r.bytes;
    part.iov_len = sizeof r.bytes;
    char control[256];
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(socket, &message, 0);
    if (n < 0)
        return false;
    r.length = static_cast<int>(n);
    inet_ntop(AF_INET, &from.sin_addr, r.from, sizeof r.from);
    r.from_port = ntohs(from.sin_port);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            inet_ntop(AF_INET, &info.ipi_addr, r.to, sizeof r.to);
        }
    }
    return true;
}

// The peer's side, in the station namespace: binds, says it is ready, answers
// by script until told to stop, then reports its log.
int run_peer(bool third_address, const PeerScript& script, const testkit::StationEnds& ends) {
    UniqueFd main_socket = bound_udp_socket("0.0.0.0", DIAG_PORT);
    UniqueFd third_socket;
    if (third_address)
        third_socket = bound_udp_socket(kThirdAddress, 0);
    if (!main_socket.valid() || (third_address && !third_socket.valid()))
        return 1;
    int on = 1;
    setsockopt(main_socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    Peer peer;
    peer.socket = main_socket.get();
    peer.third_socket = third_socket.get();
    if (!testkit::say_ready(ends))
        return 1;

    for (;;) {
        struct pollfd watched[2] = {{peer.socket, POLLIN, 0}, {ends.stop_fd, POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (watched[1].revents != 0) {
            // Whatever is still queued arrived before the link ended: log it too.
            Received r;
            while (recv(peer.socket, r.bytes, 0, MSG_PEEK | MSG_DONTWAIT) >= 0 &&
                   receive_request(peer.socket, r))
                peer.log.push_back(r);
            break;
        }
        if (watched[0].revents & POLLIN) {
            Received r;
            if (receive_request(peer.socket, r)) {
                peer.log.push_back(r);
                script(peer, peer.log.back());
            }
        }
    }
    int count = static_cast<int>(peer.log.size());
    bool ok = testkit::write_all(ends.report_fd, &count, sizeof count);
    for (const auto& r : peer.log)
        ok = ok && testkit::write_all(ends.report_fd, &r, sizeof r);
    return ok ? 0 : 1;
}

// What the link side reports: up to eight exchanges of one case.
constexpr int kMaxExchanges = 8;
constexpr int kBufferSize = 64;
struct LinkReport {
    int count = 0;  // exchanges done
    int results[kMaxExchanges] = {};
    int reply_lens[kMaxExchanges] = {};
    unsigned char buffers[kMaxExchanges][kBufferSize] = {};
    int32_t host_xid = 0;
    char srv_addr[32] = {};
    char host_name[32] = {};

    // Records one exchange: its result, reply length and buffer.
    void record(int result, int reply_len, const void* buffer, size_t size) {
        if (count >= kMaxExchanges)
            return;
        results[count] = result;
        reply_lens[count] = reply_len;
        std::memcpy(buffers[count], buffer, std::min(size, sizeof buffers[count]));
        ++count;
    }
    std::string text(int i) const {
        return std::string(reinterpret_cast<const char*>(buffers[i]),
                           strnlen(reinterpret_cast<const char*>(buffers[i]), kBufferSize));
    }
};

using LinkBody = std::function<void(LinkReport&)>;

// How the link's side is set up before the body runs.
struct LinkSetup {
    bool address_known = true;  // the address tool's file holds the appliance's address
};

// The link's side, in the appliance namespace with a private /tmp (so that the
// address tool's file is the test's own): runs the body, then reports.
int run_link(const LinkSetup& setup, const LinkBody& body, const testkit::ApplianceEnds& ends) {
    if (setup.address_known) {
        std::FILE* file = std::fopen("/tmp/ipaddress", "w");
        if (file == nullptr)
            return 1;
        std::fprintf(file, "%s\n", netns::appliance_address(0).c_str());
        std::fclose(file);
    }
    LinkReport report;
    body(report);
    report.host_xid = host_xid;
    std::memcpy(report.srv_addr, srv_addr, sizeof srv_addr);
    std::memcpy(report.host_name, host_name, sizeof host_name);
    return testkit::write_all(ends.report_fd, &report, sizeof report) ? 0 : 1;
}

struct Outcome {
    bool ok = false;
    std::string error;
    LinkReport link;
    std::vector<Received> peer;
};

// The peer's log from its report: a count, then that many datagrams; false
// when the report is not that.
bool read_peer_log(const std::string& report, std::vector<Received>& log) {
    int count = 0;
    if (report.size() < sizeof count)
        return false;
    std::memcpy(&count, report.data(), sizeof count);
    if (count < 0 || report.size() != sizeof count + static_cast<size_t>(count) * sizeof(Received))
        return false;
    for (int i = 0; i < count; ++i) {
        Received r;
        std::memcpy(&r, report.data() + sizeof count + static_cast<size_t>(i) * sizeof r, sizeof r);
        log.push_back(r);
    }
    return true;
}

// Runs one case: a fresh test bed, the peer in the station, the link in the
// appliance; returns both sides' reports.
Outcome run_case(const PeerScript& script, const LinkBody& body, LinkSetup setup = LinkSetup{},
                 bool third_address = false) {
    testkit::NamespaceCase test_case;
    if (third_address)
        test_case.prepare_bed = [](const netns::Testbed& bed) {
            os::run_or_throw({"ip", "-n", bed.station_ns, "addr", "add",
                              std::string(kThirdAddress) + "/24", "dev", "br0"});
        };
    test_case.station = [&](const testkit::StationEnds& ends) {
        return run_peer(third_address, script, ends);
    };
    test_case.appliance = [&](const testkit::ApplianceEnds& ends) {
        return run_link(setup, body, ends);
    };
    test_case.appliance_time_limit_s = kLinkSideSeconds;
    test_case.station_time_limit_s = kPeerSideSeconds;
    testkit::NamespaceCaseOutcome ran = testkit::run_namespace_case(test_case);

    Outcome outcome;
    if (!ran.station_ready) {
        outcome.error = "the peer did not start: " + ran.error;
        return outcome;
    }
    bool link_ok = ran.appliance.report.size() == sizeof outcome.link;
    if (link_ok)
        std::memcpy(&outcome.link, ran.appliance.report.data(), sizeof outcome.link);
    bool peer_ok = read_peer_log(ran.station.report, outcome.peer);
    outcome.ok = link_ok && peer_ok && ran.appliance.status == 0 && ran.station.status == 0 &&
                 ran.error.empty();
    if (!outcome.ok)
        outcome.error = "link side status " + std::to_string(ran.appliance.status) +
                        ", peer side status " + std::to_string(ran.station.status) +
                        (ran.error.empty() ? "" : ": " + ran.error);
    return outcome;
}

#define SKIP_UNLESS_ROOT()                                                    \
    do {                                                                      \
        if (geteuid() != 0)                                                   \
            GTEST_SKIP() << "needs root: makes network and mount namespaces"; \
    } while (0)

// Presets the link as after discovery, so a case starts with a directed request.
void know_host() {
    std::snprintf(srv_addr, sizeof srv_addr, "%s", netns::kStationAddress);
}

// Peer script: answer every discovery, and every other request with payload.
PeerScript answer_all(const Bytes& payload) {
    return [payload](Peer& peer, const Received& r) {
        if (r.length < PKT_HDR_LEN)
            return;
        if (r.header().command == CMD_DISCOVER_HOST)
            answer_discovery(peer, r);
        else
            answer(peer, r, payload);
    };
}

// Link body: one discovery, its result and the address found.
void discover_host(LinkReport& report) {
    char addr[kBufferSize] = "";
    int rc = DiscoverDiagHost(addr, kBufferSize);
    report.record(rc, 0, addr, sizeof addr);
}

// Link body: one request for the host's time, its result and the text.
void get_host_time(LinkReport& report) {
    char time[32] = "";
    int rc = GetTimeFromHost(time, sizeof time);
    report.record(rc, 0, time, sizeof time);
}

// Link body, the host known: count requests for the flash version, each
// result and text.
LinkBody ask_flash_version(int count) {
    return [count](LinkReport& report) {
        know_host();
        for (int i = 0; i < count; ++i) {
            char text[kBufferSize] = "";
            int rc = issue_text_request(CMD_GET_FLASH_VERSION, text, kBufferSize);
            report.record(rc, 0, text, sizeof text);
        }
    };
}

// ---------------------------------------------------------------------------
// Transaction numbers and discovery

TEST(LinkXid, FirstRequestOfARunCarriesXidZero) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all({}), discover_host);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), netns::kStationAddress);
    EXPECT_STREQ(out.link.srv_addr, netns::kStationAddress);
    ASSERT_GE(out.peer.size(), 1u);
    EXPECT_EQ(out.peer[0].header().command, CMD_DISCOVER_HOST);
    EXPECT_EQ(out.peer[0].header().xid, 0);
    EXPECT_EQ(out.peer[0].length, PKT_HDR_LEN);
    EXPECT_STREQ(out.peer[0].to, "255.255.255.255");
    EXPECT_EQ(out.link.host_xid, 1);
}

TEST(LinkXid, ImplicitDiscoveryTakesXidZeroAndTheRequestXidOne) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all(wire::text_payload("202612202356.05")), get_host_time);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), "202612202356.05");
    EXPECT_STREQ(out.link.srv_addr, netns::kStationAddress);
    ASSERT_EQ(out.peer.size(), 2u);
    EXPECT_EQ(out.peer[0].header().command, CMD_DISCOVER_HOST);
    EXPECT_EQ(out.peer[0].header().xid, 0);
    EXPECT_STREQ(out.peer[0].to, "255.255.255.255");
    EXPECT_EQ(out.peer[1].data(), wire::make_datagram(CMD_GET_TIME, 1, {}));
    EXPECT_STREQ(out.peer[1].to, netns::kStationAddress);
    EXPECT_EQ(out.link.host_xid, 2);
}

TEST(LinkXid, FailedImplicitDiscoverySendsTheRequestByBroadcast) {
    SKIP_UNLESS_ROOT();
    PeerScript ignore_discovery = [](Peer& peer, const Received& r) {
        if (r.header().command == CMD_GET_TIME)
            answer(peer, r, wire::text_payload("1305"));
    };
    Outcome out = run_case(ignore_discovery, get_host_time);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), "1305");
    EXPECT_STREQ(out.link.srv_addr, "");
    ASSERT_GE(out.peer.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(out.peer[i].data(), wire::make_datagram(CMD_DISCOVER_HOST, 0, {}))
            << "copy " << i;
    EXPECT_EQ(out.peer[5].data(), wire::make_datagram(CMD_GET_TIME, 1, {}));
    EXPECT_STREQ(out.peer[5].to, "255.255.255.255");
}

TEST(LinkXid, WrapsAt65536WhileTheCounterGoesOn) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all(wire::int_payload(0)), [](LinkReport& report) {
        know_host();
        host_xid = 65535;
        for (const char* text : {"a", "b"}) {
            int rc = PostMessageToUser(MSG_INFO, text);
            report.record(rc, 0, text, 2);
        }
    });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.results[1], 0);
    ASSERT_EQ(out.peer.size(), 2u);
    EXPECT_EQ(out.peer[0].header().xid, 65535);
    EXPECT_EQ(out.peer[1].header().xid, 0);
    EXPECT_EQ(out.link.host_xid, 65537);
}

struct DiscoveryCase {
    const char* name;
    Bytes reply_payload;
    bool succeeds;
};

class LinkDiscoveryReply : public testing::TestWithParam<DiscoveryCase> {};

// Only a dotted IPv4 address is a found host.
TEST_P(LinkDiscoveryReply, IsTakenOnlyWhenItIsADottedAddress) {
    SKIP_UNLESS_ROOT();
    const DiscoveryCase& c = GetParam();
    Bytes payload = c.reply_payload;
    Outcome out = run_case([payload](Peer& peer, const Received& r) { answer(peer, r, payload); },
                           discover_host);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.link.results[0] == 0, c.succeeds);
    EXPECT_STREQ(out.link.srv_addr, c.succeeds ? netns::kStationAddress : "");
}

// Shown by its name in test output.
void PrintTo(const DiscoveryCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LinkDiscoveryReply,
    testing::Values(DiscoveryCase{"Address", wire::text_payload("198.18.0.1"), true},
                    DiscoveryCase{"AddressWithoutZeroByte",
                                  Bytes{'1', '9', '8', '.', '1', '8', '.', '0', '.', '1'}, true},
                    DiscoveryCase{"Word", wire::text_payload("diaghost"), false},
                    DiscoveryCase{"ThreeParts", wire::text_payload("198.18.0"), false},
                    DiscoveryCase{"EmptyText", wire::text_payload(""), false},
                    DiscoveryCase{"NoPayload", {}, false}),
    [](const testing::TestParamInfo<DiscoveryCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which datagrams are taken

struct OwnCopyCase {
    const char* name;
    bool address_known;  // the address tool worked
};

class LinkOwnBroadcast : public testing::TestWithParam<OwnCopyCase> {};

// The peer lets the first copy go unanswered, so the own copy is surely seen
// while the link waits.
TEST_P(LinkOwnBroadcast, IsReceivedAndSkipped) {
    SKIP_UNLESS_ROOT();
    LinkSetup setup;
    setup.address_known = GetParam().address_known;
    PeerScript second_copy = [](Peer& peer, const Received& r) {
        if (peer.copies_of(r.header().xid) >= 2)
            answer_discovery(peer, r);
    };
    Outcome out = run_case(second_copy, discover_host, setup);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_STREQ(out.link.host_name,
                 GetParam().address_known ? netns::appliance_address(0).c_str() : "");
    ASSERT_EQ(out.link.results[0], 0);
    // Its own first copy, taken, would have been an empty reply and no address:
    // the link skipped it and sent again.
    EXPECT_EQ(out.link.text(0), netns::kStationAddress);
    EXPECT_GE(out.peer.size(), 2u);
}

// Shown by its name in test output.
void PrintTo(const OwnCopyCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Addresses, LinkOwnBroadcast,
                         testing::Values(OwnCopyCase{"OwnAddressKnown", true},
                                         OwnCopyCase{"OwnAddressUnknown", false}),
                         [](const testing::TestParamInfo<OwnCopyCase>& info) {
                             return std::string(info.param.name);
                         });

struct ThirdAddressCase {
    const char* name;
    int broadcast;
    std::string expected_text;
    size_t copies;  // the request's copies the peer received
};

class LinkThirdAddress : public testing::TestWithParam<ThirdAddressCase> {};

// On the first copy a datagram comes from a third address; the host answers
// the second copy.
TEST_P(LinkThirdAddress, IsSkippedOnlyForARequestToTheHost) {
    SKIP_UNLESS_ROOT();
    const ThirdAddressCase& c = GetParam();
    PeerScript script = [](Peer& peer, const Received& r) {
        PKT_REQ header = r.header();
        if (peer.copies_of(header.xid) == 1)
            send_to_appliance(
                peer.third_socket, r,
                wire::make_datagram(header.command, header.xid, wire::text_payload("foreign")));
        else
            answer(peer, r, wire::text_payload("1.2.3"));
    };
    int broadcast = c.broadcast;
    Outcome out = run_case(
        script,
        [broadcast](LinkReport& report) {
            know_host();
            char version[kBufferSize] = "";
            int len = kBufferSize - 1;
            int rc = IssueSendRequest(CMD_GET_FLASH_VERSION, version, 0, &len, broadcast);
            report.record(rc, len, version, sizeof version);
        },
        LinkSetup{}, true);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), c.expected_text);
    EXPECT_EQ(out.peer.size(), c.copies);
}

// Shown by its name in test output.
void PrintTo(const ThirdAddressCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Requests, LinkThirdAddress,
                         testing::Values(ThirdAddressCase{"ToTheHost", 0, "1.2.3", 2},
                                         ThirdAddressCase{"ByBroadcast", 1, "foreign", 1}),
                         [](const testing::TestParamInfo<ThirdAddressCase>& info) {
                             return std::string(info.param.name);
                         });

struct OtherUnitCase {
    const char* name;
    int cmd;
    std::string expected_text;  // the host's answer
};

class LinkOtherUnitsRequest : public testing::TestWithParam<OtherUnitCase> {};

// Units started together broadcast the same bytes (discovery is xid 0 on every
// unit). Another unit's copy arrives on the first send from a third address;
// the host answers only the second send.
TEST_P(LinkOtherUnitsRequest, IsNotTakenForTheHostsReply) {
    SKIP_UNLESS_ROOT();
    const OtherUnitCase& c = GetParam();
    std::string answer_text = c.expected_text;
    PeerScript script = [answer_text](Peer& peer, const Received& r) {
        if (peer.copies_of(r.header().xid) == 1)
            send_to_appliance(peer.third_socket, r, r.data());
        else
            answer(peer, r, wire::text_payload(answer_text));
    };
    int cmd = c.cmd;
    Outcome out = run_case(
        script,
        [cmd](LinkReport& report) {
            char text[kBufferSize] = "";
            int len = kBufferSize - 1;
            int rc = IssueSendRequest(cmd, text, 0, &len, 1);
            report.record(rc, len, text, sizeof text);
        },
        LinkSetup{}, true);
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    // The copy taken would have been an empty reply: it was skipped, and the
    // host's answer to the second send taken.
    EXPECT_EQ(out.link.text(0), c.expected_text);
    EXPECT_EQ(out.peer.size(), 2u);
}

// Shown by its name in test output.
void PrintTo(const OtherUnitCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Broadcasts, LinkOtherUnitsRequest,
    testing::Values(OtherUnitCase{"Discovery", CMD_DISCOVER_HOST, netns::kStationAddress},
                    OtherUnitCase{"VersionByBroadcast", CMD_GET_FLASH_VERSION, "1.2.3"}),
    [](const testing::TestParamInfo<OtherUnitCase>& info) { return std::string(info.param.name); });

TEST(LinkReply, OfEightBytesLeavesTheBufferUnchanged) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all({}), [](LinkReport& report) {
        know_host();
        unsigned char buffer[kBufferSize];
        std::memset(buffer, 'Q', sizeof buffer);
        int len = kBufferSize;
        int rc = IssueSendRequest(CMD_GET_MAC_ADDRESS, buffer, 0, &len, 0);
        report.record(rc, len, buffer, sizeof buffer);
    });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.reply_lens[0], 0);
    EXPECT_EQ(Bytes(out.link.buffers[0], out.link.buffers[0] + kBufferSize),
              Bytes(kBufferSize, 'Q'));
}

struct MalformedCase {
    const char* name;
    Bytes datagram;  // sent in answer to the first copy; the host answers the second
};

class LinkMalformedReply : public testing::TestWithParam<MalformedCase> {};

TEST_P(LinkMalformedReply, IsSkippedLikeAForeignOne) {
    SKIP_UNLESS_ROOT();
    Bytes bad = GetParam().datagram;
    PeerScript script = [bad](Peer& peer, const Received& r) {
        if (peer.copies_of(r.header().xid) == 1)
            send_to_appliance(peer.socket, r, bad);
        else
            answer(peer, r, wire::text_payload("good"));
    };
    Outcome out = run_case(script, ask_flash_version(1));
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), "good");
    EXPECT_EQ(out.peer.size(), 2u);
}

Bytes lying_length(int32_t length, const Bytes& payload) {
    Bytes bytes = wire::make_datagram(CMD_GET_FLASH_VERSION, 0, payload);
    put_int32_le(bytes.data() + 4, length);
    return bytes;
}

// Shown by its name in test output.
void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, LinkMalformedReply,
    testing::Values(MalformedCase{"LengthBeyondReceived",
                                  lying_length(100, wire::text_payload("bad"))},
                    MalformedCase{"LengthBelowHeader", lying_length(4, wire::text_payload("bad"))},
                    MalformedCase{"NegativeLength", lying_length(-8, wire::text_payload("bad"))},
                    MalformedCase{"ShorterThanHeader", Bytes{5, 0, 0, 0, 8}},
                    MalformedCase{"Empty", Bytes{}}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(LinkReply, BeyondTheCapacityIsCutAtTheCapacity) {
    SKIP_UNLESS_ROOT();
    Bytes payload;
    for (int i = 0; i < 40; ++i)
        payload.push_back(static_cast<unsigned char>('A' + i % 26));
    Outcome out = run_case(answer_all(payload), [](LinkReport& report) {
        know_host();
        unsigned char buffer[kBufferSize];
        std::memset(buffer, '.', sizeof buffer);
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a payload of bytes, not a string
        std::memcpy(buffer, "ping", 4);
        int len = 10;
        int rc = IssueSendRequest(CMD_ECHO, buffer, 4, &len, 0);
        report.record(rc, len, buffer, sizeof buffer);
        // A text reply beyond its buffer still ends inside it.
        char text[8];
        std::memset(text, 'x', sizeof text);
        rc = issue_text_request(CMD_GET_FLASH_VERSION, text, sizeof text);
        report.record(rc, 0, text, sizeof text);
    });
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.reply_lens[0], 10);
    Bytes expected(payload.begin(), payload.begin() + 10);
    expected.resize(kBufferSize, '.');
    EXPECT_EQ(Bytes(out.link.buffers[0], out.link.buffers[0] + kBufferSize), expected);
    ASSERT_EQ(out.link.results[1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.link.buffers[1]), 8),
              std::string("ABCDEFG\0", 8));
    ASSERT_GE(out.peer.size(), 1u);
    EXPECT_EQ(out.peer[0].data(), wire::make_datagram(CMD_ECHO, 0, {'p', 'i', 'n', 'g'}));
}

// ---------------------------------------------------------------------------
// Bounded waits, retransmission and late duplicates

struct RetransmitCase {
    const char* name;
    int unanswered;  // copies the peer lets go before it answers
};

class LinkRetransmission : public testing::TestWithParam<RetransmitCase> {};

TEST_P(LinkRetransmission, SendsTheSameBytesAgainUntilAnswered) {
    SKIP_UNLESS_ROOT();
    int unanswered = GetParam().unanswered;
    PeerScript script = [unanswered](Peer& peer, const Received& r) {
        if (peer.copies_of(r.header().xid) > unanswered)
            answer(peer, r, wire::text_payload("1.2.3"));
    };
    Outcome out = run_case(script, ask_flash_version(1));
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), "1.2.3");
    ASSERT_GE(out.peer.size(), static_cast<size_t>(unanswered + 1));
    for (const auto& copy : out.peer)
        EXPECT_EQ(copy.data(), out.peer[0].data());
    EXPECT_EQ(out.peer[0].data(), wire::make_datagram(CMD_GET_FLASH_VERSION, 0, {}));
    EXPECT_EQ(out.link.host_xid, 1);
}

// Shown by its name in test output.
void PrintTo(const RetransmitCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Copies, LinkRetransmission,
                         testing::Values(RetransmitCase{"FirstAnswered", 0},
                                         RetransmitCase{"SecondAnswered", 1},
                                         RetransmitCase{"FifthAnswered", 4}),
                         [](const testing::TestParamInfo<RetransmitCase>& info) {
                             return std::string(info.param.name);
                         });

PeerScript silent() {
    return [](Peer&, const Received&) {};
}

struct SilenceCase {
    const char* name;
    int cmd;
    int expected_sends;  // with the short waits
};

class LinkBoundedWait : public testing::TestWithParam<SilenceCase> {};

// A host that never answers: the exchange gives up after its sends and the
// request functions report -1, not their own request's bytes.
TEST_P(LinkBoundedWait, GivesUpAfterItsSends) {
    SKIP_UNLESS_ROOT();
    int cmd = GetParam().cmd;
    Outcome out = run_case(silent(), [cmd](LinkReport& report) {
        know_host();
        int result = 0;
        switch (cmd) {
            case CMD_POST_MESSAGE:
                result = PostMessageToUser(MSG_INFO, "Version 1.1");
                break;
            case CMD_MESSAGE_BOX:
                result = PostMessageBoxToUser("Are all LED's on?");
                break;
            case CMD_ACTIVATE_VIDEO_BARS:
                result = ActivateVideoBarScreen(800, 600);
                break;
            case CMD_DEACTIVATE_VIDEO_BARS:
                result = DeactivateVideoBarScreen();
                break;
            default: {
                char text[kBufferSize] = "";
                result = issue_text_request(cmd, text, kBufferSize) != 0 ? -1 : 0;
            }
        }
        report.record(result, 0, "", 1);
    });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.link.results[0], -1);
    ASSERT_EQ(out.peer.size(), static_cast<size_t>(GetParam().expected_sends));
    for (const auto& copy : out.peer) {
        EXPECT_EQ(copy.data(), out.peer[0].data());
        EXPECT_EQ(copy.header().command, cmd);
    }
}

// Shown by its name in test output.
void PrintTo(const SilenceCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Requests, LinkBoundedWait,
                         testing::Values(SilenceCase{"Version", CMD_GET_FLASH_VERSION, 5},
                                         SilenceCase{"StatusMessage", CMD_POST_MESSAGE, 5},
                                         SilenceCase{"VideoBars", CMD_ACTIVATE_VIDEO_BARS, 5},
                                         SilenceCase{"VideoBarsOff", CMD_DEACTIVATE_VIDEO_BARS, 5},
                                         SilenceCase{"Question", CMD_MESSAGE_BOX, 15}),
                         [](const testing::TestParamInfo<SilenceCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(LinkBoundedWait, DiscoveryWithNoHostFails) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(silent(), discover_host);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_NE(out.link.results[0], 0);
    EXPECT_STREQ(out.link.srv_addr, "");
    // Every send's own copy came back and was skipped: taken, it would have
    // ended the exchange after one send.
    EXPECT_EQ(out.peer.size(), 5u);
}

struct LateCase {
    const char* name;
    bool first_request_resent;
    std::string expected_second_text;
    int second_copies;  // copies of request xid 1 the peer received
};

class LinkLateDuplicate : public testing::TestWithParam<LateCase> {};

// Request xid 0 is answered "first" (after a resend, or at once); when request
// xid 1 arrives the peer first sends a stale datagram carrying xid 0, and
// answers xid 1 "second" on its second copy.
TEST_P(LinkLateDuplicate, IsSkippedOnlyForARequestSentMoreThanOnce) {
    SKIP_UNLESS_ROOT();
    const LateCase& c = GetParam();
    bool resend_first = c.first_request_resent;
    PeerScript script = [resend_first](Peer& peer, const Received& r) {
        PKT_REQ header = r.header();
        int copies = peer.copies_of(header.xid);
        if (header.xid == 0) {
            if (!resend_first || copies >= 2)
                answer(peer, r, wire::text_payload("first"));
        } else if (copies == 1) {
            send_to_appliance(peer.socket, r,
                              wire::make_datagram(header.command, 0, wire::text_payload("stale")));
        } else {
            answer(peer, r, wire::text_payload("second"));
        }
    };
    Outcome out = run_case(script, ask_flash_version(2));
    ASSERT_TRUE(out.ok) << out.error;
    ASSERT_EQ(out.link.results[0], 0);
    EXPECT_EQ(out.link.text(0), "first");
    ASSERT_EQ(out.link.results[1], 0);
    EXPECT_EQ(out.link.text(1), c.expected_second_text);
    int second_copies = 0;
    for (const auto& r : out.peer)
        second_copies += r.header().xid == 1 ? 1 : 0;
    EXPECT_EQ(second_copies, c.second_copies);
}

// Shown by its name in test output.
void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLateDuplicate,
                         testing::Values(LateCase{"AfterAResend", true, "second", 2},
                                         // No datagram lost: the xid is not looked at.
                                         LateCase{"NothingResent", false, "stale", 1}),
                         [](const testing::TestParamInfo<LateCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The request functions on the wire

struct AnswerCase {
    const char* name;
    int32_t answer;
};

class LinkMessageBox : public testing::TestWithParam<AnswerCase> {};

TEST_P(LinkMessageBox, PassesTheHostsAnswerThrough) {
    SKIP_UNLESS_ROOT();
    Outcome out =
        run_case(answer_all(wire::int_payload(GetParam().answer)), [](LinkReport& report) {
            know_host();
            int answer = PostMessageBoxToUser("Are all LED's on?");
            report.record(answer, 0, "", 1);
        });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.link.results[0], GetParam().answer);
    ASSERT_GE(out.peer.size(), 1u);
    EXPECT_EQ(out.peer[0].length, 26);
    EXPECT_EQ(out.peer[0].data(),
              wire::make_datagram(CMD_MESSAGE_BOX, 0, wire::text_payload("Are all LED's on?")));
}

// Shown by its name in test output.
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Answers, LinkMessageBox,
                         testing::Values(AnswerCase{"Yes", ANSWER_YES}, AnswerCase{"No", ANSWER_NO},
                                         AnswerCase{"Other", 42}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(LinkRequests, CarryTheirPayloadsAndReturnTheReplysFirstInteger) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all(wire::int_payload(123)), [](LinkReport& report) {
        know_host();
        report.record(PostMessageToUser(MSG_FAILURE, "x"), 0, "", 1);
        report.record(ActivateVideoBarScreen(0, 0), 0, "", 1);
        report.record(DeactivateVideoBarScreen(), 0, "", 1);
    });
    ASSERT_TRUE(out.ok) << out.error;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out.link.results[i], 123) << "request " << i;
    ASSERT_EQ(out.peer.size(), 3u);
    EXPECT_EQ(out.peer[0].length, 14);
    EXPECT_EQ(out.peer[0].data(),
              wire::make_datagram(CMD_POST_MESSAGE, 0, {0x04, 0x00, 0x00, 0x00, 'x', 0x00}));
    EXPECT_EQ(out.peer[1].data(), wire::make_datagram(CMD_ACTIVATE_VIDEO_BARS, 1, Bytes(8, 0)));
    EXPECT_EQ(out.peer[2].data(), wire::make_datagram(CMD_DEACTIVATE_VIDEO_BARS, 2, Bytes(4, 0)));
    for (const auto& r : out.peer)
        EXPECT_STREQ(r.to, netns::kStationAddress);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Exchanges that cannot start

TEST(LinkFailure, ReceivingPortAlreadyTakenFailsWithoutSending) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all(wire::text_payload("1.2.3")), [](LinkReport& report) {
        know_host();
        // Another exchange at the same moment holds port 8000 without address reuse.
        UniqueFd holder = bound_udp_socket("0.0.0.0", DIAG_PORT);
        char text[kBufferSize] = "";
        int rc = issue_text_request(CMD_GET_FLASH_VERSION, text, kBufferSize);
        report.record(holder.valid() ? rc : 0, 0, text, sizeof text);
    });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_NE(out.link.results[0], 0);
    EXPECT_TRUE(out.peer.empty());
}

TEST(LinkFailure, PayloadBeyondThePacketFailsWithoutSending) {
    SKIP_UNLESS_ROOT();
    Outcome out = run_case(answer_all({}), [](LinkReport& report) {
        know_host();
        std::vector<unsigned char> payload(PKT_MAX_PAYLOAD + 1, 'e');
        int len = static_cast<int>(payload.size());
        int rc = IssueSendRequest(CMD_ECHO, payload.data(), len, &len, 0);
        report.record(rc, len, "", 1);
    });
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_NE(out.link.results[0], 0);
    EXPECT_TRUE(out.peer.empty());
}

}  // namespace
