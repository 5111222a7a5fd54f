#pragma once
// What the operator sees of the serving station: the log, the console (lines
// flushed once per turn of the loop), the units' tiles on the web page, the
// standing alarm while database writes fail, and a request's effects once it
// is committed.

#include <cstdint>
#include <functional>
#include <string>

#include "state.h"

namespace station {

void log_line(const StationIo& io, const std::string& text);

// Console output is flushed once per turn of the loop (flush_console), not
// per line: a batch of requests shows its lines in one write.
void console_put(const StationIo& io, const std::string& text);
void flush_console(const StationIo& io);
// A console line; a question on show is put again after the lines that
// interrupt it (at the end of the loop's turn).
void console_write(Station& station, const std::string& text);
// A station note about the unit, at once.
void note(Station& station, const Unit& unit, const std::string& text);
// A note shown in the failure colour: something the operator must act on.
void alarm_note(Station& station, const std::string& unit, const std::string& text);

// A tile change shown at once (what it shows is already committed).
void change_tile(const StationIo& io, const std::string& unit,
                 const std::function<void(UnitTile&)>& change);
// A tile's new run: what the last run showed is cleared.
void tile_run_started(UnitTile& tile, std::int64_t run_id);

// The database refused a write: the request stays unanswered, and the
// operator sees one standing alarm until writes succeed again.
void writes_failed(Station& station, const std::string& what, const std::string& error);
void writes_succeeded(Station& station);

// A note about the unit, shown with the effects.
void effect_note(Effects& effects, const StationIo& io, const Unit& unit, const std::string& text);
// A status message line of the unit, shown with the effects.
void effect_message(Effects& effects, const StationIo& io, const Unit& unit, int status,
                    const std::string& text);
// A change of the unit's tile, made with the effects (when there is a board).
void effect_tile(Effects& effects, const StationIo& io, const Unit& unit,
                 std::function<void(UnitTile&)> change);
// Adds more after what effects hold.
void append_effects(Effects& effects, Effects&& more);

// Shows the effects of a committed request: its lines, its tile changes, and
// the runs it ended (counted, their records printed).
void show_effects(Station& station, const Effects& effects);

}  // namespace station
