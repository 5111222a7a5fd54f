#include "diagnostics/misctest.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hostlink/pktsend.h"
#include "protocol/mac_outcome.h"
#include "protocol/step_texts.h"
#include "sequence/text_io.h"
#include "system/child_process.h"
#include "system/command.h"
#include "system/retry_io.h"
#include "system/unique_fd.h"

namespace {

constexpr int kVersionMessageSize = 128;
constexpr int kMacMessageSize = 256;
constexpr const char* kVersionFile = "/web/inc/version";
constexpr const char* kMacAddressFile = "/web/inc/macaddress";
constexpr int kMacAddressLength = 17;

}  // namespace

int read_installed_version(const char* file, char* installed) {
    return read_one_line(file, installed, VERSION_TEXT_SIZE);
}

int read_mac_address(const char* file, char* address) {
    return read_one_line(file, address, MAC_TEXT_SIZE);
}

bool versions_match(const char* expected, const char* installed) {
    return std::strcmp(expected, installed) == 0;
}

bool is_mac_address(const char* text) {
    if (std::strlen(text) != kMacAddressLength)
        return false;
    for (int i = 0; i < kMacAddressLength; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok = (i % 3 == 2) ? c == ':' : std::isxdigit(c) != 0;
        if (!ok)
            return false;
    }
    return true;
}

