#pragma once
// The station's colour-bar screen as its host describes it in a small file of
// `key = value` lines (state, width, height, bar_width, unit), read by the
// bench's video service to know what it captures.

#include <optional>
#include <string>

namespace bench {

struct ScreenState {
    bool on = false;
    int width = 0;  // the resolution shown
    int height = 0;
    int bar_width = 0;  // one bar, in pixels of the capture
};

// The screen described by text; nothing when the text is not such a file (a
// missing key, a bad number). Unknown keys, such as unit, are ignored.
std::optional<ScreenState> parse_screen(const std::string& text);

}  // namespace bench
