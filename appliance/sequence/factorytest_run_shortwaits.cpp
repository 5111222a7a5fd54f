// Test-only build of factorytest-run: the host link's waits shortened, so runs
// against a host that never answers end quickly.

#include "hostlink/pktsend.h"
#include "sequence/run_tests.h"

int main(int argc, char** argv) {
    LinkTimings timings;
    timings.reply_wait_ms = 200;
    timings.max_sends = 5;
    timings.question_resend_ms = 200;
    timings.question_wait_ms = 3000;
    SetLinkTimings(timings);
    return factorytest_run_main(argc, argv);
}
