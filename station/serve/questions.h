#pragma once
// The units' questions: put to the operator one at a time on the terminal and
// the web page, or answered by the answer script or the fixed answer; each
// answer recorded with the unit's session before it is sent, and one the
// database refused kept until the unit asks again.

#include <cstdint>

#include "request_batch.h"
#include "state.h"

namespace station {

// Puts the unit's question to the operator (or the script, or the fixed
// answer, taken into answers).
void put_question(Station& station, RequestBatch& answers, Unit& unit, const os::Datagram& datagram,
                  const Request& request, const RequestReply& reply, long long read_us);

// A resend of a question whose answer is known but not yet recorded: try to
// record it (in batch) and send it again. Returns whether the resend was one.
bool retry_unrecorded_answer(Station& station, RequestBatch& batch, std::uint32_t key,
                             const Bytes& request);

// Shows the question at the head on the terminal, unless it is on show.
void show_question(Station& station);

// Reads what the operator typed; each line answers the question on show.
void read_operator(Station& station);

// Takes the answers the web page posted: the first answer to a question
// wins, whether from the page or the terminal, and the page is told which.
void take_web_answers(Station& station);

}  // namespace station
