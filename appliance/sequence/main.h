#pragma once
// The factory sequence: the program's entry.

// Finds the diagnostic host by broadcast, saying so on the console; the host's
// address lands in buffer (capacity size). Returns 0, or -1 after "Error
// discovering host" when no host answered.
int discover_test_host(char* buffer, int size);

// Runs the factory sequence once: discovery, banner, web file area check (or a
// reboot request), the LED, firmware version, clock and MAC address tests, end
// marker. Returns 0 after a complete run, -1 when the host cannot be found or
// the web file area is missing.
int RunFactorySequence();
