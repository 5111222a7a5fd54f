#pragma once
// Copies of built programs where a user without privileges can run them.

#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace testkit {

// The programs (paths) copied, under their own names, into a fresh folder of
// mode 755 under /tmp, each copy of mode 755: a user without privileges can
// exec them there wherever the build is (a build under /root, mode 700, is out
// of that user's reach). The folder goes with the owner (kept as TempFolder
// keeps it). Not copied.
struct ReachableCopies {
    std::optional<TempFolder> folder;
    std::string error;  // empty when every copy is there; otherwise why not

    ReachableCopies(const std::vector<std::string>& programs, const std::string& prefix);

    // The copy of the program named name (a file name, no folder).
    std::string path_of(const std::string& name) const;
};

}  // namespace testkit
