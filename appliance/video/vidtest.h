#pragma once
// The video test: the host shows colour bars, the appliance's video service
// "vps" dumps what it captures to "/tmp/viddump.dat", and the dump is searched
// for the bars' colour sequence; at the end the operator judges the picture.

#include <sys/types.h>

#include <cstdint>

// Pixels of the dump: 16-bit little-endian words of three 5-bit fields.
constexpr uint16_t PIXEL_BLACK = 0x0000;
constexpr uint16_t PIXEL_BLUE = 0x001F;
constexpr uint16_t PIXEL_GREEN = 0x03E0;
constexpr uint16_t PIXEL_RED = 0x7C00;
constexpr uint16_t color[3] = {PIXEL_BLUE, PIXEL_GREEN, PIXEL_RED};

// Bar widths the analysis takes: the expected run of 3 x width words fits
// COLOR_BUF_WORDS.
constexpr int MIN_ROW_WIDTH = 1;
constexpr int MAX_ROW_WIDTH = 21;
constexpr int COLOR_BUF_WORDS = 64;
// Room kept below INT_MAX: dumps above INT_MAX - DUMP_SPARE_BYTES bytes are
// refused, so that word positions and counts fit an int.
constexpr int DUMP_SPARE_BYTES = 128;

// Matches a pass needs; how long a pass waits for the dump to appear.
constexpr int VIDEO_PASS_MATCHES = 5000;
constexpr int DUMP_WAIT_SECONDS = 30;

constexpr const char* VIDEO_DUMP_FILE = "/tmp/viddump.dat";
constexpr const char* VPS_PID_FILE = "/var/run/vps.pid";

// True when a pass with count matches passes (VIDEO_PASS_MATCHES or more).
bool video_pass_passes(int count);

// The index of the blue pixel of the first start marker (a black pixel then a
// blue one) at or after word offset, both words below len; len when none.
int find_pattern_start(const uint16_t* buf, int offset, int len);

// Counts the bar runs (width blue, width green, width red words) in the len
// words of buf: from each start marker, runs are counted one after the other
// until one differs, then the next marker is looked for after that run's first
// word. A run that would reach past len does not match. Returns the count, or
// -1 when row_width is outside MIN_ROW_WIDTH..MAX_ROW_WIDTH.
int count_pattern_matches(const uint16_t* buf, int len, int row_width);

// Reads the dump at path, deletes it and counts its bar runs (only the words
// read are analysed, in chunks, memory the same for any size). Prints its
// size, the start offset and the words there (0 past the words read).
// Returns the count, or -1 when the dump cannot be opened, is empty, cannot be
// held in memory, or row_width is out of range.
int validate_video_dump(const char* path, int row_width);

// validate_video_dump on VIDEO_DUMP_FILE.
int validate_video_file(int row_width);

// True when text (a line of the pid file, its line feed allowed) is a decimal
// process id above 1; *pid then holds it.
bool parse_vps_pid(const char* text, pid_t* pid);

// Stops a running video service named by VPS_PID_FILE with the default signal
// of kill; does nothing when the file is missing, empty or not a process id.
void kill_vps();

// One video pass at width x height (0, 0: the monitor's default): bars shown,
// a dump taken within DUMP_WAIT_SECONDS, analysed; too few matches are posted.
void TestVideo(int width, int height);

// Both video passes, then the operator's verdict. Returns 0.
int vid_test();
