/*
 * Writes what the operator sees to the log stream, the console stream and, when there is one, the
 * tile board. Most functions show their text at once; the effect_ functions queue lines and tile
 * changes in an Effects, which show_effects plays back later. question_shown is shared with the
 * code that prints prompts: console_write ends an open prompt and clears the flag, so that the
 * prompt is printed again afterwards. writes_failed and writes_succeeded raise and lower one
 * standing alarm, held in write_failure and failed_writes.
 */
#include "operator_view.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "console.h"
#include "records.h"
#include "report.h"
#include "time_text.h"

namespace station {

void log_line(const StationIo& io, const std::string& text) {
    std::fprintf(io.log, "diaghost: %s\n", text.c_str());
    // Flushed per line, unlike the console, so a crash does not lose lines already logged.
    std::fflush(io.log);
}

void console_put(const StationIo& io, const std::string& text) {
    std::fputs(text.c_str(), io.console);
}

void flush_console(const StationIo& io) {
    std::fflush(io.console);
}

void console_write(Station& station, const std::string& text) {
    // A prompt on show has no line end yet; without this newline the text would run on behind it.
    if (station.question_shown) {
        console_put(station.io, "\n");
        station.question_shown = false;
    }
    console_put(station.io, text);
}

void note(Station& station, const Unit& unit, const std::string& text) {
    console_write(station, note_line(unit.session.unit, text, station.io.colour));
}

void alarm_note(Station& station, const std::string& unit, const std::string& text) {
    console_write(station, message_line(unit, wire::message_failure, text, station.io.colour));
}

void change_tile(const StationIo& io, const std::string& unit,
                 const std::function<void(UnitTile&)>& change) {
    if (io.board != nullptr)
        update_tile(*io.board, unit, change);
}

// The tile's waiting questions are left alone: an answer may still come for a question of an
// earlier run.
void tile_run_started(UnitTile& tile, std::int64_t run_id) {
    tile.run_id = run_id;
    tile.verdict = "running";
    tile.verdict_reason.clear();
    tile.run_started_wall_ms = wall_clock_ms();
    tile.run_ended_wall_ms = 0;
    tile.mac.reset();
    tile.step.clear();
    tile.last_answer.reset();
}

// Only the first failure of a series is shown, and its text is kept. Three failures in a row give
// one alarm and a failed_writes of 3.
void writes_failed(Station& station, const std::string& what, const std::string& error) {
    ++station.failed_writes;
    if (station.write_failure)
        return;
    station.write_failure = error;
    log_line(station.io, "recording " + what + " failed: " + error);
    if (station.io.board != nullptr)
        set_board_alarm(*station.io.board, "DATABASE WRITES FAIL (" + error +
                                               "): units are not answered until the station "
                                               "can record again");
    alarm_note(station, "station",
               "DATABASE WRITES FAIL (" + error +
                   "): units are not answered until the station can record again");
}

void writes_succeeded(Station& station) {
    if (!station.write_failure)
        return;
    // The count is read for both messages before it is reset below.
    log_line(station.io, "database writes succeed again after " +
                             std::to_string(station.failed_writes) + " failed write(s)");
    console_write(station, note_line("station",
                                     "database writes succeed again (" +
                                         std::to_string(station.failed_writes) +
                                         " failed); units are answered",
                                     station.io.colour));
    station.write_failure.reset();
    station.failed_writes = 0;
    if (station.io.board != nullptr)
        set_board_alarm(*station.io.board, "");
}

void effect_note(Effects& effects, const StationIo& io, const Unit& unit, const std::string& text) {
    effects.lines.push_back(note_line(unit.session.unit, text, io.colour));
}

void effect_message(Effects& effects, const StationIo& io, const Unit& unit, int status,
                    const std::string& text) {
    effects.lines.push_back(message_line(unit.session.unit, status, text, io.colour));
}

// The change runs only in show_effects, so it must own what it captures and not refer to the
// caller's locals.
void effect_tile(Effects& effects, const StationIo& io, const Unit& unit,
                 std::function<void(UnitTile&)> change) {
    if (io.board != nullptr)
        effects.tiles.push_back({unit.session.unit, std::move(change)});
}

// The two must be different objects: appending to a vector while walking it would invalidate the
// loop.
void append_effects(Effects& effects, Effects&& more) {
    for (std::string& line : more.lines)
        effects.lines.push_back(std::move(line));
    for (TileChange& tile : more.tiles)
        effects.tiles.push_back(std::move(tile));
    effects.ended_runs.insert(effects.ended_runs.end(), more.ended_runs.begin(),
                              more.ended_runs.end());
}

namespace {

void print_record(Station& station, std::int64_t run_id) {
    if (!station.settings.print_records)
        return;
    try {
        RunFilter filter;
        filter.run_id = run_id;
        for (const RunRecord& run : load_runs(*station.db, filter))
            console_write(station, run_details(run));
    } catch (const std::exception& error) {
        // The run is already stored, so a failed read costs only the printout and must not stop
        // the effects that follow.
        log_line(station.io,
                 std::string("reading run ") + std::to_string(run_id) + ": " + error.what());
    }
}

}  // namespace

void show_effects(Station& station, const Effects& effects) {
    for (const std::string& line : effects.lines)
        console_write(station, line);
    for (const TileChange& tile : effects.tiles)
        change_tile(station.io, tile.unit, tile.change);
    // Runs come last, so a printed record follows the request's own lines. The record is read from
    // the database, so the run's end must be committed by now.
    for (std::int64_t run_id : effects.ended_runs) {
        ++station.counters.runs_ended;
        print_record(station, run_id);
    }
}

}  // namespace station
