/*
 * Builds a small sysfs tree in a temporary folder to check the counting, and tries well-formed and
 * malformed ids on the parser.
 */
#include "usb_count.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace station {
namespace {

void add_device(const std::string& root, const std::string& name, const std::string& vendor,
                const std::string& product) {
    std::string folder = root + "/bus/usb/devices/" + name;
    std::filesystem::create_directories(folder);
    // The line end is there so that the trimming in first_line is exercised.
    testing::write_text_file(folder + "/idVendor", vendor + "\n");
    testing::write_text_file(folder + "/idProduct", product + "\n");
}

TEST(UsbCount, CountsMatchingDevicesInSysfs) {
    testing::TempDir dir;
    add_device(dir.path, "1-1", "0781", "5567");
    add_device(dir.path, "1-2", "0781", "5567");
    // Shares only the vendor with the two before it, so it must not be counted with them.
    add_device(dir.path, "1-3", "0781", "5568");
    add_device(dir.path, "2-1", "046d", "C52B");
    // A folder without id files must be passed over.
    std::filesystem::create_directories(dir.path + "/bus/usb/devices/1-1:1.0");
    EXPECT_EQ(count_usb_devices(dir.path, *parse_usb_id("0781:5567")), 2);
    // Upper case stands in the product file and in the vendor asked for, so both sides must be
    // lowered to match.
    EXPECT_EQ(count_usb_devices(dir.path, *parse_usb_id("046D:c52b")), 1);
    EXPECT_EQ(count_usb_devices(dir.path, *parse_usb_id("1234:5678")), 0);
    EXPECT_EQ(count_usb_devices(dir.path + "/none", *parse_usb_id("0781:5567")), 0);
}

TEST(UsbCount, ParsesVendorAndProduct) {
    EXPECT_TRUE(parse_usb_id("0781:5567"));
    // In turn: a vendor of three digits, no colon, and a letter that is not hexadecimal.
    EXPECT_FALSE(parse_usb_id("781:5567"));
    EXPECT_FALSE(parse_usb_id("0781-5567"));
    EXPECT_FALSE(parse_usb_id("0781:55g7"));
}

}  // namespace
}  // namespace station
