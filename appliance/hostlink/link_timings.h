#pragma once
// How long the host link waits. The build picks the definition of
// link_timings(): link_timings.cpp in the shipped program (the figures
// below), testkit/short_link_waits.cpp in the test-only programs and link tests
// that run against a host that never answers.

#include "protocol/unit_waits.h"

// The program's own waits: a request is sent again after REPLY_WAIT_MS
// without a reply and fails after MAX_SENDS sends; an operator question is
// sent again every QUESTION_RESEND_MS and fails after QUESTION_WAIT_MS.
// The first three are the protocol's: stations rely on them.
constexpr int REPLY_WAIT_MS = wire::reply_wait_ms;
constexpr int MAX_SENDS = wire::max_sends;
constexpr int QUESTION_RESEND_MS = wire::question_resend_ms;
constexpr int QUESTION_WAIT_MS = 30 * 60 * 1000;

// One set of the link's waits.
struct LinkTimings {
    int reply_wait_ms;       // wait for a reply before sending again
    int max_sends;           // sends before an exchange fails
    int question_resend_ms;  // a question is sent again this often
    int question_wait_ms;    // and given up after this long
};

// The waits in force; the same for the whole run.
const LinkTimings& link_timings();
