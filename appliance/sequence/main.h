#pragma once
// The factory sequence, and the line reader and console output that the whole
// program uses.

// Reads file line by line into bufptr (capacity bufSize characters), each line
// overwriting the last, and cuts the text at its line feed: bufptr ends with the
// file's last line. Returns the characters read (line feeds included), 0 for an
// empty file (bufptr untouched), -1 when the file cannot be opened or bufSize
// leaves no room for a character and its terminator (untouched).
int bufcat(const char* file, char* bufptr, int bufSize);

// Writes string unchanged to standard output and flushes it. Returns 0.
int PrintString(const char* string);

// Finds the diagnostic host by broadcast, saying so on the console; the host's
// address lands in buffer (capacity size). Returns 0, or -1 after "Error
// discovering host" when no host answered.
int discover_test_host(char* buffer, int size);

// Runs the factory sequence once: discovery, banner, web file area check (or a
// reboot request), the LED, firmware version, clock and MAC address tests, end
// marker. Returns 0 after a complete run, -1 when the host cannot be found or
// the web file area is missing.
int RunFactorySequence();
