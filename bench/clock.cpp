/*
 * Converts date arguments to epoch seconds and epoch seconds to text, using gmtime_r and timegm so
 * that the local time zone plays no part. An argument is split at its dot, checked for digits and
 * consumed in pairs from the right, and the time passed in fills the fields it leaves out. The
 * functions share no state.
 */
#include "clock.h"

#include <cctype>
#include <ctime>
#include <vector>

namespace bench {
namespace {

bool all_digits(const std::string& text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

int two_digits(const std::string& text, size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

std::optional<int64_t> apply_date_argument(const std::string& argument, int64_t now) {
    std::string digits = argument;
    std::optional<int> seconds;
    size_t dot = argument.find('.');
    if (dot != std::string::npos) {
        std::string after = argument.substr(dot + 1);
        if (after.size() != 2 || !all_digits(after))
            return std::nullopt;
        seconds = two_digits(after, 0);
        digits = argument.substr(0, dot);
    }
    // These length checks protect take(), which reads a pair without testing bounds. Twelve digits
    // are the six pairs ccyymmddHHMM.
    if (!all_digits(digits) || digits.size() % 2 != 0 || digits.size() < 2 || digits.size() > 12)
        return std::nullopt;

    time_t now_time = static_cast<time_t>(now);
    struct tm fields {};
    gmtime_r(&now_time, &fields);

    // Fields are taken from the right: MM, HH, dd, mm, yy, cc.
    size_t end = digits.size();
    // Moves end back over one pair and reads it: for "0815" end goes from 4 to 2 and gives 15,
    // then to 0 and gives 8.
    auto take = [&]() {
        end -= 2;
        return two_digits(digits, end);
    };
    int minute = take();
    int hour = end >= 2 ? take() : fields.tm_hour;
    int day = end >= 2 ? take() : fields.tm_mday;
    int month = end >= 2 ? take() : fields.tm_mon + 1;
    int year = fields.tm_year + 1900;
    if (end >= 2) {
        int yy = take();
        if (end >= 2) {
            year = take() * 100 + yy;
        } else {
            year = (yy >= 69 ? 1900 : 2000) + yy;
        }
    }
    int second = seconds.value_or(0);

    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    struct tm wanted {};
    wanted.tm_year = year - 1900;
    wanted.tm_mon = month - 1;
    wanted.tm_mday = day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    wanted.tm_sec = second;
    time_t result = timegm(&wanted);
    // timegm normalises 31 April to 1 May: such a date does not exist.
    if (wanted.tm_mday != day || wanted.tm_mon != month - 1)
        return std::nullopt;
    return static_cast<int64_t>(result);
}

std::string format_utc(const std::string& format, int64_t t) {
    if (format.empty())
        return "";
    time_t time_value = static_cast<time_t>(t);
    struct tm fields {};
    gmtime_r(&time_value, &fields);
    std::vector<char> text(format.size() * 8 + 256);
    for (;;) {
        // strftime returns 0 both when the buffer is too small and when the result is empty, so
        // the size limit is what ends the loop in the second case. A two-character format starts
        // at 272 bytes and stops growing at 69632.
        size_t n = strftime(text.data(), text.size(), format.c_str(), &fields);
        if (n > 0 || text.size() > 65536)
            return std::string(text.data(), n);
        text.resize(text.size() * 4);
    }
}

std::string iso_utc(int64_t t) {
    return format_utc("%Y-%m-%dT%H:%M:%SZ", t);
}

}  // namespace bench
