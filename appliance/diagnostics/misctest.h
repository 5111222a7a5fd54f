#pragma once
// Further appliance tests: the firmware version check, MAC address
// provisioning, and the flash, serial port, reset button, USB and memory tests.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reset button request on "/dev/fpga" (BSD encoding, group 'F', no argument).
constexpr unsigned long FPGA_WAIT_RESET_BUTTON = 0x20004604UL;

// The MAC address an unprogrammed unit carries.
constexpr const char* PLACEHOLDER_MAC_ADDRESS = "00:11:22:33:44:55";

// The line buffers of the firmware version check and MAC address provisioning.
constexpr int VERSION_TEXT_SIZE = 64;
constexpr int MAC_TEXT_SIZE = 64;

// Reads the installed version from file ("/web/inc/version" in the check) into
// installed (VERSION_TEXT_SIZE characters). Returns read_one_line's result.
int read_installed_version(const char* file, char* installed);

// Reads the current MAC address from file ("/web/inc/macaddress" in
// provisioning) into address (MAC_TEXT_SIZE characters). Returns
// read_one_line's result.
int read_mac_address(const char* file, char* address);

// True when the installed version text equals the expected one exactly.
bool versions_match(const char* expected, const char* installed);

// True when text is six two-digit hexadecimal groups joined by colons.
bool is_mac_address(const char* text);

// Compares "/web/inc/version" with the version the host expects and posts the
// outcome. Returns 0 when they are equal, -1 otherwise (a line too long for its
// buffer is a failure whatever it ends with).
int TestFlashVersion();

// Programs a MAC address from the host into a unit that still carries the
// placeholder. Returns 0 when the address was already set, the host had none or
// programming succeeded; -1 when the address file cannot be read, holds a line
// too long for its buffer, or the host's address is malformed; otherwise the
// programming command's exit status.
int SetMacAddr();

// Flash test: blocks of FLASH_BLOCK_SIZE bytes, FLASH_FILES copies of
// FLASH_BLOCKS blocks each, made in FLASH_TEST_DIR.
constexpr int FLASH_BLOCK_SIZE = 1024;
constexpr int FLASH_FILES = 8;
constexpr int FLASH_BLOCKS = 8;
constexpr const char* FLASH_TEST_DIR = "/flash/test";

// The words the flash write buffer repeats.
constexpr int FLASH_PATTERN_WORDS = 8;
constexpr uint32_t pattern[FLASH_PATTERN_WORDS] = {0x00000000, 0xFFFFFFFF, 0x0A0A0A0A, 0xA0A0A0A0,
                                                   0x8000FFFF, 0xFFFF0008, 0x0F0FF0F0, 0x55555555};

// Fills buf (FLASH_BLOCK_SIZE bytes) with pattern repeated, each word stored
// little-endian.
void fill_flash_buffer(unsigned char* buf);

// Writes FLASH_TEST_DIR/file (size blocks of buf), copies it file_no times
// with "cp" and reads every copy back block by block into tbuf, deleting each
// copy that passes. Posts the first failure. Returns 0 when all copies
// verified, -1 at the first failure.
int validate_rwfile(int file_no, int size, const unsigned char* buf, unsigned char* tbuf);

// validate_rwfile in the folder test_dir instead of FLASH_TEST_DIR.
int validate_rwfile_in(const char* test_dir, int file_no, int size, const unsigned char* buf,
                       unsigned char* tbuf);

// Runs the flash test in FLASH_TEST_DIR. Returns the exit status of its
// "mkdir" (0 when the test ran), or -1 when a buffer cannot be allocated.
int flash_tests();

// Serial test: the line written to the console port and looked for on its
// input, the number of writes at most, and how long the parent still waits
// for its reader after the last write.
constexpr const char* SERIAL_TEST_TEXT = "This is a string\n";
constexpr int SERIAL_MAX_WRITES = 100;
constexpr int SERIAL_LINE_SIZE = 128;
constexpr int SERIAL_LAST_WAIT_MS = 1000;
constexpr const char* SERIAL_PORT = "/dev/console";

// Gathers serial input into lines as the reader of the serial test sees them.
struct SerialLine {
    char text[SERIAL_LINE_SIZE] = {};
    int length = 0;  // characters gathered so far
};

// Adds the bytes to line; returns true as soon as a complete line (ended by a
// line feed, or SERIAL_LINE_SIZE - 1 characters long) equals SERIAL_TEST_TEXT.
// *used receives how many bytes were taken (the rest follow the match).
bool serial_line_feed(SerialLine& line, const char* bytes, size_t count, size_t* used);

// Runs the serial loop-back test on port_path. Returns 0 (the verdict is
// posted).
int test_serial_port(const char* port_path);

// Runs the serial loop-back test on SERIAL_PORT. Returns 0.
int TestSerialPorts();

// Reset test: checks of the watcher, one second apart.
constexpr int RESET_WAIT_CHECKS = 30;

// Asks for the reset button and waits up to RESET_WAIT_CHECKS seconds for the
// press. Returns -1 when "/dev/fpga" cannot be opened, 0 otherwise.
int reset_test();

// USB test: the device count the host must see.
constexpr int USB_EXPECTED_COUNT = 2;

// Asks the host how many USB devices it sees and posts a failure unless it is
// USB_EXPECTED_COUNT. Returns 0.
int TestUSBPorts();

// Memory test: an 8 MiB block of 32-bit words.
constexpr size_t MEMORY_BLOCK_SIZE = 0x800000;
constexpr size_t MEMORY_WORDS = MEMORY_BLOCK_SIZE / 4;

// The word the memory test stores at index i: 0 for 0, else the complement of i.
uint32_t memory_pattern_word(size_t i);

// Called between the write and the read pass with the block.
using BetweenMemoryPasses = void (*)(uint32_t* words, size_t count);

// Writes the pattern into words[0..count), calls between (when not null),
// then reads every word back. Returns the index of the first word that
// differs, or -1 when all match. Both passes really reach the memory.
long memory_pass(uint32_t* words, size_t count, BetweenMemoryPasses between);

// Runs the memory test on a fresh 8 MiB block. Returns 0 when every word read
// back as written, -1 when the block cannot be had or a word differs.
int MemoryTests();
