#pragma once
// The station's colour-bar screen. Its back end here is a file that states
// what the screen shows, read by whatever drives the monitor (on the bench,
// the video service stand-in).

#include <string>

namespace station {

struct BarScreen {
    bool on = false;
    int width = 0;  // resolution shown, in pixels
    int height = 0;
    int bar_width = 0;  // one colour bar, in pixels of the captured video
    std::string unit;   // who asked for it
};

// The file's text: "key = value" lines (state, width, height, bar_width, unit).
std::string bar_screen_text(const BarScreen& screen);

// Replaces the file at path with the screen's state in one rename. Throws
// std::runtime_error naming the failed call ("rename PATH: ...").
void write_bar_screen(const std::string& path, const BarScreen& screen);

}  // namespace station
