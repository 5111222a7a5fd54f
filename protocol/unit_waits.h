#pragma once
// How long the appliance waits on the link: what a station must answer within
// for its reply to be heard.

namespace wire {

// A request is sent again after this long without a reply...
inline constexpr int reply_wait_ms = 1000;
// ...and fails after this many sends.
inline constexpr int max_sends = 5;
// A question for the operator is sent again this often while it waits.
inline constexpr int question_resend_ms = 2000;

}  // namespace wire
