#include "diagnostics/datetest.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostlink/pktsend.h"
#include "protocol/step_texts.h"
#include "sequence/text_io.h"
#include "system/command.h"

namespace {

constexpr int kHostTimeCapacity = 32;
constexpr const char* kDateFile = "/tmp/date";
constexpr const char* kReadBackCommand = "date '+ %y:%m:%d:%H:%M:%S' > /tmp/date";
constexpr const char* kShowDateCommand = "date '+ %y/%m/%d %H:%M' > /tmp/date";

int count_digits(const char* text) {
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    return digits;
}

// Posts the step's failure for a read of the clock whose line did not fit:
// only its last piece was kept.
int line_too_long_failure() {
    char message[DATE_TEXT_SIZE];
    std::snprintf(message, sizeof message, "%s: MORE THAN %d CHARACTERS", wire::date_failure,
                  DATE_TEXT_SIZE - 1);
    PostMessageToUser(MSG_FAILURE, message);
    return -1;
}

}  // namespace

int read_date_line(const char* file, char* text) {
    return read_one_line(file, text, DATE_TEXT_SIZE);
}

// Each field is parsed in base 10, so "08" gives 8; strtol skips the leading blank and stops at
// the colon. An empty line parses as 0 and fails against the first field, 3.
bool clock_readback_matches(const char* line, const int expected[CDATE_FIELDS]) {
    const char* field = line;
    for (int i = 0; i < CDATE_FIELDS; ++i) {
        if (field == nullptr)
            return false;
        if (std::strtol(field, nullptr, 10) != expected[i])
            return false;
        const char* colon = std::strchr(field, ':');
        field = colon != nullptr ? colon + 1 : nullptr;
    }
    return true;
}

bool is_date_argument(const char* text) {
    int digits = count_digits(text);
    if (digits < 4 || digits > 12 || digits % 2 != 0)
        return false;
    const char* rest = text + digits;
    if (*rest == '\0')
        return true;
    // The digit count of 2 comes before rest[3] is read, which keeps that read inside the string.
    // For "1305.59", rest is ".59" and rest[3] is the terminator.
    return rest[0] == '.' && count_digits(rest + 1) == 2 && rest[3] == '\0';
}

int datetest() {
    char text[DATE_TEXT_SIZE];
    char host_time[DATE_TEXT_SIZE];

    std::snprintf(text, sizeof text, "date %.2d%.2d%.2d%.2d%.2d", cdate[0], cdate[1], cdate[2],
                  cdate[3], cdate[4]);
    run_shell(text);
    run_shell(kReadBackCommand);
    text[0] = '\0';
    if (read_date_line(kDateFile, text) == LINE_TOO_LONG)
        return line_too_long_failure();
    if (!clock_readback_matches(text, cdate)) {
        PostMessageToUser(MSG_FAILURE, wire::date_failure);
        return -1;
    }

    host_time[0] = '\0';
    if (GetTimeFromHost(host_time, kHostTimeCapacity) != 0)
        return -2;
    // The host's text is only ever an argument of "date", never shell text.
    if (!is_date_argument(host_time)) {
        PostMessageToUser(MSG_FAILURE, wire::date_failure);
        return -2;
    }
    run_argv({"date", host_time});

    run_shell(kShowDateCommand);
    text[0] = '\0';
    if (read_date_line(kDateFile, text) == LINE_TOO_LONG)
        return line_too_long_failure();
    std::snprintf(host_time, sizeof host_time, "%s%s", wire::date_set, text);
    PostMessageToUser(MSG_INFO, host_time);
    return 0;
}
