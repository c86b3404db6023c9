// A pointer for a compositor with no input devices (sway's headless backend), driven by the
// end-to-end tests through the wlroots virtual-pointer protocol. Commands come on stdin, one a
// line:
//
//   move X Y        to X, Y of the layout, in logical pixels
//   press BUTTON    a button down (Linux input code: 272 is the left button)
//   release BUTTON  and up again
//
// Usage: hakodrop-virtual-pointer WIDTH HEIGHT, the size of the layout that absolute positions
// are given in. "ready" comes once the device exists, and "ok" after each command once the
// compositor has handled it (a round trip), so that the test looks at the screen only after its
// input has arrived. The device lives as long as this program: a pointer made afresh for every
// click would come and go as a seat capability each time, and clients drop their pointer state
// with it.

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

namespace {

struct Globals
{
    zwlr_virtual_pointer_manager_v1 *manager = nullptr;
};

void OnGlobal(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
              std::uint32_t)
{
    auto *globals = static_cast<Globals *>(data);
    if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        globals->manager = static_cast<zwlr_virtual_pointer_manager_v1 *>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}

void OnGlobalRemove(void *, wl_registry *, std::uint32_t) { }

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// Event times in milliseconds; clients compare them only with each other (double clicks).
std::uint32_t NowMs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

bool Fail(const std::string &message)
{
    std::cerr << "hakodrop-virtual-pointer: " << message << '\n';
    return false;
}

bool Handle(const std::string &line, wl_display *display, zwlr_virtual_pointer_v1 *pointer,
            long width, long height)
{
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "move") {
        long x = -1, y = -1;
        words >> x >> y;
        if (!words || x < 0 || y < 0 || x >= width || y >= height)
            return Fail("move needs X Y inside the layout: " + line);
        zwlr_virtual_pointer_v1_motion_absolute(
            pointer, NowMs(), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
            static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    } else if (command == "press" || command == "release") {
        std::uint32_t button = 0;
        words >> button;
        if (!words)
            return Fail(command + " needs a button code: " + line);
        zwlr_virtual_pointer_v1_button(pointer, NowMs(), button,
                                       command == "press" ? WL_POINTER_BUTTON_STATE_PRESSED
                                                          : WL_POINTER_BUTTON_STATE_RELEASED);
    } else {
        return Fail("unknown command: " + line);
    }
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0)
        return Fail("the compositor went away");
    std::cout << "ok" << std::endl;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "usage: hakodrop-virtual-pointer WIDTH HEIGHT\n";
        return 2;
    }
    const long width = std::strtol(argv[1], nullptr, 10);
    const long height = std::strtol(argv[2], nullptr, 10);
    if (width <= 0 || height <= 0) {
        std::cerr << "hakodrop-virtual-pointer: the layout's size must be positive\n";
        return 2;
    }

    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::cerr << "hakodrop-virtual-pointer: no Wayland display\n";
        return 1;
    }
    Globals globals;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &globals);
    wl_display_roundtrip(display);
    if (!globals.manager) {
        std::cerr << "hakodrop-virtual-pointer: the compositor offers no virtual pointers\n";
        wl_display_disconnect(display);
        return 1;
    }
    // No seat named: the compositor gives the device to its default seat.
    zwlr_virtual_pointer_v1 *pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.manager, nullptr);
    wl_display_roundtrip(display);
    std::cout << "ready" << std::endl;

    int status = 0;
    for (std::string line; std::getline(std::cin, line);) {
        if (!Handle(line, display, pointer, width, height)) {
            status = 1;
            break;
        }
    }
    zwlr_virtual_pointer_v1_destroy(pointer);
    zwlr_virtual_pointer_manager_v1_destroy(globals.manager);
    wl_registry_destroy(registry);
    wl_display_roundtrip(display);
    wl_display_disconnect(display);
    return status;
}
