// probe-requests [--to ADDRESS] [--replies-each N] REQUEST...: inside the
// sandbox, sends each REQUEST in the appliance's packet format (xid 1, 2, ...
// in order) to ADDRESS port 8000 (default the station, 198.18.0.1;
// 255.255.255.255 is sent as a broadcast) from a socket bound to port 8000, as
// the appliance does. Then it prints every reply until N replies (default 1)
// came for each request, or 1 s passed without a datagram. Datagrams equal to
// one it sent (its own broadcasts) are skipped.
//
// REQUEST is CODE (no payload), CODE:STATUS:TEXT (a 32-bit status, then the
// text and its zero byte) or CODE::TEXT (the text and its zero byte).
// Output: "sent xid=X command=C size=S" per request, then
// "reply from A xid=X command=C size=S text=T" per reply (T: the payload up
// to its first zero byte, shown when it is printable).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "protocol/datagram.h"

namespace {

// The datagram for one REQUEST argument, or nothing when it cannot be read.
std::optional<wire::Bytes> build_request(const std::string& request_text, unsigned xid) {
    size_t colon = request_text.find(':');
    long code = std::strtol(request_text.substr(0, colon).c_str(), nullptr, 10);
    wire::Bytes payload;
    if (colon != std::string::npos) {
        size_t second = request_text.find(':', colon + 1);
        if (second == std::string::npos)
            return std::nullopt;
        std::string status = request_text.substr(colon + 1, second - colon - 1);
        if (!status.empty())
            payload = wire::int_payload(static_cast<std::int32_t>(
                static_cast<uint32_t>(std::strtol(status.c_str(), nullptr, 10))));
        const wire::Bytes text = wire::text_payload(request_text.substr(second + 1));
        payload.insert(payload.end(), text.begin(), text.end());
    }
    return wire::make_datagram(static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(xid),
                               payload);
}

std::string printable_text(const unsigned char* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size && bytes[i] != 0; ++i) {
        if (bytes[i] < 0x20 || bytes[i] > 0x7e)
            return "";
        text += static_cast<char>(bytes[i]);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "198.18.0.1";
    long replies_each = 1;
    std::vector<std::string> request_texts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--to" && i + 1 < argc)
            address = argv[++i];
        else if (arg == "--replies-each" && i + 1 < argc)
            replies_each = std::strtol(argv[++i], nullptr, 10);
        else
            request_texts.push_back(arg);
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::printf("socket: %s\n", std::strerror(errno));
        return 1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(wire::host_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::printf("bind: %s\n", std::strerror(errno));
        return 1;
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::host_port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        std::printf("not an address: %s\n", address.c_str());
        return 2;
    }
    std::set<wire::Bytes> sent;
    for (size_t i = 0; i < request_texts.size(); ++i) {
        std::optional<wire::Bytes> datagram =
            build_request(request_texts[i], static_cast<unsigned>(i + 1));
        if (!datagram) {
            std::printf("bad request: %s\n", request_texts[i].c_str());
            return 2;
        }
        if (sendto(fd, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) < 0) {
            std::printf("sendto: %s\n", std::strerror(errno));
            return 1;
        }
        sent.insert(*datagram);
        std::printf("sent xid=%zu command=%s size=%zu\n", i + 1,
                    request_texts[i].substr(0, request_texts[i].find(':')).c_str(),
                    datagram->size());
    }
    std::fflush(stdout);
    struct timeval quiet = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    size_t expected = request_texts.size() * static_cast<size_t>(replies_each);
    size_t replies = 0;
    while (replies < expected) {
        unsigned char data[wire::packet_capacity];
        struct sockaddr_in from {};
        socklen_t from_size = sizeof from;
        ssize_t n =
            recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0)
            break;  // quiet for a second: what was lost stays lost
        if (sent.count(wire::Bytes(data, data + n)))
            continue;
        char sender[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
        const std::optional<wire::Header> header = wire::read_header(data, static_cast<size_t>(n));
        if (!header) {
            std::printf("short datagram from %s size=%zd\n", sender, n);
            continue;
        }
        ++replies;
        std::printf(
            "reply from %s xid=%u command=%u size=%zd text=%s\n", sender,
            static_cast<unsigned>(header->xid), static_cast<unsigned>(header->command), n,
            printable_text(data + wire::header_size, static_cast<size_t>(n) - wire::header_size)
                .c_str());
        std::fflush(stdout);
    }
    return 0;
}
