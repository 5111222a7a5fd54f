#pragma once
// Further appliance tests: the firmware version check and MAC address
// provisioning.

// Reset button request on "/dev/fpga" (BSD encoding, group 'F', no argument).
constexpr unsigned long FPGA_WAIT_RESET_BUTTON = 0x20004604UL;

// The MAC address an unprogrammed unit carries.
constexpr const char* PLACEHOLDER_MAC_ADDRESS = "00:11:22:33:44:55";

// True when the installed version text equals the expected one exactly.
bool versions_match(const char* expected, const char* installed);

// True when text is six two-digit hexadecimal groups joined by colons.
bool is_mac_address(const char* text);

// Compares "/web/inc/version" with the version the host expects and posts the
// outcome. Returns 0 when they are equal, -1 otherwise.
int TestFlashVersion();

// Programs a MAC address from the host into a unit that still carries the
// placeholder. Returns 0 when the address was already set, the host had none or
// programming succeeded; -1 when the address file cannot be read or the host's
// address is malformed; otherwise the programming command's exit status.
int SetMacAddr();