int TestFlashVersion() {
    char expected[VERSION_TEXT_SIZE];
    expected[0] = '\0';
    issue_text_request(CMD_GET_FLASH_VERSION, expected, VERSION_TEXT_SIZE);

    char installed[VERSION_TEXT_SIZE];
    installed[0] = '\0';
    char message[kVersionMessageSize];
    // Only the line's last piece was kept: it must not pass for the version.
    if (read_installed_version(kVersionFile, installed) == LINE_TOO_LONG) {
        std::snprintf(message, sizeof message, "%sMORE THAN %d CHARACTERS",
                      wire::flash_version_failure, VERSION_TEXT_SIZE - 1);
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    std::printf("\n/web/inc/version: %s\n\n", installed);
    std::fflush(stdout);

    if (!versions_match(expected, installed)) {
        std::snprintf(message, sizeof message, "%s%s", wire::flash_version_failure, installed);
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    std::snprintf(message, sizeof message, "%s%s", wire::flash_version_ok, installed);
    PostMessageToUser(MSG_INFO, message);
    return 0;
}

int SetMacAddr() {
    char address[MAC_TEXT_SIZE];
    char message[kMacMessageSize];

    run_shell("setmymacaddress");
    address[0] = '\0';
    const int count = read_mac_address(kMacAddressFile, address);
    // Only the line's last piece was kept: it is not the unit's address.
    if (count == LINE_TOO_LONG) {
        std::snprintf(message, sizeof message, "%s: MORE THAN %d CHARACTERS",
                      wire::mac_file_unreadable, MAC_TEXT_SIZE - 1);
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    if (count < 0) {
        PostMessageToUser(MSG_FAILURE, wire::mac_file_unreadable);
        return -1;
    }
    std::printf("\n/web/inc/macaddress: %s\n\n", address);
    std::fflush(stdout);

    if (std::strcmp(address, PLACEHOLDER_MAC_ADDRESS) != 0) {
        std::snprintf(message, sizeof message, "%s%s", wire::mac_previously_set, address);
        PostMessageToUser(MSG_INFO, message);
        return 0;
    }

    address[0] = '\0';
    issue_text_request(CMD_GET_MAC_ADDRESS, address, MAC_TEXT_SIZE);
    if (address[0] == '\0') {
        PostMessageToUser(MSG_FAILURE, wire::mac_none_available);
        return 0;
    }

    std::snprintf(message, sizeof message, "%s%s", wire::mac_attempting, address);
    std::printf("%s\n", message);
    std::fflush(stdout);
    PostMessageToUser(MSG_INFO, message);

    // The host's text is only ever an argument of "eeprom", never shell text.
    if (!is_mac_address(address)) {
        PostMessageToUser(MSG_FAILURE, wire::mac_not_programmed);
        return -1;
    }
    int status = run_argv({"eeprom", "-m", address});
    if (status != 0) {
        PostMessageToUser(MSG_FAILURE, wire::mac_not_programmed);
        return status;
    }
    PostMessageToUser(MSG_INFO, wire::mac_programmed);
    return 0;
}

// ---- Flash ----

namespace {

constexpr const char* kRwFunction = "validate_rwfile";
constexpr const char* kFlashFunction = "flash_tests";

// Posts the failure text built in tbuf and gives the function's failure result.
int rwfile_failure(unsigned char* tbuf) {
    PostMessageToUser(MSG_FAILURE, reinterpret_cast<char*>(tbuf));
    return -1;
}

}  // namespace

void fill_flash_buffer(unsigned char* buf) {
    for (int word = 0; word < FLASH_BLOCK_SIZE / 4; ++word) {
        uint32_t value = pattern[word % FLASH_PATTERN_WORDS];
        for (int byte = 0; byte < 4; ++byte)
            buf[4 * word + byte] = static_cast<unsigned char>((value >> (8 * byte)) & 0xFFu);
    }
}

int validate_rwfile_in(const char* test_dir, int file_no, int size, const unsigned char* buf,
                       unsigned char* tbuf) {
    char* message = reinterpret_cast<char*>(tbuf);
    const std::string source = std::string(test_dir) + "/file";
    const char* name = source.c_str();

    std::fflush(stdout);
    std::printf("\ncreate file %s", name);
    UniqueFd file(open(name, O_RDWR | O_CREAT, 0644));
    if (!file.valid()) {
        std::snprintf(message, FLASH_BLOCK_SIZE, "Unable to create file: %s in function %s", name,
                      kRwFunction);
        return rwfile_failure(tbuf);
    }
    std::printf("\nWriting to file %s", name);
    std::fflush(stdout);
    for (int block = 0; block < size; ++block) {
        ssize_t written = write_retrying(file.get(), buf, FLASH_BLOCK_SIZE);
        if (written != FLASH_BLOCK_SIZE) {
            std::snprintf(message, FLASH_BLOCK_SIZE,
                          "Unable to write bytes to flash.  file=%s, rc=%d, function=%s", name,
                          static_cast<int>(written), kRwFunction);
            return rwfile_failure(tbuf);
        }
    }
    file.reset();

    const std::string copy_command = "cp " + source + " " + source;
    for (int k = 0; k < file_no; ++k) {
        std::printf("\nWriting to %s/file%d", test_dir, k);
        std::fflush(stdout);
        std::string command = copy_command + std::to_string(k);
        run_shell(command.c_str());
    }
    sync();
    sleep(1);

    for (int k = 0; k < file_no; ++k) {
        const std::string copy = source + std::to_string(k);
        const char* copy_name = copy.c_str();
        std::printf("\nRead & verify data from %s", copy_name);
        UniqueFd copy_file(open(copy_name, O_RDONLY));
        if (!copy_file.valid()) {
            std::snprintf(message, FLASH_BLOCK_SIZE, "Unable to open file: %s in function %s",
                          copy_name, kRwFunction);
            return rwfile_failure(tbuf);
        }
        for (int block = 0; block < size; ++block) {
            ssize_t got = read_retrying(copy_file.get(), tbuf, FLASH_BLOCK_SIZE);
            if (got != FLASH_BLOCK_SIZE) {
                // A short read is reported with the short-write text.
                std::snprintf(message, FLASH_BLOCK_SIZE,
                              "Unable to write bytes to flash.  file=%s, rc=%d, function=%s",
                              copy_name, static_cast<int>(got), kRwFunction);
                return rwfile_failure(tbuf);
            }
            if (std::memcmp(tbuf, buf, FLASH_BLOCK_SIZE) != 0) {
                std::snprintf(message, FLASH_BLOCK_SIZE,
                              "Data read doesn't match data written in block %d, file: %s, "
                              "function=%s",
                              block, copy_name, kRwFunction);
                return rwfile_failure(tbuf);
            }
        }
        copy_file.reset();
        if (unlink(copy_name) != 0)
            std::fprintf(stderr, "unlink %s: %s\n", copy_name, std::strerror(errno));
    }
    return 0;
}

int validate_rwfile(int file_no, int size, const unsigned char* buf, unsigned char* tbuf) {
    return validate_rwfile_in(FLASH_TEST_DIR, file_no, size, buf, tbuf);
}

int flash_tests() {
    PostMessageToUser(MSG_INFO, wire::flash_test_started);
    std::unique_ptr<unsigned char[]> read_buffer(
        new (std::nothrow) unsigned char[FLASH_BLOCK_SIZE]);
    std::unique_ptr<unsigned char[]> write_buffer(
        new (std::nothrow) unsigned char[FLASH_BLOCK_SIZE]);
    if (!read_buffer || !write_buffer) {
        PostMessageToUser(MSG_FAILURE, "Unable to malloc memory.");
        return -1;
    }
    std::printf("\n%s: filling in pattern buffer", kFlashFunction);
    fill_flash_buffer(write_buffer.get());

    std::printf("\n%s: mkdir %s", kFlashFunction, FLASH_TEST_DIR);
    int status = run_shell("mkdir /flash/test");
    if (status != 0) {
        PostMessageToUser(MSG_FAILURE, "Unable to create /flash/test directory.");
        return status;
    }
    sync();
    PostMessageToUser(MSG_INFO, "Testing flash at 8 files at 8KB per file.");
    validate_rwfile(FLASH_FILES, FLASH_BLOCKS, write_buffer.get(), read_buffer.get());
    std::printf("\n%s: rm -R %s", kFlashFunction, FLASH_TEST_DIR);
    run_shell("rm -R /flash/test");
    return status;
}

// ---- Serial ports ----

namespace {

constexpr int kSerialPauseUs = 10;
constexpr int kChildCheckMs = 10;

// Applies 115200 baud, 8 data bits, no parity, one stop bit to fd, after
// pending output drains and pending input is discarded; non-blocking.
void set_serial_line(int fd) {
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        std::fprintf(stderr, "fcntl F_SETFL: %s\n", std::strerror(errno));
    struct termios settings;
    if (tcgetattr(fd, &settings) != 0) {
        std::fprintf(stderr, "tcgetattr: %s\n", std::strerror(errno));
        return;
    }
    cfsetospeed(&settings, B115200);
    cfsetispeed(&settings, B115200);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8;
    if (tcsetattr(fd, TCSAFLUSH, &settings) != 0)
        std::fprintf(stderr, "tcsetattr: %s\n", std::strerror(errno));
}

// The reader: gathers lines from the port until one is the test text, then
// ends with status 0. Never posts and never returns.
[[noreturn]] void run_serial_reader(int fd) {
    SerialLine line;
    char bytes[SERIAL_LINE_SIZE];
    for (;;) {
        ssize_t got = read(fd, bytes, sizeof bytes);
        if (got > 0) {
            size_t used = 0;
            if (serial_line_feed(line, bytes, static_cast<size_t>(got), &used))
                _exit(0);
            continue;
        }
        if (got == 0)
            usleep(kChildCheckMs * 1000);  // the port hung up: do not spin
        // Nothing there yet: wait for input rather than spin.
        struct pollfd watched;
        watched.fd = fd;
        watched.events = POLLIN;
        watched.revents = 0;
        if (poll(&watched, 1, 100) < 0 && errno != EINTR)
            _exit(1);
    }
}

// Waits up to ms for pid to end. Returns true when it has ended.
bool wait_child_end(pid_t pid, int ms) {
    for (int waited = 0; !child_has_ended(pid); waited += kChildCheckMs) {
        if (waited >= ms)
            return false;
        usleep(kChildCheckMs * 1000);
    }
    return true;
}

}  // namespace

bool serial_line_feed(SerialLine& line, const char* bytes, size_t count, size_t* used) {
    const size_t text_length = std::strlen(SERIAL_TEST_TEXT);
    for (size_t i = 0; i < count; ++i) {
        line.text[line.length++] = bytes[i];
        bool complete = bytes[i] == '\n' || line.length == SERIAL_LINE_SIZE - 1;
        if (!complete)
            continue;
        bool match = static_cast<size_t>(line.length) == text_length &&
                     std::memcmp(line.text, SERIAL_TEST_TEXT, text_length) == 0;
        line.length = 0;
        if (match) {
            *used = i + 1;
            return true;
        }
    }
    *used = count;
    return false;
}

int test_serial_port(const char* port_path) {
    PostMessageToUser(MSG_INFO, wire::serial_test_started);
    UniqueFd port(open(port_path, O_RDWR));
    if (!port.valid()) {
        std::fprintf(stderr, "open %s: %s\n", port_path, std::strerror(errno));
        // No port to read or write: the same messages, without the port work.
        PostMessageToUser(MSG_FAILURE, "Unable to open ZTU port.");
        PostMessageToUser(MSG_INFO, "Serial Port Test: Waiting for data to be sent and received.");
        std::fflush(stdout);
        PostMessageToUser(MSG_FAILURE, "Serial Port Test failed to receive data.");
        PostMessageToUser(MSG_INFO, "Serial port test completed.");
        return 0;
    }
    set_serial_line(port.get());

    std::fflush(stdout);
    pid_t reader = fork();
    if (reader < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    } else if (reader == 0) {
        run_serial_reader(port.get());
    }

    PostMessageToUser(MSG_INFO, "Serial Port Test: Waiting for data to be sent and received.");
    const size_t write_size = std::strlen(SERIAL_TEST_TEXT) + 1;  // with its zero byte
    bool received = false;
    for (int writes = 0; reader > 0 && writes < SERIAL_MAX_WRITES; ++writes) {
        if (child_has_ended(reader)) {
            received = true;
            break;
        }
        usleep(kSerialPauseUs);
        if (write(port.get(), SERIAL_TEST_TEXT, write_size) < 0 && errno != EAGAIN)
            std::fprintf(stderr, "write %s: %s\n", port_path, std::strerror(errno));
    }
    std::fflush(stdin);
    std::fflush(stdout);
    // The last lines written may still be on their way back.
    if (reader > 0 && !received)
        received = wait_child_end(reader, SERIAL_LAST_WAIT_MS);
    if (!received) {
        PostMessageToUser(MSG_FAILURE, "Serial Port Test failed to receive data.");
        if (reader > 0)
            kill_child(reader);
    }
    PostMessageToUser(MSG_INFO, "Serial port test completed.");
    return 0;
}

int TestSerialPorts() {
    return test_serial_port(SERIAL_PORT);
}

// ---- Reset button ----

int reset_test() {
    PostMessageToUser(MSG_INFO, wire::reset_test_started);
    UniqueFd device(open("/dev/fpga", O_RDONLY));
    if (!device.valid()) {
        std::fprintf(stderr, "open /dev/fpga: %s\n", std::strerror(errno));
        PostMessageToUser(MSG_FAILURE, "Reset test failed to open device /dev/fpga.");
        return -1;
    }
    std::fflush(stdout);
    pid_t watcher = fork();
    if (watcher < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
        PostMessageToUser(MSG_FAILURE, "RESET BUTTON FAILED");
        return 0;
    }
    if (watcher == 0) {
        int result = ioctl(device.get(), FPGA_WAIT_RESET_BUTTON);
        if (result < 0) {
            PostMessageToUser(MSG_FAILURE, "RESET BUTTON IOCTL FAILED");
            std::printf("\nioctl failed %d \n ", result);
            std::fflush(stdout);
            device.reset();
        }
        _exit(0);
    }

    bool ended = false;
    for (int check = 0; check < RESET_WAIT_CHECKS; ++check) {
        ended = child_has_ended(watcher);
        if (ended)
            break;
        PrintString("\n Waiting for reset button.");
        sleep(1);
    }
    if (!ended && !child_has_ended(watcher))
        PostMessageToUser(MSG_FAILURE, "RESET BUTTON FAILED");
    // A watcher still waiting is left to the button (or the next restart).
    return 0;
}

// ---- USB ----

int TestUSBPorts() {
    PostMessageToUser(MSG_INFO, wire::usb_test_started);
    unsigned char reply[4] = {0, 0, 0, 0};
    int reply_len = static_cast<int>(sizeof reply);
    IssueSendRequest(CMD_GET_USB_COUNT, reply, 0, &reply_len, 0);
    if (get_int32_le(reply) != USB_EXPECTED_COUNT)
        PostMessageToUser(MSG_FAILURE, "Failed to find USB devices.");
    return 0;
}

// ---- Memory ----

namespace {

// Called through a pointer the compiler cannot see through: whatever was
// stored before the call must be in memory, and whatever is read after it
// must be read from memory. The loops themselves stay plain and fast.
void memory_escapes(uint32_t*, size_t) {}
void (*volatile memory_barrier)(uint32_t*, size_t) = memory_escapes;

// The passes go a chunk at a time, sixteen words a step. Every length is a
// compile-time constant and the steps are straight-line code, so gcc's -O2
// (whose cost model vectorises no loop that needs a run-time trip count,
// peeling or an epilogue) still runs them on vector registers, four vectors a
// step.
constexpr uint32_t kMemoryChunkWords = 1024;
constexpr uint32_t kMemoryStepWords = 16;

// Stores the pattern of words first .. first + kMemoryChunkWords - 1 (the
// complement of each index; word 0 is the caller's) into chunk. Lane k holds
// the pattern of word k of the step, ~(first + j + k) = ~first - j - k, and
// moves down by a step each step.
void write_pattern_chunk(uint32_t* chunk, uint32_t first) {
    uint32_t lane0 = ~first;
    uint32_t lane1 = lane0 - 1;
    uint32_t lane2 = lane0 - 2;
    uint32_t lane3 = lane0 - 3;
    for (uint32_t j = 0; j < kMemoryChunkWords; j += kMemoryStepWords) {
        uint32_t* step = chunk + j;
        step[0] = lane0;
        step[1] = lane1;
        step[2] = lane2;
        step[3] = lane3;
        step[4] = lane0 - 4;
        step[5] = lane1 - 4;
        step[6] = lane2 - 4;
        step[7] = lane3 - 4;
        step[8] = lane0 - 8;
        step[9] = lane1 - 8;
        step[10] = lane2 - 8;
        step[11] = lane3 - 8;
        step[12] = lane0 - 12;
        step[13] = lane1 - 12;
        step[14] = lane2 - 12;
        step[15] = lane3 - 12;
        lane0 -= kMemoryStepWords;
        lane1 -= kMemoryStepWords;
        lane2 -= kMemoryStepWords;
        lane3 -= kMemoryStepWords;
    }
}

// The OR of every word of chunk XOR its pattern word (as written by
// write_pattern_chunk): 0 exactly when the chunk holds its pattern. The
// shape is what gcc 12 at -O2 turns into four vector loads, XORs and ORs a
// step with no shuffles (checked in the generated code): every lane alike,
// one two-operand OR per word (so no regrouping can make the lanes differ),
// and the words taken last first (gcc gathers the ORs into vectors in the
// reverse order). Sixteen lanes carried one by one instead of past made gcc
// 12.2 compute wrong differences.
uint32_t chunk_differences(const uint32_t* chunk, uint32_t first) {
    // ~x is -x - 1: word k of a step holds past - (k + 1), where past is
    // minus the index of the step's first word. Carried, not computed from
    // j, so that no lane folds into a complement and differs from the rest.
    uint32_t past = 0u - first;
    uint32_t differ0 = 0;
    uint32_t differ1 = 0;
    uint32_t differ2 = 0;
    uint32_t differ3 = 0;
    uint32_t differ4 = 0;
    uint32_t differ5 = 0;
    uint32_t differ6 = 0;
    uint32_t differ7 = 0;
    uint32_t differ8 = 0;
    uint32_t differ9 = 0;
    uint32_t differ10 = 0;
    uint32_t differ11 = 0;
    uint32_t differ12 = 0;
    uint32_t differ13 = 0;
    uint32_t differ14 = 0;
    uint32_t differ15 = 0;
    for (uint32_t j = 0; j < kMemoryChunkWords; j += kMemoryStepWords) {
        const uint32_t* step = chunk + j;
        differ15 |= step[15] ^ (past - 16);
        differ14 |= step[14] ^ (past - 15);
        differ13 |= step[13] ^ (past - 14);
        differ12 |= step[12] ^ (past - 13);
        differ11 |= step[11] ^ (past - 12);
        differ10 |= step[10] ^ (past - 11);
        differ9 |= step[9] ^ (past - 10);
        differ8 |= step[8] ^ (past - 9);
        differ7 |= step[7] ^ (past - 8);
        differ6 |= step[6] ^ (past - 7);
        differ5 |= step[5] ^ (past - 6);
        differ4 |= step[4] ^ (past - 5);
        differ3 |= step[3] ^ (past - 4);
        differ2 |= step[2] ^ (past - 3);
        differ1 |= step[1] ^ (past - 2);
        differ0 |= step[0] ^ (past - 1);
        past -= kMemoryStepWords;
    }
    return differ0 | differ1 | differ2 | differ3 | differ4 | differ5 | differ6 | differ7 | differ8 |
           differ9 | differ10 | differ11 | differ12 | differ13 | differ14 | differ15;
}

}  // namespace

uint32_t memory_pattern_word(size_t i) {
    return i == 0 ? 0u : ~static_cast<uint32_t>(i);
}

long memory_pass(uint32_t* words, size_t count, BetweenMemoryPasses between) {
    // Whole chunks on vector registers, then the rest one word at a time;
    // word 0 (0, not the complement of 0) is put right afterwards.
    const size_t whole = count - count % kMemoryChunkWords;
    for (size_t base = 0; base < whole; base += kMemoryChunkWords)
        write_pattern_chunk(words + base, static_cast<uint32_t>(base));
    for (size_t i = whole; i < count; ++i)
        words[i] = memory_pattern_word(i);
    if (count > 0)
        words[0] = memory_pattern_word(0);

    memory_barrier(words, count);
    if (between != nullptr)
        between(words, count);
    memory_barrier(words, count);

    for (size_t base = 0; base < count; base += kMemoryChunkWords) {
        const size_t end = base + kMemoryChunkWords <= count ? base + kMemoryChunkWords : count;
        // A whole chunk that holds its pattern is done with one test; the
        // first chunk (word 0 holds 0), a short last chunk and a chunk with a
        // difference go word by word, which finds the first differing word.
        if (base != 0 && end - base == kMemoryChunkWords &&
            chunk_differences(words + base, static_cast<uint32_t>(base)) == 0)
            continue;
        for (size_t i = base; i < end; ++i) {
            if (words[i] != memory_pattern_word(i))
                return static_cast<long>(i);
        }
    }
    return -1;
}

int MemoryTests() {
    PostMessageToUser(MSG_INFO, wire::memory_test_started);
    std::unique_ptr<uint32_t[]> block(new (std::nothrow) uint32_t[MEMORY_WORDS]);
    if (!block) {
        PostMessageToUser(MSG_FAILURE, "Unable to malloc memory.");
        return -1;
    }
    long bad_word = memory_pass(block.get(), MEMORY_WORDS, nullptr);
    if (bad_word >= 0) {
        char message[128];
        std::snprintf(message, sizeof message, "Memory content check failed at offset %d",
                      static_cast<int>(4 * bad_word));
        PostMessageToUser(MSG_FAILURE, message);
        return -1;
    }
    return 0;
}
