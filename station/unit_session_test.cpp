/*
 * Checks that a unit's session survives being turned into stored form and read back. One test
 * feeds xids to a log and compares its gap text and stored text, then parses the stored text
 * again. The other saves sessions of two stations in one temporary database, loads those of one
 * station and looks up its requests in the loaded resend memory.
 */
#include "unit_session.h"

#include <gtest/gtest.h>

#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

TEST(XidLog, CountsOnPastTheSixteenBitsAndNamesWhatIsMissing) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> xids;
        std::int64_t last;
        const char* missing;
        const char* stored;
    };
    // In "past 65535", xid 0 after 65535 counts as 65536, the value nearest the highest so far,
    // and 1 as 65537. The first xid counts as itself, so 0-65533 is missing. "many gaps" names
    // five ranges before the dots.
    const Case cases[] = {
        {"all seen", {0, 1, 2, 3}, 3, "", "0-3"},
        {"repeats and disorder", {0, 2, 1, 2, 0, 3}, 3, "", "0-3"},
        {"one lost", {0, 1, 3}, 3, "2", "0-1,3"},
        {"start lost", {4, 5}, 5, "0-3", "4-5"},
        {"end lost", {0, 1}, 3, "2-3", "0-1"},
        {"past 65535", {65534, 65535, 0, 1}, 65537, "0-65533", "65534-65537"},
        {"many gaps", {0, 2, 4, 6, 8, 10, 12}, 12, "1, 3, 5, 7, 9, ...", "0,2,4,6,8,10,12"},
    };
    for (const Case& c : cases) {
        XidLog log;
        for (std::uint16_t xid : c.xids)
            xid_note(log, xid);
        EXPECT_EQ(xid_missing_text(log, c.last), c.missing) << c.name;
        EXPECT_EQ(xid_log_text(log), c.stored) << c.name;
        EXPECT_EQ(xid_log_text(parse_xid_log(xid_log_text(log))), c.stored) << c.name;
    }
    // One bad part empties the whole log: "1," loses its readable 1, and "5-7,6" fails because its
    // ranges overlap.
    for (const char* bad : {"x", "3-1", "1,1", "-4", "1,", "5-7,6"})
        EXPECT_TRUE(parse_xid_log(bad).ranges.empty()) << bad;
}

TEST(SessionStore, ASessionComesBackAsItWasSavedWithOnlyTheRepliesThatMustNotRunTwice) {
    testing::TempDir dir;
    Database db = open_database(testing::test_store(dir.path, "sessions"));
    SessionRow saved;
    saved.station = "line-1";
    saved.station_address = "198.18.0.1";
    saved.unit = "198.18.0.7";
    saved.run_id = std::nullopt;
    for (std::uint16_t xid : {0, 1, 2, 4})
        xid_note(saved.xids, xid);
    saved.commands_seen = 0x85;
    saved.last_heard_at = "2026-12-21T07:00:00.000Z";
    Bytes message = wire::make_datagram(wire::post_message, 1, Bytes{0, 0, 0, 0, 'x', 0});
    Bytes echo = wire::make_datagram(wire::echo, 2, Bytes{1, 2});
    Bytes question = wire::make_datagram(wire::message_box, 4, Bytes{'q', 0});
    replay_note_request(saved.replays, message);
    replay_note_reply(saved.replays, message,
                      wire::make_datagram(wire::post_message, 1, int_payload(0)));
    replay_note_request(saved.replays, echo);
    replay_note_reply(saved.replays, echo, echo);
    replay_note_request(saved.replays, question);  // pending: asked again after a restart
    save_session(db, saved);
    saved.run_first_xid = 1;
    // The first save held run_first_xid 0, so loading a single row with 1 shows the replacement.
    save_session(db, saved);  // a second save replaces the first

    // Another station of the same database, on a LAN with the same addresses.
    SessionRow other = saved;
    // Only the station name tells the two rows apart; unit and address are equal. Were it not part
    // of the row's identity, this save would overwrite line-1's 1 with 9.
    other.station = "line-2";
    other.run_first_xid = 9;
    save_session(db, other);

    std::vector<SessionRow> loaded = load_sessions(db, "line-1");
    ASSERT_EQ(loaded.size(), 1u);
    const SessionRow& back = loaded[0];
    EXPECT_EQ(back.station, "line-1");
    EXPECT_EQ(back.unit, saved.unit);
    EXPECT_EQ(back.station_address, saved.station_address);
    // No open run must come back as no value, not as run 0.
    EXPECT_FALSE(back.run_id);
    EXPECT_EQ(back.run_first_xid, 1);
    EXPECT_EQ(xid_log_text(back.xids), "0-2,4");
    EXPECT_EQ(back.commands_seen, 0x85u);
    Bytes reply;
    EXPECT_EQ(replay_lookup(back.replays, message, reply), ReplayState::answered);
    EXPECT_EQ(reply, wire::make_datagram(wire::post_message, 1, int_payload(0)));
    EXPECT_EQ(replay_lookup(back.replays, echo, reply), ReplayState::unseen);
    EXPECT_EQ(replay_lookup(back.replays, question, reply), ReplayState::unseen);
    // Damaged resend memory is read as far as it goes, never past its end.
    Bytes damaged = encode_replays(saved.replays);
    // Only the answered message was encoded, so the cut falls in the sole entry and none is left.
    damaged.resize(damaged.size() - 3);
    EXPECT_TRUE(decode_replays(damaged).entries.empty());
}

}  // namespace
}  // namespace station
