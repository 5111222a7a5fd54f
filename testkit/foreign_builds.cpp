/*
 * Finds programs built for another processor and explains why they cannot run here. One table row
 * per foreign processor gives the environment variable, emulator, library folder and Debian
 * packages, and both the path lookup and the check draw on it. The environment is read again at
 * each call, and native returns before the table is consulted.
 */
#include "foreign_builds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "netns/spawn.h"

namespace testkit {
namespace {

struct ForeignBuild {
    const char* variable;  // names the build folder
    const char* emulator;
    const char* sysroot;
    const char* packages;
};

// Whatever is not arm gets the PowerPC row, so callers must deal with native first, and a new
// processor needs a branch of its own here.
ForeignBuild foreign_build(Processor processor) {
    if (processor == Processor::arm)
        return {"FT_CROSS_BUILD_ARM", "qemu-arm", "/usr/arm-linux-gnueabihf",
                "qemu-user libc6-armhf-cross"};
    return {"FT_CROSS_BUILD_PPC", "qemu-ppc", "/usr/powerpc-linux-gnu",
            "qemu-user libc6-powerpc-cross"};
}

// An unset variable and an empty one look the same to callers: both mean no build folder.
std::string build_folder(Processor processor) {
    const char* folder = std::getenv(foreign_build(processor).variable);
    return folder ? folder : "";
}

bool is_folder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// Built on the first call, so it can be used while other files' static objects are still being set
// up.
const std::vector<Processor>& every_processor() {
    static const std::vector<Processor> all = {Processor::native, Processor::arm, Processor::ppc};
    return all;
}

std::string processor_name(Processor processor) {
    switch (processor) {
        case Processor::native:
            return "native";
        case Processor::arm:
            return "arm";
        case Processor::ppc:
            return "ppc";
    }
    return "unknown";
}

std::string processor_label(Processor processor) {
    std::string label = processor_name(processor);
    // Moves a lower-case ASCII letter to upper case: "arm" becomes "Arm".
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

std::string program_for(Processor processor, const std::string& relative_path,
                        const std::string& native_path) {
    if (processor == Processor::native)
        return native_path;
    const std::string folder = build_folder(processor);
    // The path is only put together, not looked up: "/b" and "appliance/factorytest" give
    // "/b/appliance/factorytest".
    return folder.empty() ? "" : folder + "/" + relative_path;
}

std::string why_foreign_cannot_run(Processor processor,
                                   const std::vector<std::string>& relative_paths) {
    if (processor == Processor::native)
        return "";
    const ForeignBuild build = foreign_build(processor);
    const std::string folder = build_folder(processor);
    const std::string name = processor_name(processor);
    if (folder.empty())
        return std::string(build.variable) + " is not set: it names the " + name +
               " build folder (scripts/ci-cross.sh builds it and runs these rows)";
    // Stops at the first program missing, so the message names one path even when several are not
    // built.
    for (const std::string& relative_path : relative_paths) {
        std::string path = folder;
        path.append("/").append(relative_path);
        if (access(path.c_str(), X_OK) != 0)
            return path + " is not built (" + build.variable + "): scripts/ci-cross.sh builds it";
    }
    if (netns::find_on_path(build.emulator).empty())
        return std::string(build.emulator) + " is not installed (Debian: " + build.packages + ")";
    if (!is_folder(build.sysroot))
        return std::string("the ") + name + " libraries are not installed in " + build.sysroot +
               " (Debian: " + build.packages + ")";
    return "";
}

}  // namespace testkit
