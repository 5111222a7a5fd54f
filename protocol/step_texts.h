#pragma once
// The status message and question texts with which the appliance's tests
// report their steps; the station reads them to judge a run (what was seen,
// what passed). Texts that end in ": " are followed by a value.

namespace wire {

// The LED test: its question, and its outcome.
inline constexpr char led_question[] = "Are all LED's on?";
inline constexpr char led_ok[] = "LED's OK";
inline constexpr char led_failed[] = "LED TEST FAILED";

// The firmware version check, followed by the installed version.
inline constexpr char flash_version_ok[] = "FLASH VERSION STRING OK: ";
inline constexpr char flash_version_failure[] = "FLASH VERSION STRING FAILURE: ";

// The clock test: the date set (followed by it), or its failure.
inline constexpr char date_set[] = "SYSTEM DATE SET: ";
inline constexpr char date_failure[] = "DATETIME FAILURE";

// The MAC address step's failures before any address is attempted.
inline constexpr char mac_file_unreadable[] = "UNABLE TO GET MAC ADDRESS FROM /web/inc/macaddress";
inline constexpr char mac_none_available[] = "NO MAC ADDRESSES AVAILABLE";

// The LAN echo test: its start, its pass, and its failure (followed by the
// payload size that failed, and for a damaged echo the checksums).
inline constexpr char lan_echo_started[] = "TESTING LAN ECHO PACKETS";
inline constexpr char lan_echo_passed[] = "ECHO PACKET TEST PASSED";
inline constexpr char lan_echo_failed[] = "Echo packet failed on packet size ";

// The first message of each test that posts nothing when it passes.
inline constexpr char flash_test_started[] = "TESTING FLASH.";
inline constexpr char serial_test_started[] = "TESTING CONSOLE and ZTU Serial Ports.";
inline constexpr char reset_test_started[] = "PRESS THE RESET BUTTON.";
inline constexpr char usb_test_started[] = "TESTING USB PORT.";
inline constexpr char memory_test_started[] = "TESTING MEMORY.";
// The video test starts with one of two, by the resolution it asks for.
inline constexpr char video_test_at_800x600[] = "Testing video at 800x600 resolution.";
inline constexpr char video_test_at_default[] = "Testing video at monitors default resolution.";

}  // namespace wire
