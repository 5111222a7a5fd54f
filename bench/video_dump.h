#pragma once
// The video service's capture of the station's colour-bar screen, in the
// appliance's dump format: flat 16-bit little-endian 15-bit pixels. Each line
// starts with a black pixel, then blue, green and red runs of the bar width,
// repeated along the line (the last run cut off at the line's end).

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace bench {

inline constexpr std::uint16_t kBlackPixel = 0x0000;
inline constexpr std::uint16_t kBluePixel = 0x001F;
inline constexpr std::uint16_t kGreenPixel = 0x03E0;
inline constexpr std::uint16_t kRedPixel = 0x7C00;

// What the monitor shows: its resolution and one bar's width, in pixels.
struct VideoFrame {
    int width = 1024;
    int height = 768;
    int bar_width = 4;
};

// One capture: the file's bytes (none when no file is written) and how many
// blue-green-red runs of the bar width the appliance's search will count in it
// (-1 for a dump it cannot use).
struct VideoDump {
    bool written = true;
    std::string bytes;
    long long matches = 0;
};

// The capture of frame as the scenario's video kind makes it; count is the
// number of runs for VideoKind::count. Noise comes from a fixed seed, so the
// same call gives the same dump.
VideoDump make_video_dump(const VideoFrame& frame, VideoKind kind, long long count);

// The pixel words of a dump, read little-endian (an odd last byte ignored).
std::vector<std::uint16_t> dump_pixels(const std::string& bytes);

}  // namespace bench
