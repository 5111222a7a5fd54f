#pragma once
// The clock test: the clock is set to a known time and read back through the
// system's "date", then set to the diagnostic host's time.

// The known test time: year 03, month 8, day 9, 13:05.
constexpr int CDATE_FIELDS = 5;
constexpr int cdate[CDATE_FIELDS] = {3, 8, 9, 13, 5};

// The line buffer of the clock test's reads of "/tmp/date".
constexpr int DATE_TEXT_SIZE = 64;

// Reads the clock's line from file ("/tmp/date" in the test) into text
// (DATE_TEXT_SIZE characters). Returns read_one_line's result.
int read_date_line(const char* file, char* text);

// True when the read-back line (" yy:mm:dd:HH:MM:SS") holds at least five
// colon-separated fields whose decimal values equal expected, in order; the
// seconds are not looked at.
bool clock_readback_matches(const char* line, const int expected[CDATE_FIELDS]);

// True when text is in the argument form of the appliance's "date":
// [[[[[cc]yy]mm]dd]HH]MM[.SS], that is 4 to 12 digits in pairs, optionally a
// dot and two digits.
bool is_date_argument(const char* text);

// Runs the clock test. Returns 0 when the clock read back right and was set to
// the host's time, -1 when the read-back did not match or a read of the clock
// held a line too long for its buffer, -2 when the host's time could not be had
// (no reply, or not a "date" argument).
int datetest();
