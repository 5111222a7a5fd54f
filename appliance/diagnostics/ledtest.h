#pragma once
// The LED test: every LED on, the operator asked whether they are all lit, the
// LEDs put back as they were. The LEDs are driven through the watchdog device.

// Watchdog device requests (BSD encoding, group 'W', one 32-bit argument).
constexpr unsigned long WTCHDG_GET_LEDS = 0x40045704UL;  // device to program: LED mask
constexpr unsigned long WTCHDG_SET_LEDS = 0x80045705UL;  // program to device: LED mask

// The mask that switches every LED on.
constexpr int LEDS_ALL_ON = 0xFF;

// Reads the LED mask through fd. Returns the mask, or -1 when the request fails.
int get_leds(int fd);

// Writes the LED mask leds through fd. Returns the request's result (0 on success).
int set_leds(int fd, int leds);

// True when the operator's reply passes the test: an answer came and it is not
// ANSWER_NO.
bool led_answer_passes(bool answered, int answer);

// Runs the LED test and posts "LED's OK" or "LED TEST FAILED". Returns 0 when it
// passed, -1 when it failed or "/dev/wtchdg" cannot be opened (then silently).
int ledtest();
