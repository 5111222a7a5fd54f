/*
 * Stands in for the video capture tool: it works out what the monitor shows, writes the matching
 * dump and stays alive until a stop signal. The order matters: signals are blocked first, then the
 * pid file and the dump are written, and only then is a signal taken. Failed writes do not end the
 * run; they are added to the error text of the outcome.
 */
#include "video_service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "screen_file.h"
#include "state_files.h"

namespace bench {
namespace {

constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 768;

const char* signal_text(int sig) {
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "?";
}

// Drops trailing newlines only, so the pid file's text can be compared with the bare pid.
std::string trimmed(const std::string& text) {
    size_t end = text.find_last_not_of('\n');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

CaptureSource capture_source(const Scenario& scenario, const ToolPaths& paths) {
    CaptureSource capture;
    std::string text = read_file_or(paths.screen_file, "");
    // Without a screen file that parses, the frame comes from the scenario alone.
    std::optional<ScreenState> screen = text.empty() ? std::nullopt : parse_screen(text);
    if (!screen) {
        capture.frame = {scenario.video_width, scenario.video_height, scenario.bar_width};
        capture.source = "scenario";
        return capture;
    }
    capture.source = screen->on ? "screen" : "screen-off";
    capture.bars_on = screen->on;
    // Only a pair of zeros selects the default size; a single zero is clamped, so 0 by 600 becomes
    // 1 by 600.
    bool default_resolution = screen->width == 0 && screen->height == 0;
    capture.frame.width =
        std::clamp(default_resolution ? kDefaultWidth : screen->width, 1, kMaxVideoSide);
    capture.frame.height =
        std::clamp(default_resolution ? kDefaultHeight : screen->height, 1, kMaxVideoSide);
    capture.frame.bar_width = screen->bar_width;
    // A screen that is off has no resolution of its own, so any size in its file is replaced by
    // the default.
    if (!screen->on) {
        capture.frame.width = kDefaultWidth;
        capture.frame.height = kDefaultHeight;
    }
    return capture;
}

ToolOutcome run_video_service(const Scenario& scenario, const std::vector<std::string>& argv,
                              const ToolPaths& paths) {
    if (argv.size() != 2 || argv[1] != "d")
        return {1, "", "usage: vps d\n"};
    // The stop signals wait until the dump is whole and are then taken here.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // An ignored signal can be inherited across exec and may be dropped even while blocked, so
        // the default action is restored.
        signal(sig, SIG_DFL);
        sigaddset(&stops, sig);
    }
    sigprocmask(SIG_BLOCK, &stops, nullptr);

    ToolOutcome outcome;
    const std::string pid_path = paths.var_run + "/" + kVideoPidFile;
    const std::string pid_text = std::to_string(getpid());
    // Written after the signals are blocked: a stop sent as soon as the pid appears stays pending
    // until sigwait.
    if (int error = write_file_atomically(pid_path, pid_text + "\n"))
        outcome.err += "vps: write " + pid_path + ": " + std::strerror(error) + "\n";

    CaptureSource capture = capture_source(scenario, paths);
    VideoKind kind = capture.bars_on ? scenario.video : VideoKind::none;
    // These two kinds concern the file rather than the picture, so they apply even when the screen
    // is off.
    if (scenario.video == VideoKind::no_dump || scenario.video == VideoKind::empty)
        kind = scenario.video;
    VideoDump dump = make_video_dump(capture.frame, kind, scenario.video_count);
    const std::string dump_path = paths.tmp + "/" + kVideoDumpFile;
    if (dump.written) {
        if (int error = write_file_atomically(dump_path, dump.bytes))
            outcome.err += "vps: write " + dump_path + ": " + std::strerror(error) + "\n";
    }
    outcome.details = {{"source", capture.source},        {"width", capture.frame.width},
                       {"height", capture.frame.height},  {"bar_width", capture.frame.bar_width},
                       {"video", video_kind_name(kind)},  {"dump_written", dump.written},
                       {"dump_bytes", dump.bytes.size()}, {"matches", dump.matches}};

    int sig = 0;
    // Returns at once if a stop is already pending. sigwait reports failure by a nonzero result,
    // and the loop then waits again, so sig is set once it ends.
    while (sigwait(&stops, &sig) != 0) {
    }
    outcome.details["stopped_by"] = signal_text(sig);
    // Leave the pid file only when another service has taken it over.
    if (trimmed(read_file_or(pid_path, "")) == pid_text)
        ::unlink(pid_path.c_str());
    return outcome;
}

}  // namespace bench
