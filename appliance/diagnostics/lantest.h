#pragma once
// The LAN echo test: echo requests of every payload size from 0 to 1469 bytes
// to the diagnostic host, each reply checked against the pattern sent.

#include <cstdint>

// Pattern buffer size and the sizes echoed (0 to ECHO_MAX_SIZE - 1).
constexpr int ECHO_BUFFER_SIZE = 1500;
constexpr int ECHO_MAX_SIZE = 1470;

// What one echo size came to.
enum EchoVerdict {
    ECHO_PASSED,           // reply as long as the request, bytes and sum right
    ECHO_SIZE_FAILED,      // no reply, wrong length or a byte not its pattern value
    ECHO_CHECKSUM_FAILED,  // bytes right but their sum differs from the running sum
};

// Fills buf (size bytes) with the echo pattern: byte i holds i modulo 256.
void fill_echo_pattern(unsigned char* buf, int size);

// Checks the buffer after the echo of size bytes: the exchange must have
// succeeded (exchanged) with a reply of exactly size bytes, and positions 0 to
// size must hold their pattern values and sum to checksum. *tested receives
// the sum of the bytes checked. Returns the verdict.
EchoVerdict check_echo_reply(const unsigned char* buf, int size, bool exchanged, int reply_len,
                             int32_t checksum, int32_t* tested);

// Runs the echo test and posts its outcome. Returns 0 when every size passed,
// -1 at the first failure.
int lantest();
