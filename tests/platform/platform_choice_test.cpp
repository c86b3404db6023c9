#include "platform/platform_choice.h"

#include <gtest/gtest.h>

namespace {

struct PlatformCase
{
    DisplayEnvironment environment;
    std::optional<QByteArray> platforms;
};

class PlatformChoice : public testing::TestWithParam<PlatformCase>
{
};

TEST_P(PlatformChoice, FollowsTheSession)
{
    EXPECT_EQ(ChooseQtPlatforms(GetParam().environment), GetParam().platforms);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, PlatformChoice,
    testing::Values(
        // A Wayland desktop with Xwayland: natively first, X11 when that fails.
        PlatformCase {{"", "wayland-0", "wayland", ":0", "KDE"}, "wayland;xcb"},
        PlatformCase {{"", "wayland-0", "", "", ""}, "wayland"},
        // GNOME centres windows only through Xwayland; natively when there is no Xwayland.
        PlatformCase {{"", "wayland-0", "wayland", ":0", "ubuntu:GNOME"}, "xcb;wayland"},
        PlatformCase {{"", "wayland-0", "wayland", ":0", "GNOME-Classic:GNOME"}, "xcb;wayland"},
        PlatformCase {{"", "wayland-0", "wayland", "", "GNOME"}, "wayland"},
        // The session type alone: the compositor's default socket.
        PlatformCase {{"", "", "wayland", "", ""}, "wayland"},
        PlatformCase {{"", "", "x11", ":0", ""}, "xcb"},
        PlatformCase {{"", "", "", ":1", ""}, "xcb"},
        // The user's or a test's own choice wins.
        PlatformCase {{"xcb", "wayland-0", "wayland", ":0", ""}, "xcb"},
        PlatformCase {{"offscreen", "", "", "", ""}, "offscreen"},
        // Nothing to open: the program says so instead of aborting inside Qt.
        PlatformCase {{"", "", "", "", ""}, std::nullopt},
        PlatformCase {{"", "", "tty", "", ""}, std::nullopt}));

} // namespace
