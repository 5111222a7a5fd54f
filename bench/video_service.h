#pragma once
// The stand-in video service, vps. Started as `vps d` it records its process
// id in the pid file, captures the station's colour-bar screen into the dump
// file (written under another name, then renamed, so a reader never sees half
// a dump) and runs until it is sent SIGTERM (or SIGINT, SIGHUP).

#include <string>
#include <vector>

#include "scenario.h"
#include "stand_in_tools.h"
#include "video_dump.h"

namespace bench {

// Where the service keeps its process id and writes its dump.
inline constexpr const char* kVideoPidFile = "vps.pid";       // in /var/run
inline constexpr const char* kVideoDumpFile = "viddump.dat";  // in /tmp

// What the service captures: the host's screen file when there is one
// (width and height 0 meaning the monitor's default, 1024x768), else the
// scenario's bar_width and video_resolution. source tells which: "screen",
// "screen-off" (bars switched off: a black capture) or "scenario".
struct CaptureSource {
    VideoFrame frame;
    bool bars_on = true;
    std::string source;
};
CaptureSource capture_source(const Scenario& scenario, const ToolPaths& paths);

// The service: `vps d` only (anything else: usage, status 1). Returns after
// the stop signal with status 0; details say what was captured (source,
// width, height, bar_width, video, dump_bytes, matches) and the signal.
ToolOutcome run_video_service(const Scenario& scenario, const std::vector<std::string>& argv,
                              const ToolPaths& paths);

}  // namespace bench
