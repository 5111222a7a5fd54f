#include "replay_cache.h"

namespace station {

namespace {

std::uint16_t xid_of(const Bytes& datagram) {
    return datagram.size() >= 4 ? wire::get_uint16_le(datagram.data() + 2) : 0;
}

}  // namespace

ReplayState replay_lookup(const ReplayCache& cache, const Bytes& request, Bytes& reply) {
    for (const ReplayEntry& entry : cache.entries) {
        if (entry.request != request)
            continue;
        if (!entry.answered)
            return ReplayState::pending;
        reply = entry.reply;
        return ReplayState::answered;
    }
    return ReplayState::unseen;
}

void replay_note_request(ReplayCache& cache, const Bytes& request) {
    if (xid_of(request) == 0)
        cache.entries.clear();
    cache.entries.push_back(ReplayEntry{request, {}, false});
    // A fifth request drops the oldest, even one still pending.
    while (cache.entries.size() > REPLAY_WINDOW)
        cache.entries.pop_front();
}

void replay_note_reply(ReplayCache& cache, const Bytes& request, const Bytes& reply) {
    // A request no longer in the window is not found, and its reply is not kept.
    for (ReplayEntry& entry : cache.entries) {
        if (entry.request == request && !entry.answered) {
            entry.reply = reply;
            entry.answered = true;
            return;
        }
    }
}

}  // namespace station
