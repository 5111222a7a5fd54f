/*
 * Turns what a unit reports during its run into database records, operator display effects and a
 * reply payload. A status message is stored first, then read for a MAC address outcome, and last,
 * if it is the end marker, closes the run. Database writes are made at once within the caller's
 * transaction, while notes and tile changes are collected in the reply's effects to be shown after
 * the commit. The MAC address and colour bar requests build their replies in the same way, without
 * going through the message path.
 */
#include "run_messages.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "bar_screen.h"
#include "mac_pool.h"
#include "operator_view.h"
#include "protocol/mac_outcome.h"
#include "protocol/step_texts.h"
#include "records.h"
#include "time_text.h"
#include "verdict.h"

namespace station {

namespace {

// A text shorter than the prefix compares unequal rather than throwing, because compare clamps the
// length to what is there.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a message is one the unit sends as it begins a step of its tests
// ("TESTING FLASH.", "Testing video at ...", "PRESS THE RESET BUTTON.").
bool starts_a_step(const std::string& text) {
    // Kept in lower case because only the unit's text is lowered for the comparison. The trailing
    // blank counts: "TESTING FLASH." matches, "TESTING" alone does not.
    static const std::string kTesting = "testing ";
    if (text.size() >= kTesting.size() &&
        std::equal(kTesting.begin(), kTesting.end(), text.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return true;
    return text == wire::reset_test_started;
}

// What follows these prefixes is taken as the address, unaltered. The second one also finds the
// attempt again when its outcome arrives.
const std::string kPreviouslySet = wire::mac_previously_set;
const std::string kAttempting = wire::mac_attempting;

// What the unit says of its MAC address: the one it carried, the one it
// tries, or whether programming it worked.
void read_mac_outcome(Effects& effects, Station& station, const Unit& unit, const Request& request,
                      std::int64_t run_id, const std::string& at) {
    Database& db = *station.db;
    if (starts_with(request.text, kPreviouslySet)) {
        const std::string carried = request.text.substr(kPreviouslySet.size());
        set_run_mac(db, run_id, carried);
        effect_tile(effects, station.io, unit, [carried](UnitTile& tile) { tile.mac = carried; });
        // This can come back with neither an address nor a discrepancy, and then nothing is shown
        // beyond the tile's address.
        MacSettlement noted = note_mac_carried(db, run_id, unit.session.unit, carried, at,
                                               station.settings.station_name);
        if (noted.address) {
            effect_note(effects, station.io, unit,
                        mac_text(*noted.address) + " is in this unit: never offered");
        } else if (!noted.discrepancy.empty()) {
            add_discrepancy(db, run_id, at, noted.discrepancy);
            effect_message(effects, station.io, unit, wire::message_failure,
                           "MAC ADDRESS DISCREPANCY: " + noted.discrepancy);
        }
    } else if (starts_with(request.text, kAttempting)) {
        const std::string attempted = request.text.substr(kAttempting.size());
        set_run_mac(db, run_id, attempted);
        effect_tile(effects, station.io, unit,
                    [attempted](UnitTile& tile) { tile.mac = attempted; });
    } else if (request.text == wire::mac_programmed || request.text == wire::mac_not_programmed) {
        bool programmed = request.text == wire::mac_programmed;
        // The outcome message is matched whole and carries no address, so the address is taken
        // from the run's latest attempt message, which an earlier take_message call stored.
        MacSettlement settled =
            settle_mac(db, run_id, programmed, latest_message_after(db, run_id, kAttempting), at,
                       station.settings.station_name);
        if (settled.address) {
            effect_note(effects, station.io, unit,
                        mac_text(*settled.address) + (programmed ? " programmed" : " failed"));
        } else {
            add_discrepancy(db, run_id, at, settled.discrepancy);
            effect_message(effects, station.io, unit, wire::message_failure,
                           "MAC ADDRESS DISCREPANCY: " + settled.discrepancy);
        }
    }
}

// The requests the unit's run did not send, for its record: those before the
// run began, then the gaps in it.
std::string requests_not_seen(const Unit& unit, std::int64_t xid) {
    // With a first xid of 1 or less only the gaps are returned. A first xid of 2 gives "1 (before
    // this run began)"; 5 gives "1-4 (before this run began)", followed by a comma and the gaps if
    // there are some.
    std::string missing = xid_missing_text(unit.session.xids, xid);
    if (unit.session.run_first_xid <= 1)
        return missing;
    std::string before_run =
        "1" + (unit.session.run_first_xid > 2 ? "-" + std::to_string(unit.session.run_first_xid - 1)
                                              : std::string());
    return before_run + " (before this run began)" + (missing.empty() ? "" : ", " + missing);
}

// The unit's end marker: its run is judged and ended.
void end_run(Effects& effects, Station& station, Unit& unit, std::int64_t run_id, std::int64_t xid,
             const std::string& at) {
    // What the station itself observed of the traffic goes into the judgement along with the run's
    // records.
    RunTraffic traffic;
    traffic.commands_seen = unit.session.commands_seen;
    traffic.requests_not_seen = requests_not_seen(unit, xid);
    traffic.station_version = station.settings.firmware_version;
    Judgement judgement = finish_run(*station.db, run_id, at, traffic);
    effect_note(effects, station.io, unit,
                "run " + std::to_string(run_id) + " ended: " + judgement.verdict);
    // The end time is captured here, when the run is judged, so a delay before the effect is
    // applied does not shift it.
    effect_tile(effects, station.io, unit, [judgement, ended = wall_clock_ms()](UnitTile& tile) {
        tile.verdict = judgement.verdict;
        tile.verdict_reason = judgement.verdict == VERDICT_PASS ? "" : judgement.reason;
        tile.run_ended_wall_ms = ended;
    });
    if (judgement.verdict != VERDICT_PASS)
        effect_note(effects, station.io, unit,
                    "run " + std::to_string(run_id) + ": " + judgement.reason);
    effects.ended_runs.push_back(run_id);
    // With the id cleared, open_run begins a new run instead of adding to this one.
    unit.session.run_id.reset();
}

}  // namespace

// The session must already have an open run, which open_run sees to, since its id is dereferenced
// unchecked. The message is added before the later steps so that they can find it in the database.
RequestReply take_message(Station& station, Unit& unit, const Request& request, std::int64_t xid) {
    RequestReply reply;
    // The unit gets 0 whatever the message leads to, even a MAC discrepancy or a failed verdict.
    reply.payload = int_payload(0);
    Effects& effects = reply.effects;
    effect_message(effects, station.io, unit, request.status, request.text);
    const std::string at = now_text();
    const std::int64_t run_id = *unit.session.run_id;
    add_message(*station.db, run_id, at, request.status, request.text);
    effect_tile(effects, station.io, unit,
                [status = request.status, text = request.text](UnitTile& tile) {
                    tile.last_message = text;
                    tile.last_status = status;
                    // Other messages replace only the last message, so the tile keeps naming the
                    // step they belong to.
                    if (status == wire::message_title || starts_a_step(text))
                        tile.step = text;
                    tile.last_heard_wall_ms = wall_clock_ms();
                });
    read_mac_outcome(effects, station, unit, request, run_id, at);
    // Comes last because it clears the session's run id, and the MAC outcome must be in the
    // records before the verdict.
    if (request.status == wire::message_end)
        end_run(effects, station, unit, run_id, xid, at);
    return reply;
}

RequestReply mac_reply(Station& station, Unit& unit) {
    RequestReply reply;
    std::optional<MacAddress> address =
        allocate_mac(*station.db, unit.session.unit, unit.session.run_id, now_text(),
                     station.settings.station_name);
    // No address is answered with an empty text. The pool's ranges are looked up only to tell the
    // operator whether a pool is missing or used up.
    if (!address) {
        effect_note(reply.effects, station.io, unit,
                    pool_ranges(*station.db).empty() ? "no MAC address to give (no pool set)"
                                                     : "no MAC address to give (pool empty)");
        reply.payload = text_payload("");
        return reply;
    }
    std::string text = mac_text(*address);
    effect_note(reply.effects, station.io, unit, "MAC address offered: " + text);
    effect_tile(reply.effects, station.io, unit, [text](UnitTile& tile) { tile.mac = text; });
    // An address can be given out without an open run; then it is only absent from a run's record.
    if (unit.session.run_id)
        set_run_mac(*station.db, *unit.session.run_id, text);
    reply.payload = text_payload(text);
    return reply;
}

RequestReply bars_reply(const Station& station, const Unit& unit, const Request& request, bool on) {
    RequestReply reply;
    BarScreen screen;
    screen.on = on;
    screen.unit = unit.session.unit;
    if (on) {
        // Only 0x0 asks for the station's default size. A request with one side zero, such as
        // 0x600, is passed on as it stands.
        bool default_resolution = request.width == 0 && request.height == 0;
        screen.width = default_resolution ? station.settings.default_width : request.width;
        screen.height = default_resolution ? station.settings.default_height : request.height;
        screen.bar_width = station.settings.bar_width;
        effect_note(reply.effects, station.io, unit,
                    "colour bars on at " + std::to_string(screen.width) + "x" +
                        std::to_string(screen.height) + ", bar width " +
                        std::to_string(screen.bar_width));
    } else {
        effect_note(reply.effects, station.io, unit, "colour bars off");
    }
    if (station.settings.screen_file) {
        try {
            // A screen file that cannot be written is logged and the unit still gets its normal
            // reply. Exceptions not derived from runtime_error pass through to the caller.
            write_bar_screen(*station.settings.screen_file, screen);
        } catch (const std::runtime_error& error) {
            log_line(station.io, error.what());
        }
    }
    // The unit learns the bar width from this number; turning the bars off is answered with 0.
    reply.payload = int_payload(on ? station.settings.bar_width : 0);
    return reply;
}

}  // namespace station
