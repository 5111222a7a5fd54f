// Test-only build of the program: the same sequence with the host link's waits
// shortened, so runs against a host that never answers end quickly.

#include "hostlink/pktsend.h"
#include "sequence/main.h"

int main(int, char**) {
    LinkTimings timings;
    timings.reply_wait_ms = 200;
    timings.max_sends = 5;
    timings.question_resend_ms = 200;
    timings.question_wait_ms = 3000;
    SetLinkTimings(timings);
    return RunFactorySequence();
}
