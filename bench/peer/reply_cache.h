#pragma once
// Replies remembered for repeated requests: an appliance that did not get an
// answer sends the very same datagram again, and must get the very same reply
// (a repeated question must not use up the next scripted answer).
// Unlike the station's replay cache (station/replay_cache.h), one serves every
// sender, and it remembers silence: a repeat of a request left unanswered stays
// unanswered. Every reply is made at once, so nothing is ever pending.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace peer {

struct CachedReply {
    std::uint32_t source_address = 0;                // IPv4, network order
    std::vector<std::uint8_t> request;               // the request's bytes (xid included)
    std::optional<std::vector<std::uint8_t>> reply;  // nothing when the host stayed silent
};

// The most recent requests, oldest first. Kept short: a repeat comes within
// seconds, and a long memory would take a wrapped xid for a repeat.
struct ReplyCache {
    std::deque<CachedReply> entries;
    std::size_t capacity = 256;
};

// The entry for a request with the same source address and bytes, if any.
const CachedReply* find_cached_reply(const ReplyCache& cache, std::uint32_t source_address,
                                     const std::uint8_t* request, std::size_t size);

// Remembers a request and its reply, forgetting the oldest beyond capacity.
void remember_reply(ReplyCache& cache, CachedReply entry);

}  // namespace peer
