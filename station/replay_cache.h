#pragma once
// Retransmissions: a unit that repeats a request (same xid, same bytes) gets
// the reply it was given before, and the request does not run again.
// Unlike the scripted peer's reply cache (bench/peer/reply_cache.h), one is kept
// per unit and knows a request still waiting for its reply (a repeat of it is
// neither run nor answered), and a unit's fresh run forgets its last run.

#include <cstddef>
#include <deque>

#include "wire.h"

namespace station {

// What the cache knows of one request of one unit.
enum class ReplayState {
    unseen,    // a new request: run it
    pending,   // seen, its reply not yet made (the operator is deciding)
    answered,  // seen and answered: send the cached reply again
};

struct ReplayEntry {
    Bytes request;  // the whole datagram
    Bytes reply;    // empty while pending
    bool answered = false;
};

// The last few requests of one unit; the appliance has one exchange at a time,
// so a short window covers every genuine repetition.
struct ReplayCache {
    std::deque<ReplayEntry> entries;
};

constexpr std::size_t REPLAY_WINDOW = 4;

// Looks the datagram up; for answered requests, reply receives the cached reply.
ReplayState replay_lookup(const ReplayCache& cache, const Bytes& request, Bytes& reply);

// Notes a new request as pending. A fresh run (xid 0 that is not a repetition)
// forgets the previous run's requests first.
void replay_note_request(ReplayCache& cache, const Bytes& request);

// Stores the reply made for a noted request.
void replay_note_reply(ReplayCache& cache, const Bytes& request, const Bytes& reply);

}  // namespace station
