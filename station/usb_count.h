#pragma once
// Counting the appliance's USB devices that the station sees: devices in
// sysfs whose idVendor:idProduct match.

#include <optional>
#include <string>

namespace station {

struct UsbId {
    std::string vendor;   // four lower-case hexadecimal digits
    std::string product;  // four lower-case hexadecimal digits
};

// Parses "VVVV:PPPP" (hexadecimal, either case); nothing when malformed.
std::optional<UsbId> parse_usb_id(const std::string& text);

// The number of devices under sysfs_root/bus/usb/devices matching id.
int count_usb_devices(const std::string& sysfs_root, const UsbId& id);

}  // namespace station
