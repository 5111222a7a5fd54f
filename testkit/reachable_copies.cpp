/*
 * Copies programs into a fresh folder and opens the modes of both; the first step that fails is
 * told in error and ends the work, leaving earlier copies in place.
 */
#include "reachable_copies.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testkit {

ReachableCopies::ReachableCopies(const std::vector<std::string>& programs,
                                 const std::string& prefix) {
    namespace fs = std::filesystem;
    try {
        folder.emplace(prefix);
    } catch (const std::runtime_error& failure) {
        error = failure.what();
        return;
    }
    std::error_code failed;
    // mkdtemp makes the folder with mode 700, which would keep other users out.
    fs::permissions(folder->path, fs::perms(0755), failed);
    if (failed) {
        error = "chmod 755 " + folder->path + ": " + failed.message();
        return;
    }
    for (const std::string& program : programs) {
        const fs::path copy = fs::path(folder->path) / fs::path(program).filename();
        // Does not overwrite: two programs with the same file name end in an error.
        fs::copy_file(program, copy, failed);
        if (!failed)
            fs::permissions(copy, fs::perms(0755), failed);
        if (failed) {
            error = "copy " + program + " to " + folder->path + ": " + failed.message();
            return;
        }
    }
}

std::string ReachableCopies::path_of(const std::string& name) const {
    return folder ? folder->path + "/" + name : std::string();
}

}  // namespace testkit
