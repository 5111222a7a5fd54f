/*
 * Runs the video check: it draws a bar screen, has the vps command dump it to a file, counts the
 * bar runs in that file and tells the user when there are too few. TestVideo drives one screen
 * size and hands the row width of the drawn bars to validate_video_file, which scans the dump and
 * deletes it. A count of -1 means that nothing could be judged. The word searches work on plain
 * buffers and keep no state between calls.
 */
#include "video/vidtest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlink/pktsend.h"
#include "protocol/step_texts.h"
#include "sequence/text_io.h"
#include "system/command.h"
#include "system/unique_fd.h"
#include "video/dump_scan.h"

namespace {

constexpr int kPidTextSize = 32;
constexpr int kMessageSize = 128;

bool row_width_usable(int row_width) {
    return row_width >= MIN_ROW_WIDTH && row_width <= MAX_ROW_WIDTH;
}

// True when the run of run_len words at offset (within len) equals color_buf.
bool run_matches(const uint16_t* buf, int offset, int len, const uint16_t* color_buf, int run_len) {
    // Written as a subtraction so that offset + run_len cannot overflow; callers pass an offset
    // below len.
    if (run_len > len - offset)
        return false;
    for (int i = 0; i < run_len; ++i) {
        if (buf[offset + i] != color_buf[i])
            return false;
    }
    return true;
}

}  // namespace

bool video_pass_passes(int count) {
    return count >= VIDEO_PASS_MATCHES;
}

// Returns the index of the blue pixel, where the first run starts, or len when no black and blue
// pair follows. A black pixel in the last word has no partner and is not a marker.
int find_pattern_start(const uint16_t* buf, int offset, int len) {
    for (int i = offset < 0 ? 0 : offset; i + 1 < len; ++i) {
        if (buf[i] == PIXEL_BLACK && buf[i + 1] == PIXEL_BLUE)
            return i + 1;
    }
    return len;
}

int count_pattern_matches(const uint16_t* buf, int len, int row_width) {
    if (!row_width_usable(row_width))
        return -1;
    // The loop below fills 3 * row_width entries, so the width check above must come first and
    // MAX_ROW_WIDTH has to stay within a third of this size.
    uint16_t color_buf[COLOR_BUF_WORDS];
    const int run_len = 3 * row_width;
    // For width 2 the indexes into color are 0 0 1 1 2 2.
    for (int i = 0; i < run_len; ++i)
        color_buf[i] = color[i / row_width];

    int count = 0;
    int offset = find_pattern_start(buf, 0, len);
    // Runs that follow each other need no marker between them: for width 4, three runs after a
    // black pixel at 0 are tried at 1, 13 and 25, and the offset ends at 37.
    while (offset < len) {
        if (run_matches(buf, offset, len, color_buf, run_len)) {
            ++count;
            offset += run_len;
        } else {
            // Moves on by one word only, since a new marker may lie inside the run that failed.
            offset = find_pattern_start(buf, offset + 1, len);
        }
    }
    return count;
}

int validate_video_dump(const char* path, int row_width) {
    UniqueFd file(open(path, O_RDWR));
    if (!file.valid())
        return -1;
    struct stat status;
    if (fstat(file.get(), &status) != 0 || status.st_size <= 0)
        return -1;
    const long long size = static_cast<long long>(status.st_size);
    std::printf("\nfilesize=%d", static_cast<int>(size));
    if (size > INT_MAX - DUMP_SPARE_BYTES)
        return -1;
    // Counted as it is read: memory does not grow with the dump.
    DumpScanResult scan;
    if (!scan_dump_stream(file.get(), size, DUMP_CHUNK_BYTES, row_width, &scan))
        return -1;
    // A failed read does not end the check; the words read before it still count.
    if (scan.read_error != 0)
        std::fprintf(stderr, "read %s: %s (the %lld bytes before it are analysed)\n", path,
                     std::strerror(scan.read_error), scan.bytes_read);
    file.reset();
    std::string remove = std::string("rm ") + path;
    run_shell(remove.c_str());
    // Checked only now, so a dump is read and removed even when the width is unusable.
    if (!row_width_usable(row_width))
        return -1;

    std::printf("\npattern start offset %x", static_cast<unsigned>(scan.start));
    for (uint16_t word : scan.shown)
        std::printf(" %x", static_cast<unsigned>(word));
    std::fflush(stdout);
    return scan.matches;
}

int validate_video_file(int row_width) {
    return validate_video_dump(VIDEO_DUMP_FILE, row_width);
}

// Accepts digits followed by nothing but line ends, such as 1234 and a newline. Values of 0 and 1
// are refused, because kill would take 0 as the caller's own process group and 1 is the init
// process.
bool parse_vps_pid(const char* text, pid_t* pid) {
    long long value = 0;
    int digits = 0;
    const char* c = text;
    for (; std::isdigit(static_cast<unsigned char>(*c)); ++c) {
        value = value * 10 + (*c - '0');
        // Tested after each digit, so value never grows large enough to overflow a long long.
        if (value > INT_MAX)
            return false;
        ++digits;
    }
    for (; *c == '\n' || *c == '\r'; ++c) {
    }
    if (digits == 0 || *c != '\0' || value <= 1)
        return false;
    *pid = static_cast<pid_t>(value);
    return true;
}

void kill_vps() {
    char text[kPidTextSize];
    text[0] = '\0';
    if (bufcat(VPS_PID_FILE, text, kPidTextSize) <= 0)
        return;
    pid_t pid = 0;
    if (!parse_vps_pid(text, &pid)) {
        std::fprintf(stderr, "kill_vps: %s does not hold a process id\n", VPS_PID_FILE);
        return;
    }
    if (kill(pid, SIGTERM) != 0)
        std::fprintf(stderr, "kill %d: %s\n", static_cast<int>(pid), std::strerror(errno));
}

void TestVideo(int width, int height) {
    kill_vps();
    int row_width = ActivateVideoBarScreen(width, height);
    // An earlier dump has to go before vps starts, or the wait below could open it at once.
    run_shell("rm /tmp/viddump.dat");
    run_shell("vps d &");

    UniqueFd dump;
    for (int waited = 0;; ++waited) {
        dump.reset(open(VIDEO_DUMP_FILE, O_RDONLY));
        if (dump.valid() || waited >= DUMP_WAIT_SECONDS)
            break;
        sleep(1);
    }
    // Stays -1 when no dump appears, so that case goes through the same pass check as a dump that
    // could not be analysed.
    int count = -1;
    kill_vps();
    if (dump.valid()) {
        // This descriptor only showed that the file exists; validate_video_file opens it again by
        // path.
        dump.reset();
        sleep(1);
        count = validate_video_file(row_width);
    } else {
        std::fprintf(stderr, "open %s: %s\n", VIDEO_DUMP_FILE, std::strerror(errno));
    }
    if (video_pass_passes(count))
        return;
    char message[kMessageSize];
    std::snprintf(message, sizeof message, "Found %d patterns", count);
    PostMessageToUser(MSG_INFO, message);
    PostMessageToUser(MSG_FAILURE, "Video pattern failed. Expecting 5000 patterns minimum.");
}

// Returns 0 whatever the outcome; failures reach the user only through messages.
int vid_test() {
    PostMessageToUser(MSG_INFO, wire::video_test_at_800x600);
    TestVideo(800, 600);
    PostMessageToUser(MSG_INFO, wire::video_test_at_default);
    TestVideo(0, 0);
    if (PostMessageBoxToUser("Does Picture Quality of the Screen Look Right?") != ANSWER_YES)
        PostMessageBoxToUser("Screen Picture Qualality Failure.");
    return 0;
}
