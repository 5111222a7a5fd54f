#include "video_dump.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace bench {
namespace {

constexpr std::uint32_t kNoiseSeed = 0x5eed1e55;

// Builds lines one pixel at a time, counting the runs the appliance's search
// reaches: from each line's black-then-blue marker, the whole runs up to the
// first damaged one.
struct DumpBuilder {
    std::vector<std::uint16_t> pixels;
    long long matches = 0;

    void put(std::uint16_t pixel) { pixels.push_back(pixel); }
    std::string bytes() const {
        std::string text;
        text.reserve(pixels.size() * 2);
        for (std::uint16_t pixel : pixels) {
            text.push_back(static_cast<char>(pixel & 0xFF));
            text.push_back(static_cast<char>(pixel >> 8));
        }
        return text;
    }
};

// A pixel value that is none of black, blue and the colour it replaces, so
// noise never makes a start marker nor mends a run.
std::uint16_t noise_pixel(std::mt19937& random, std::uint16_t replaced) {
    for (;;) {
        auto value = static_cast<std::uint16_t>(random() & 0x7FFF);
        if (value != kBlackPixel && value != kBluePixel && value != replaced)
            return value;
    }
}

void bars(DumpBuilder& dump, const VideoFrame& frame, const std::uint16_t (&colours)[3],
          bool counted, double noise, long long run_limit) {
    std::mt19937 random(kNoiseSeed);  // NOLINT(cert-msc51-cpp): the same noise in every dump
    std::bernoulli_distribution damaged(noise);
    const int run = 3 * frame.bar_width;
    const long long per_line = (frame.width - 1) / run;
    long long lines = frame.height;
    if (run_limit >= 0 && per_line > 0)
        lines = std::max<long long>(lines, (run_limit + per_line - 1) / per_line);
    long long runs_made = 0;
    for (long long line = 0; line < lines; ++line) {
        dump.put(kBlackPixel);
        bool leading = true;  // no damaged run yet on this line
        for (int x = 1; x < frame.width;) {
            const int left = frame.width - x;
            if (run_limit >= 0 && runs_made >= run_limit) {
                for (int i = 0; i < left; ++i)
                    dump.put(kBlackPixel);
                break;
            }
            const bool whole = left >= run;
            bool intact = true;
            for (int i = 0; i < std::min(run, left); ++i) {
                std::uint16_t pixel = colours[i / frame.bar_width];
                if (noise > 0 && damaged(random)) {
                    pixel = noise_pixel(random, pixel);
                    intact = false;
                }
                dump.put(pixel);
            }
            x += std::min(run, left);
            if (!whole)
                break;
            ++runs_made;
            leading = leading && intact;
            if (leading && counted)
                ++dump.matches;
        }
    }
}

}  // namespace

VideoDump make_video_dump(const VideoFrame& frame, VideoKind kind, long long count) {
    const std::uint16_t in_order[3] = {kBluePixel, kGreenPixel, kRedPixel};
    const std::uint16_t swapped[3] = {kBluePixel, kRedPixel, kGreenPixel};
    DumpBuilder dump;
    VideoDump result;
    if (frame.bar_width < 1 && kind != VideoKind::empty && kind != VideoKind::no_dump)
        kind = VideoKind::none;  // bars without width: nothing to see
    switch (kind) {
        case VideoKind::bars:
            bars(dump, frame, in_order, true, 0.0, -1);
            break;
        case VideoKind::count:
            bars(dump, frame, in_order, true, 0.0, count);
            break;
        case VideoKind::noisy: {
            // Each run survives with even odds: about one run counted per line.
            const double noise = 1.0 - std::pow(0.5, 1.0 / (3.0 * frame.bar_width));
            bars(dump, frame, in_order, true, noise, -1);
            break;
        }
        case VideoKind::wrong_colours:
            bars(dump, frame, swapped, false, 0.0, -1);
            break;
        case VideoKind::none:
            dump.pixels.assign(static_cast<std::size_t>(frame.width) * frame.height, kBlackPixel);
            break;
        case VideoKind::empty:
            result.matches = -1;
            return result;
        case VideoKind::no_dump:
            result.written = false;
            result.matches = -1;
            return result;
    }
    result.bytes = dump.bytes();
    result.matches = dump.matches;
    return result;
}

std::vector<std::uint16_t> dump_pixels(const std::string& bytes) {
    std::vector<std::uint16_t> pixels;
    pixels.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        pixels.push_back(
            static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return pixels;
}

}  // namespace bench
