#pragma once
// The operator's page, built into the program: the files of station/web/assets
// as bytes (the build generates the table from the list in CMakeLists.txt).

#include <cstddef>
#include <string>

namespace station {

struct WebAsset {
    const char* path;          // as requested: "/" for index.html, else "/NAME"
    const char* content_type;  // with its charset
    const unsigned char* bytes;
    std::size_t size;
};

// The built-in files, in the order listed; ends with one whose path is null.
const WebAsset* web_assets();

// The asset served at path; nullptr when there is none.
const WebAsset* find_web_asset(const std::string& path);

}  // namespace station
