/*
 * Counts USB devices by reading the idVendor and idProduct files under a sysfs root; both the
 * wanted id and the file texts are brought to lower case, so the two compare as plain strings.
 */
#include "usb_count.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace station {

namespace {

bool is_hex4(const std::string& text) {
    if (text.size() != 4)
        return false;
    for (char c : text) {
        // The cast is needed because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A file that cannot be opened gives an empty text, which equals no id from parse_usb_id.
std::string first_line(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return lower(line);
}

}  // namespace

std::optional<UsbId> parse_usb_id(const std::string& text) {
    std::size_t colon = text.find(':');
    // The split is at the first colon; a second one would land in product and fail the hexadecimal
    // check.
    if (colon == std::string::npos)
        return std::nullopt;
    std::string vendor = text.substr(0, colon);
    std::string product = text.substr(colon + 1);
    if (!is_hex4(vendor) || !is_hex4(product))
        return std::nullopt;
    return UsbId{lower(vendor), lower(product)};
}

int count_usb_devices(const std::string& sysfs_root, const UsbId& id) {
    std::error_code error;
    std::filesystem::path devices = std::filesystem::path(sysfs_root) / "bus/usb/devices";
    int count = 0;
    // With the error argument, a folder that cannot be opened gives an empty walk and a count of 0
    // instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(devices, error)) {
        if (first_line(entry.path() / "idVendor") == id.vendor &&
            first_line(entry.path() / "idProduct") == id.product)
            ++count;
    }
    return count;
}

}  // namespace station
