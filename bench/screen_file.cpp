/*
 * Gathers the known keys of the host's text into optionals, has whole_number check each figure,
 * and fills in a ScreenState once an "on" screen proves complete, so a caller gets a whole
 * description or nothing.
 */
#include "screen_file.h"

#include <cerrno>
#include <cstdlib>

#include "scenario.h"

namespace bench {
namespace {

std::optional<int> whole_number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // strtol turns an empty text into 0 with end on the terminator, hence the separate test; "4px"
    // stops at the p and is refused.
    if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > 1000000)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<ScreenState> parse_screen(const std::string& text) {
    ScreenState screen;
    std::optional<std::string> state;
    std::optional<int> width, height, bar_width;
    try {
        for (const KeyValue& kv : parse_key_values(text)) {
            if (kv.key == "state") {
                state = kv.value;
            } else if (kv.key == "width") {
                width = whole_number(kv.value);
                if (!width)
                    return std::nullopt;
            } else if (kv.key == "height") {
                height = whole_number(kv.value);
                if (!height)
                    return std::nullopt;
            } else if (kv.key == "bar_width") {
                bar_width = whole_number(kv.value);
                if (!bar_width)
                    return std::nullopt;
            }
        }
    } catch (const ScenarioError&) {
        return std::nullopt;
    }
    // An off screen needs no other key, though a bad number in the text has already been refused
    // above.
    if (state == std::string("off"))
        return screen;
    if (state != std::string("on") || !width || !height || !bar_width)
        return std::nullopt;
    screen.on = true;
    screen.width = *width;
    screen.height = *height;
    screen.bar_width = *bar_width;
    return screen;
}

}  // namespace bench
