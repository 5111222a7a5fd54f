// The station's request parsing on arbitrary datagrams.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "protocol/header.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const station::ParsedRequest parsed = station::parse_request(data, size);
    require(std::strlen(station::fault_name(parsed.fault)) > 0, "every fault has a name");
    // The checks from here on hold only for accepted datagrams.
    if (parsed.fault != station::RequestFault::none) {
        require(!parsed.detail.empty(), "a refused datagram says why");
        return 0;
    }
    const station::Request& request = parsed.request;
    // Must come before the payload check: size - header_size is unsigned and would wrap for a
    // shorter datagram.
    require(size >= wire::header_size && size <= wire::packet_capacity,
            "a request fits the appliance's packet buffer");
    require(static_cast<std::size_t>(request.header.length) == size,
            "a request's length is the bytes received");
    require(request.payload.size() == size - wire::header_size,
            "the payload is everything after the header");
    // An empty payload skips memcmp, since its data() may be null.
    require(request.payload.empty() || std::memcmp(request.payload.data(), data + wire::header_size,
                                                   request.payload.size()) == 0,
            "the payload is the datagram's bytes");
    require(!station::command_name(request.header.command).empty(), "every code has a name");
    require(request.text.find('\0') == std::string::npos, "a text stops at its zero byte");
    // The text has to leave room for its zero byte: a payload of 3 bytes allows at most 2
    // characters. Empty text is let through separately because 0 < 0 fails for an empty payload.
    require(request.text.size() < request.payload.size() || request.text.empty(),
            "a text lies inside the payload");

    // The echo of a request, built the station's way, is the request's own datagram.
    const station::Bytes reply = station::build_reply(request.header, request.payload);
    // The size is compared first, so memcmp can't read past a shorter reply. Equality also shows
    // that parsing lost nothing of the header.
    require(reply.size() == size && std::memcmp(reply.data(), data, size) == 0,
            "an echo reply is byte for byte the request");
    return 0;
}
