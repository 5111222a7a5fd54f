// The shipped program's link waits.

#include "hostlink/link_timings.h"

// Returns a reference to one constant set of waits, valid until the program ends.
const LinkTimings& link_timings() {
    static constexpr LinkTimings kProgramWaits{REPLY_WAIT_MS, MAX_SENDS, QUESTION_RESEND_MS,
                                               QUESTION_WAIT_MS};
    return kProgramWaits;
}
