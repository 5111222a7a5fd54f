#pragma once
// What the request path (server.cpp) lends the other rooms of the station:
// sending a reply, and committing a batch of requests or answers.

#include "request_batch.h"
#include "state.h"

namespace station {

// Sends a reply; read_us, when not -1, is when its request was read, for the
// service times. While a batch is released the reply is held until the
// batch's console lines are written.
void send_reply(Station& station, const in_addr& to, const in_addr& local, const Bytes& reply,
                long long read_us = -1);

// Writes the console lines waiting, then sends the replies held back for
// them, and sends replies at once again.
void send_held_replies(Station& station);

// Commits the batch and releases what waited for it; when the commit fails,
// every request of the batch is undone and stays unanswered.
void finish_batch(Station& station, RequestBatch& batch);

}  // namespace station
