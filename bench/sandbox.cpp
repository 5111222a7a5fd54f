/*
 * Builds a directory tree on the machine for one run, and turns a layout into the bwrap command
 * line that makes this tree the program's root. The tree has to be filled by make_run_folder
 * before the arguments are used, since they bind the folders, programs and nodes created there.
 * Both sides meet only in the paths that RunFolder derives from its root. Errors while filling the
 * tree are thrown, whereas the removal functions report through their return value.
 */
#include "sandbox.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "launch_message.h"
#include "stand_in_tools.h"
#include "state_files.h"

namespace bench {
namespace {

// Creates a single level, so the parent has to exist already. An existing path is accepted and
// still gets the mode, which lets a second call change the mode of a folder made earlier.
void make_dir(const std::string& path, mode_t mode = 0755) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    // Not subject to the caller's umask: the program may run as another user.
    ::chmod(path.c_str(), mode);
}

// write_file_atomically returns an errno value, zero for success; turning it into an exception
// makes make_run_folder stop at the first file that cannot be written.
void write_or_throw(const std::string& path, const std::string& text) {
    int error = write_file_atomically(path, text);
    if (error)
        throw std::runtime_error("write " + path + ": " + std::strerror(error));
}

// Replaces an earlier copy and sets the mode itself, so the result is executable whatever mode the
// source had.
void copy_program(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw std::runtime_error("copy " + from + " to " + to + ": " + error.message());
    ::chmod(to.c_str(), 0755);
}

void make_symlink(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("symlink " + path + ": " + std::strerror(errno));
}

// A character node like the machine's null device; a plain file where nodes
// are not allowed or not usable (a nodev file system). The supervisor knows it
// by device and inode either way.
void make_node(const std::string& path) {
    // The mount flags are read from the parent folder because the node does not exist yet: for
    // /tmp/x/dev/fpga that is /tmp/x/dev. If statvfs fails, nodev stays false and mknod is tried.
    struct statvfs filesystem {};
    bool nodev = ::statvfs(path.substr(0, path.rfind('/')).c_str(), &filesystem) == 0 &&
                 (filesystem.f_flag & ST_NODEV) != 0;
    // Major 1, minor 3 is the null device on Linux. The umask trims the mode given to mknod, hence
    // the chmod after it.
    if (!nodev && ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        ::chmod(path.c_str(), 0666);
        return;
    }
    // On a nodev file system mknod was not called, so errno means nothing here and is not looked
    // at. EPERM, the answer to a caller who may not make nodes, leads on to the plain file.
    if (!nodev && errno != EPERM)
        throw std::runtime_error("mknod " + path + ": " + std::strerror(errno));
    write_or_throw(path, "");
    ::chmod(path.c_str(), 0666);
}

// Callback for nftw in remove_tree. FTW_DP marks a folder whose contents were already visited, so
// rmdir finds it empty. A nonzero return ends the walk and becomes nftw's result; an entry that
// has vanished meanwhile counts as removed.
int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
    return rc == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

void make_run_folder(const RunFolder& folder, const Scenario& scenario,
                     const std::string& appliance_address, const BenchBinaries& binaries,
                     long long machine_now) {
    make_dir(folder.root, 0755);
    // Parents stand before their children, as make_dir does not create missing levels: usr_layer
    // before its bin, /web before the web/inc made below, /dev before the nodes.
    for (const std::string& dir :
         {folder.state(), folder.tools(), folder.launcher_dir(), folder.usr_layer(),
          folder.usr_layer() + "/bin", folder.usr_mount(), folder.root + "/dev",
          folder.root + "/web", folder.var_run(), folder.screen_dir()}) {
        make_dir(dir);
    }
    make_dir(folder.tmp(), 01777);
    // The loop above made this folder with 0755; this call meets EEXIST and widens the mode, so
    // that a program running as another user can write its state.
    make_dir(folder.state(), 0777);
    if (scenario.web_area) {
        make_dir(folder.web_inc(), 0777);
        if (scenario.firmware_version)
            write_or_throw(folder.web_inc() + "/version", *scenario.firmware_version + "\n");
    }
    // A read-only flash gets its folder here too; bwrap_arguments makes the difference by binding
    // it with --ro-bind.
    if (scenario.flash != FlashKind::missing)
        make_dir(folder.flash(), 0777);
    if (scenario.flash == FlashKind::has_test_folder) {
        make_dir(folder.flash() + "/test", 0777);
        write_or_throw(folder.flash() + "/" + kLeftOverFlashFile, kLeftOverFlashText);
    }

    write_or_throw(folder.state() + "/" + kScenarioFile, format_scenario(scenario));
    write_or_throw(folder.state() + "/" + kEepromFile, scenario.eeprom_address + "\n");
    // Seconds to add to the machine's clock to get the scenario's: a start of 1000 at machine time
    // 1500 gives -500. Without a start the offset is 0.
    long long offset = scenario.clock_start ? *scenario.clock_start - machine_now : 0;
    write_or_throw(folder.state() + "/" + kClockOffsetFile, std::to_string(offset) + "\n");
    write_or_throw(folder.state() + "/" + kApplianceAddressFile, appliance_address + "\n");
    write_or_throw(folder.state() + "/" + kInvocationsFile, "");

    copy_program(binaries.tool, folder.tools() + "/bench-tool");
    for (const std::string& name : stand_in_tool_names()) {
        // The system's cp serves unless the scenario damages a copy.
        if (name == "cp" && !wants_copy_faults(scenario))
            continue;
        // The target is relative, so the link resolves both in the run folder and at /bench/tools
        // inside the sandbox.
        make_symlink("bench-tool", folder.tools() + "/" + name);
    }
    copy_program(binaries.launcher, folder.launcher_dir() + "/bench-launch");
    copy_program(binaries.preload_library, folder.launcher_dir() + "/libbench-devices.so");
    if (!binaries.guest_preload_library.empty()) {
        // The guest library has the same file name as the native one and would overwrite it
        // without a folder of its own.
        make_dir(folder.launcher_dir() + "/guest");
        copy_program(binaries.guest_preload_library,
                     folder.launcher_dir() + "/guest/libbench-devices.so");
    }
    // This absolute target exists inside the sandbox, where the tools folder is bound at
    // /bench/tools, and not on the machine.
    make_symlink("/bench/tools/bench-tool", folder.usr_layer() + "/bin/getipaddressfromifconfig");

    for (const BenchDevice& device : kDevices)
        make_node(folder.node_file(device));
}

// In a lowerdir list the leftmost layer is on top, so the layer's bin entries show up in /usr/bin
// in front of the machine's own.
std::string usr_overlay_lower(const RunFolder& folder) {
    return folder.usr_layer() + ":/usr";
}

std::vector<std::string> sandbox_environment() {
    return {"PATH=/bench/tools:/usr/bin:/bin", "TZ=UTC", "HOME=/", "LANG=C"};
}

// The order of the arguments matters: bwrap carries out its mount options one after another, so a
// later mount lands on top of an earlier one.
std::vector<std::string> bwrap_arguments(const SandboxLayout& layout) {
    const RunFolder& f = layout.folder;
    std::vector<std::string> a = {
        "--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
        // Root without capabilities: nothing in the sandbox can set the
        // machine's clock, reboot it or load modules.
        "--cap-drop", "ALL", "--hostname", "appliance", "--info-fd", std::to_string(layout.info_fd),
        "--ro-bind", f.usr_mount(), "/usr", "--ro-bind", "/etc", "/etc"};
    if (layout.block_fd >= 0)
        a.insert(a.end(), {"--block-fd", std::to_string(layout.block_fd)});
    // Recreates the top-level links of a merged /usr, such as /bin to usr/bin. A name the
    // machine's /usr lacks, often lib32, gets no link, which would dangle.
    for (const char* link : {"bin", "lib", "lib32", "lib64", "sbin"}) {
        struct stat info {};
        std::string machine_path = std::string("/usr/") + link;
        if (::lstat(machine_path.c_str(), &info) == 0)
            a.insert(a.end(), {"--symlink", std::string("usr/") + link, std::string("/") + link});
    }
    a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--bind", f.tmp(), "/tmp"});
    // These binds have to follow --dev, whose fresh /dev would otherwise cover them. --dev-bind is
    // used because a plain --bind does not allow device access.
    for (const BenchDevice& device : kDevices)
        a.insert(a.end(), {"--dev-bind", f.node_file(device), device.node});
    a.insert(a.end(), {"--dev-bind", layout.console_slave, "/dev/console"});
    if (layout.web_area)
        a.insert(a.end(), {"--bind", f.web_inc(), "/web/inc"});
    // FlashKind::missing matches neither this test nor the next, so the sandbox then has no /flash
    // at all.
    if (layout.flash == FlashKind::present || layout.flash == FlashKind::has_test_folder)
        a.insert(a.end(), {"--bind", f.flash(), "/flash"});
    if (layout.flash == FlashKind::readonly)
        a.insert(a.end(), {"--ro-bind", f.flash(), "/flash"});
    a.insert(a.end(),
             {"--bind", f.var_run(), "/var/run", "--ro-bind", f.tools(), "/bench/tools", "--bind",
              f.state(), "/bench/state", "--ro-bind", f.launcher_dir(), "/bench/bin", "--ro-bind",
              layout.screen_dir.empty() ? f.screen_dir() : layout.screen_dir, "/bench/screen",
              "--ro-bind", layout.program_path, "/appliance/bin/" + layout.program_name});
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so an empty path yields an empty
    // name rather than an exception; the name is used only when the path is set.
    const std::string emulator_name =
        layout.emulator_path.substr(layout.emulator_path.rfind('/') + 1);
    const std::string emulator_in_sandbox =
        std::string(kEmulatorDirInSandbox) + "/" + emulator_name;
    if (!layout.emulator_path.empty())
        a.insert(a.end(), {"--ro-bind", layout.emulator_path, emulator_in_sandbox, "--ro-bind",
                           layout.sysroot, kSysrootInSandbox});
    // "--" ends bwrap's own options. What follows is the launcher's command line: its socket
    // descriptor, its options, then the program with its arguments.
    a.insert(a.end(),
             {"--chdir", "/", "--", "/bench/bin/bench-launch", std::to_string(layout.launcher_fd)});
    if (layout.preload)
        a.push_back("--preload");
    if (!layout.emulator_path.empty())
        a.insert(a.end(),
                 {"--emulate", emulator_in_sandbox, kSysrootInSandbox, kGuestPreloadLibrary});
    a.push_back("/appliance/bin/" + layout.program_name);
    a.insert(a.end(), layout.program_args.begin(), layout.program_args.end());
    return a;
}

std::vector<std::string> host_command_for(const std::vector<std::string>& command,
                                          const std::string& screen_file) {
    const std::string placeholder = kScreenPlaceholder;
    std::vector<std::string> words = command;
    for (std::string& word : words) {
        // The search resumes behind the inserted text, so a screen_file that itself contains the
        // placeholder cannot loop forever. With "--out={screen}" and "/a/b" the match is at 6 and
        // the next search starts at 10.
        for (size_t at = word.find(placeholder); at != std::string::npos;
             at = word.find(placeholder, at + screen_file.size()))
            word.replace(at, placeholder.size(), screen_file);
    }
    return words;
}

int remove_tree(const std::string& path) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link whose target is gone still counts as
    // present and is removed itself. A missing path is a success.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? 0 : errno;
    // FTW_DEPTH visits contents before their folder, FTW_PHYS does not follow links, and FTW_MOUNT
    // stays on one file system, so a mount left in the tree is not emptied.
    return nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int remove_stale_run_folders() {
    DIR* tmp = opendir("/tmp");
    if (!tmp)
        return 0;
    // Drops the five characters of "/tmp/", since readdir returns bare names.
    std::string prefix = std::string(kRunFolderPrefix).substr(5);  // "ftbench-"
    std::vector<std::string> stale;
    while (struct dirent* entry = readdir(tmp)) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0)
            continue;
        // strtol stops at the dash after the pid: "ftbench-1234-ab" gives 1234. A name without a
        // number there, like "ftbench-test", gives 0 and is left alone.
        long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 sends nothing and just asks whether the process exists. EPERM means that it
        // does but belongs to another user, so its folder is in use.
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        struct stat kept {};
        if (::stat(("/tmp/" + name + "/" + kKeptMarker).c_str(), &kept) == 0)
            continue;  // left on purpose by --keep
        // Paths are collected first and removed after closedir, so /tmp is not changed while it is
        // being read.
        stale.push_back("/tmp/" + name);
    }
    closedir(tmp);
    int removed = 0;
    for (const auto& path : stale) {
        // A folder that cannot be removed is left out of the count and does not stop the others.
        if (remove_tree(path) == 0)
            ++removed;
    }
    return removed;
}

}  // namespace bench
