#pragma once
// The appliance's file system for one run: the run folder on the machine
// (state, tools, device nodes, web area, flash, /var/run, /tmp) and the
// bubblewrap command line that builds the sandbox's root from it.

#include <string>
#include <vector>

#include "devices.h"
#include "scenario.h"

namespace bench {

// Paths of one run folder, all below root.
struct RunFolder {
    std::string root;  // /tmp/ftbench-PID-SUFFIX
    std::string state() const { return root + "/state"; }
    std::string tools() const { return root + "/tools"; }
    std::string launcher_dir() const { return root + "/bin"; }
    std::string usr_layer() const { return root + "/usr-layer"; }
    std::string usr_mount() const { return root + "/usr"; }
    // A device's node, at the path the program opens below the root.
    std::string node_file(const BenchDevice& device) const { return root + device.node; }
    std::string web_inc() const { return root + "/web/inc"; }
    std::string flash() const { return root + "/flash"; }
    std::string var_run() const { return root + "/var-run"; }
    std::string tmp() const { return root + "/tmp"; }
    std::string screen_dir() const { return root + "/screen"; }
    // Where the host may describe its colour-bar screen; `{screen}` in the
    // host's command stands for it. Seen in the sandbox at /bench/screen/bars.
    std::string screen_file() const { return screen_dir() + "/bars"; }
};

// What `flash = has-test-folder` leaves in the flash before the run.
inline constexpr const char* kLeftOverFlashFile = "test/left-over";
inline constexpr const char* kLeftOverFlashText = "left by an earlier run\n";

// The placeholder in the host's command for the screen file's path.
inline constexpr const char* kScreenPlaceholder = "{screen}";

// The host's command with every `{screen}` replaced by screen_file.
std::vector<std::string> host_command_for(const std::vector<std::string>& command,
                                          const std::string& screen_file);

// What the sandbox is built from.
struct SandboxLayout {
    RunFolder folder;
    std::string program_name;  // bound at /appliance/bin/NAME
    std::string program_path;  // on the machine
    std::vector<std::string> program_args;
    bool web_area = true;
    FlashKind flash = FlashKind::present;
    std::string console_slave;  // /dev/pts/N
    int launcher_fd = 3;        // the launcher's socket, as the sandbox inherits it
    int info_fd = 4;            // where bwrap reports its child's pid
    bool preload = false;       // the preload fallback instead of seccomp
    std::string screen_dir;     // the host's screen folder; empty: the run folder's own
    int block_fd = -1;          // when set, bwrap waits for a byte on it before the launcher runs
    // A program for another processor: its emulator (e.g. /usr/bin/qemu-arm,
    // bound at /bench/emulator/NAME) and the target's library root (bound
    // read-only at /bench/sysroot); both empty when the program runs directly.
    std::string emulator_path;
    std::string sysroot;
};

// A file in a run folder left on purpose (--keep): not removed as stale.
inline constexpr const char* kKeptMarker = "kept";

// The folder name prefix of bench runs under /tmp.
inline constexpr const char* kRunFolderPrefix = "/tmp/ftbench-";

// Makes the run folder and fills it for the scenario: state files, a copy of
// the stand-in tool under each name, the launcher, the /usr layer with the
// absolute-path tool, device nodes, web area files. binaries are the
// built programs. Throws std::runtime_error.
struct BenchBinaries {
    std::string tool;             // bench-tool
    std::string launcher;         // bench-launch
    std::string preload_library;  // libbench-devices.so
    // libbench-devices.so built for an emulated program's processor (copied to
    // /bench/bin/guest); empty when the program runs natively.
    std::string guest_preload_library;
};
void make_run_folder(const RunFolder& folder, const Scenario& scenario,
                     const std::string& appliance_address, const BenchBinaries& binaries,
                     long long machine_now);

// The bwrap arguments (without "bwrap" itself) for layout.
std::vector<std::string> bwrap_arguments(const SandboxLayout& layout);

// The environment the program runs with.
std::vector<std::string> sandbox_environment();

// The overlay's lowerdir option value: the tool layer over the machine's /usr.
std::string usr_overlay_lower(const RunFolder& folder);

// Removes path and all below it, never crossing into another file system.
// Returns 0 or the errno of the first call that failed.
int remove_tree(const std::string& path);

// Removes the run folders of bench runs whose process no longer exists.
// Returns how many were removed.
int remove_stale_run_folders();

}  // namespace bench
