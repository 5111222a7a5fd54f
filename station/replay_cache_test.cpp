#include "replay_cache.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(ReplayCache, RepeatOfAnAnsweredRequestGetsTheSameReply) {
    ReplayCache cache;
    Bytes request = wire::make_datagram(wire::get_mac_address, 7, {});
    Bytes reply;
    EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
    replay_note_request(cache, request);
    EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::pending);
    Bytes first_reply =
        wire::make_datagram(wire::get_mac_address, 7, text_payload("02:00:00:00:00:01"));
    replay_note_reply(cache, request, first_reply);
    ASSERT_EQ(replay_lookup(cache, request, reply), ReplayState::answered);
    EXPECT_EQ(reply, first_reply);
}

TEST(ReplayCache, SameXidWithOtherBytesIsANewRequest) {
    ReplayCache cache;
    Bytes question = wire::make_datagram(wire::message_box, 4, text_payload("one?"));
    replay_note_request(cache, question);
    replay_note_reply(cache, question, wire::make_datagram(wire::message_box, 4, int_payload(6)));
    Bytes other = wire::make_datagram(wire::message_box, 4, text_payload("two?"));
    Bytes reply;
    EXPECT_EQ(replay_lookup(cache, other, reply), ReplayState::unseen);
}

TEST(ReplayCache, OnlyTheLastFewRequestsAreKept) {
    ReplayCache cache;
    Bytes first = wire::make_datagram(wire::get_time, 1, {});
    replay_note_request(cache, first);
    replay_note_reply(cache, first, wire::make_datagram(wire::get_time, 1, text_payload("t")));
    for (std::uint16_t xid = 2; xid < 2 + REPLAY_WINDOW; ++xid)
        replay_note_request(cache, wire::make_datagram(wire::get_time, xid, {}));
    Bytes reply;
    EXPECT_EQ(replay_lookup(cache, first, reply), ReplayState::unseen);
}

TEST(ReplayCache, ASecondRunOfTheUnitIsNotTakenForRepeats) {
    // A shortest run: discovery, banner, two notices, a failure, the end marker.
    std::vector<Bytes> run;
    run.push_back(wire::make_datagram(wire::discover_host, 0, {}));
    for (std::uint16_t xid = 1; xid <= 5; ++xid)
        run.push_back(
            wire::make_datagram(wire::post_message, xid, text_payload("m" + std::to_string(xid))));
    ReplayCache cache;
    Bytes reply;
    for (const Bytes& request : run) {
        ASSERT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
        replay_note_request(cache, request);
        replay_note_reply(cache, request, wire::make_datagram(7, 0, int_payload(0)));
    }
    // The unit starts again with the same bytes: every request is new again.
    for (const Bytes& request : run) {
        EXPECT_EQ(replay_lookup(cache, request, reply), ReplayState::unseen);
        replay_note_request(cache, request);
        replay_note_reply(cache, request, wire::make_datagram(7, 0, int_payload(0)));
    }
}

}  // namespace
}  // namespace station
