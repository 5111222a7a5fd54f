/*
 * Drives the cache the way a caller would: look a datagram up, note it, store its reply, look it
 * up again. The tests cover a plain repetition, an xid reused with other contents, the limit of
 * the window, and a unit that runs twice with identical bytes.
 */
#include "replay_cache.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(ReplayCache, RepeatOfAnAnsweredRequestGetsTheSameReply) {
    ReplayCache cache;
    Bytes request = build_datagram(CMD_GET_MAC_ADDRESS, 7, {});
    Bytes reply;
    EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
    replay_note_request(cache, request);
    // Noted but not answered yet, so a repetition arriving now must neither run again nor be given
    // a reply.
    EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::pending);
    Bytes first_reply = build_datagram(CMD_GET_MAC_ADDRESS, 7, text_payload("02:00:00:00:00:01"));
    replay_note_reply(cache, request, first_reply);
    ASSERT_EQ(replay_lookup(cache, request, reply), ReplayState::answered);
    EXPECT_EQ(reply, first_reply);
}

TEST(ReplayCache, SameXidWithOtherBytesIsANewRequest) {
    ReplayCache cache;
    Bytes question = build_datagram(CMD_MESSAGE_BOX, 4, text_payload("one?"));
    replay_note_request(cache, question);
    replay_note_reply(cache, question, build_datagram(CMD_MESSAGE_BOX, 4, int_payload(6)));
    Bytes other = build_datagram(CMD_MESSAGE_BOX, 4, text_payload("two?"));
    Bytes reply;
    // Command and xid are the same and only the text differs; matching on the xid alone would give
    // the answer to the first question to the second.
    EXPECT_EQ(replay_lookup(cache, other, reply), ReplayState::unseen);
}

TEST(ReplayCache, OnlyTheLastFewRequestsAreKept) {
    ReplayCache cache;
    Bytes first = build_datagram(CMD_GET_TIME, 1, {});
    replay_note_request(cache, first);
    replay_note_reply(cache, first, build_datagram(CMD_GET_TIME, 1, text_payload("t")));
    // Adds xids 2 to 5, four requests for a window of four, which pushes out xid 1 although it was
    // answered.
    for (std::uint16_t xid = 2; xid < 2 + REPLAY_WINDOW; ++xid)
        replay_note_request(cache, build_datagram(CMD_GET_TIME, xid, {}));
    Bytes reply;
    EXPECT_EQ(replay_lookup(cache, first, reply), ReplayState::unseen);
}

TEST(ReplayCache, ASecondRunOfTheUnitIsNotTakenForRepeats) {
    // A shortest run: discovery, banner, two notices, a failure, the end marker.
    std::vector<Bytes> run;
    run.push_back(build_datagram(CMD_DISCOVER_HOST, 0, {}));
    for (std::uint16_t xid = 1; xid <= 5; ++xid)
        run.push_back(
            build_datagram(CMD_POST_MESSAGE, xid, text_payload("m" + std::to_string(xid))));
    ReplayCache cache;
    Bytes reply;
    for (const Bytes& request : run) {
        ASSERT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
        replay_note_request(cache, request);
        replay_note_reply(cache, request, build_datagram(7, 0, int_payload(0)));
    }
    // The unit starts again with the same bytes: every request is new again.
    for (const Bytes& request : run) {
        EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
        replay_note_request(cache, request);
        replay_note_reply(cache, request, build_datagram(7, 0, int_payload(0)));
    }
}

}  // namespace
}  // namespace station
