// Short link waits, linked only into test programs (factorytest-shortwaits,
// factorytest-run-shortwaits and the link tests) in the place of the
// appliance's own (appliance/hostlink/link_timings.cpp), so that runs against
// a host that never answers end quickly. As many sends as the program makes; a
// question is put 15 times, every 200 ms.

#include "hostlink/link_timings.h"

const LinkTimings& link_timings() {
    static constexpr LinkTimings kShortWaits{200, MAX_SENDS, 200, 3000};
    return kShortWaits;
}
