/*
 * Runs parse_screen over a table of texts and compares the refusal or the four fields of each; the
 * case names become the test names, so no two cases may share one.
 */
#include "screen_file.h"

#include <gtest/gtest.h>

#include <ostream>

namespace bench {
namespace {

struct ScreenCase {
    const char* name;
    const char* text;
    bool readable;
    // Compared only when readable is true, so the refused cases leave it as {}.
    ScreenState screen;
};

class ScreenFiles : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenFiles, AreRead) {
    const ScreenCase& c = GetParam();
    std::optional<ScreenState> screen = parse_screen(c.text);
    // The assertion ends a case whose outcome is wrong, so past it screen holds a value exactly
    // when the case expects one.
    ASSERT_EQ(screen.has_value(), c.readable) << c.text;
    if (!screen)
        return;
    EXPECT_EQ(screen->on, c.screen.on);
    EXPECT_EQ(screen->width, c.screen.width);
    EXPECT_EQ(screen->height, c.screen.height);
    EXPECT_EQ(screen->bar_width, c.screen.bar_width);
}

// Shown by its name in test output.
void PrintTo(const ScreenCase& c, std::ostream* out) {
    *out << c.name;
}

// A width of 0 that was sent counts as given and is accepted, whereas a bar_width that is absent
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ScreenFiles,
    ::testing::Values(
        ScreenCase{"on",
                   "state = on\nwidth = 800\nheight = 600\nbar_width = 4\nunit = 198.18.0.2\n",
                   true,
                   {true, 800, 600, 4}},
        ScreenCase{"default_resolution_as_sent",
                   "state = on\nwidth = 0\nheight = 0\nbar_width = 7\n",
                   true,
                   {true, 0, 0, 7}},
        ScreenCase{"off", "state = off\nunit = 198.18.0.2\n", true, {false, 0, 0, 0}},
        ScreenCase{"no_state", "width = 800\nheight = 600\nbar_width = 4\n", false, {}},
        ScreenCase{"no_bar_width", "state = on\nwidth = 800\nheight = 600\n", false, {}},
        ScreenCase{
            "bad_number", "state = on\nwidth = wide\nheight = 600\nbar_width = 4\n", false, {}},
        ScreenCase{"not_key_values", "colour bars\n", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench
