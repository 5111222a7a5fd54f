/*
 * Checks write_bar_screen in a real temporary folder: the exact file text for a screen that is on
 * and one that is off, and the error for a missing folder.
 */
#include "bar_screen.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support.h"

namespace station {
namespace {

TEST(BarScreen, FileStatesWhatTheScreenShows) {
    testing::TempDir dir;
    std::string path = dir.path + "/screen";
    BarScreen on{true, 800, 600, 4, "198.18.0.2"};
    ASSERT_NO_THROW(write_bar_screen(path, on));
    EXPECT_EQ(testing::read_text_file(path),
              "state = on\nwidth = 800\nheight = 600\nbar_width = 4\nunit = 198.18.0.2\n");
    // Same path again, so the read below also shows that the size lines are gone.
    BarScreen off;
    off.unit = "198.18.0.2";
    ASSERT_NO_THROW(write_bar_screen(path, off));
    EXPECT_EQ(testing::read_text_file(path), "state = off\nunit = 198.18.0.2\n");
}

TEST(BarScreen, UnwritablePlaceNamesTheFailedCall) {
    testing::TempDir dir;
    std::string error;
    try {
        write_bar_screen(dir.path + "/no/such/folder/screen", BarScreen{});
    } catch (const std::runtime_error& failed) {
        error = failed.what();
    }
    // rfind from position 0 matches only at the start; an empty error, when nothing was thrown,
    // fails too.
    EXPECT_EQ(error.rfind("open ", 0), 0u) << error;
}

}  // namespace
}  // namespace station
