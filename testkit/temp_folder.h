#pragma once
// A fresh folder of a test's or a benchmark's own, gone when its owner goes.

#include <string>

namespace testkit {

// A fresh folder parent/PREFIX-XXXXXX, removed with everything in it on every
// way out (destructor), unless FT_KEEP_SYSTEMTEST is set in the environment,
// which keeps it for inspection. Not copied. Throws std::runtime_error naming
// mkdtemp when the folder cannot be made.
struct TempFolder {
    std::string path;

    explicit TempFolder(const std::string& prefix = "ft-systemtest",
                        const std::string& parent = "/tmp");
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
};

}  // namespace testkit
