"""End-to-end tests on Wayland desktops: the built game under headless sway and weston, on Qt's
wayland platform and through Xwayland, driven by real input, against the bundled ranking server.
CTest runs each class on its own (`ctest --test-dir build -R e2e_wayland_`); by hand, from this
folder:

    HAKODROP_BIN_DIR=../../build/bin \\
    HAKODROP_VIRTUAL_POINTER=../../build/tests/e2e-tools/hakodrop-virtual-pointer \\
        python3 -m unittest -v test_wayland.SwayStartUpTest

The desktop behind the game is one known colour, so the backdrop's dimming is measured: black at
127/255 over the desktop shows each channel at about 128/255 of the desktop's. Where the window
system does not honour a window's opacity, an opaque black backdrop hides the desktop and a
transparent one leaves it as it was: both fail.

Stacking is judged on weston, whose shell keeps a transient window above its parent. sway raises
a clicked window above its own transient children whatever the client asks; the tests note what
sway does in windows.log instead of failing on it.
"""

import sys
import unittest

import test_e2e
from harness import (CLICKING, CREEP, FALLING, STARTUP_TIMEOUT, Artefacts, RankingServer,
                     desktop_entry, is_dark, is_navy, is_white, make_temp_folder, near, wait_for)
from wayland import BACKGROUND, DesktopGame, DesktopWindow, Sway, Weston, veiled

TOP_NAME = test_e2e.TOP_NAME
PLAYER_NAME = test_e2e.PLAYER_NAME
# Rounding and the compositor's blending leave a few levels either way.
VEIL_TOLERANCE = 6
# Around a window: where its decoration's shading or anti-aliasing may reach.
WINDOW_MARGIN = 12


def is_veiled(colour):
    return all(abs(c - v) <= VEIL_TOLERANCE for c, v in zip(colour, veiled(BACKGROUND)))


def describe(colour):
    if max(colour) <= VEIL_TOLERANCE:
        return 'black'
    if all(abs(c - b) <= VEIL_TOLERANCE for c, b in zip(colour, BACKGROUND)):
        return 'the bare desktop'
    return str(colour)


class DesktopTestCase(test_e2e.E2ETestCase):
    """The X11 tests' helpers (screenshots, clicks at design places, the game screen) on a
    Wayland desktop: self.screen is the desktop."""

    platform = 'wayland'

    def start_desktop(self, log_folder):
        raise NotImplementedError

    def setUp(self):
        self.folder = make_temp_folder(self)
        self.artefacts = Artefacts(self.id().split('.', 1)[1])
        self.screen = self.start_desktop(self.artefacts.folder)
        self.addCleanup(self.screen.close)
        self.server = RankingServer(self.folder, log_path=self.artefacts.path('server.log'))
        self.addCleanup(self.server.close)
        self.window_log = open(self.artefacts.path('windows.log'), 'w', buffering=1)
        self.addCleanup(self.window_log.close)

    def start_game(self, arguments=(), pictures=None, env=None):
        game = DesktopGame(self.screen, self.server, self.folder, pictures, env, self.platform,
                           log_path=self.artefacts.path('game.log'))
        self.addCleanup(game.close)
        # The screen as the test left it, passed or failed, before the game goes.
        self.addCleanup(lambda: self.keep('last'))
        return game.start(arguments)

    def note_windows(self, game, when):
        """Writes the game's windows, bottom of the stack first, to windows.log."""
        windows = game.windows()
        self.window_log.write(f'{when}:\n' + ''.join(f'  {w!r}\n' for w in windows))
        return windows

    def steady_screen(self, game, name, ready=lambda windows, shot: True,
                      gone=lambda windows: False):
        """The game's windows and a screenshot that shows them (the same windows before and
        after the shot) once ready(windows, shot). Keeps the shot and notes the windows. Gives
        None, None (and notes it) if the moment passes, as gone(windows) says, before."""
        def steady():
            before = [w.geometry for w in game.windows()]
            shot = self.screen.grab()
            windows = game.windows()
            if gone(windows):
                return 'gone'
            return before == [w.geometry for w in windows] and ready(windows, shot) \
                and (windows, shot)
        found = wait_for(steady, f'a steady screen: {name}', STARTUP_TIMEOUT)
        if found == 'gone':
            self.window_log.write(f'{name}: gone before a screenshot could show it\n')
            print(f'\n{self.id()}: {name} gone before a screenshot could show it',
                  file=sys.stderr)
            return None, None
        windows, shot = found
        self.artefacts.keep(shot, name)
        self.window_log.write(f'{name}:\n' + ''.join(f'  {w!r}\n' for w in windows))
        return windows, shot

    def fronts(self, windows):
        """The windows but the backdrop."""
        return [w for w in windows if w.geometry != (0, 0) + self.screen_size]

    def assert_veiled(self, shot, windows, what):
        """Every desktop pixel outside the given windows shows the backdrop's dimming."""
        # The pointer's picture reaches this far right of and below its hot spot.
        if self.screen.pointer:
            x, y = self.screen.pointer
            windows = windows + [DesktopWindow(0, 'pointer', (x, y, 32, 32), (x, y, 32, 32))]

        def outside(x, y):
            return not any(w.frame[0] - WINDOW_MARGIN <= x < w.frame[0] + w.frame[2]
                           + WINDOW_MARGIN and w.frame[1] - WINDOW_MARGIN <= y
                           < w.frame[1] + w.frame[3] + WINDOW_MARGIN for w in windows)

        samples = [(x, y) for y in range(4, shot.height, 20) for x in range(4, shot.width, 20)
                   if outside(x, y)]
        self.assertGreater(len(samples), 1000, 'the windows cover the desktop')
        wrong = [(x, y, shot.pixel(x, y)) for x, y in samples if not is_veiled(shot.pixel(x, y))]
        if wrong:
            kinds = {}
            for x, y, colour in wrong:
                kinds.setdefault(describe(colour), []).append((x, y))
            found = '; '.join(f'{kind} at {len(places)} places, e.g. {places[0]}'
                              for kind, places in kinds.items())
            expected = tuple(round(c) for c in veiled(BACKGROUND))
            self.fail(f'{what}: {len(wrong)} of {len(samples)} desktop samples are not the '
                      f'dimmed desktop {expected}: {found}')

    def assert_centred(self, window, what):
        """The window, with its decorations, in the middle of the screen."""
        width, height = self.screen_size
        x, y, w, h = window.frame
        self.assertLessEqual(abs((width - w) // 2 - x), 1, f'{what} at {window!r}')
        self.assertLessEqual(abs((height - h) // 2 - y), 1, f'{what} at {window!r}')

    def start_sequence(self, game, veil=True):
        """Backdrop, splash, main window: checks each (and the veil's dimming, unless told
        otherwise) and gives the main window."""
        width, height = self.screen_size
        backdrop = game.wait_window('Hakodrop', width, height, STARTUP_TIMEOUT)
        self.assertEqual((0, 0, width, height), backdrop.geometry)
        splash = game.wait_window('Hakodrop', 604, 254, STARTUP_TIMEOUT)

        def painted(windows, shot):
            # The version digit in teal over the title picture.
            left, top = self.at(splash, 548, 168)
            return splash.geometry in [w.geometry for w in windows] \
                and shot.count(near((0, 128, 128), 30), left, top, 40, 71) > 100

        # Its three seconds can pass between two screenshots of a slow desktop on a busy machine
        # (headless weston takes one a second at best): then only the main window is judged.
        windows, shot = self.steady_screen(
            game, 'splash', painted,
            gone=lambda windows: splash.geometry not in [w.geometry for w in windows])
        if windows and veil:
            self.assert_veiled(shot, self.fronts(windows), 'around the splash')
        if windows:
            self.check_placement(splash, windows, 'the splash')

        main = self.main_window(game)

        def intro(windows, shot):
            # The intro's title painted: black letters on white. (The veil's dimmed desktop is
            # "ink" to main_window, which the title's place shows until the window is drawn.)
            left, top = self.at(main, 138, 16)
            return shot.count(is_dark, left, top, 320, 32) > 50 \
                and shot.count(is_white, left, top, 320, 32) > 320 * 32 // 2

        windows, shot = self.steady_screen(game, 'intro', intro)
        self.assertIsNone(game.window('Hakodrop', 604, 254), 'the splash stays after hand-over')
        self.assertIsNotNone(game.window('Hakodrop', width, height), 'the backdrop went away')
        if veil:
            self.assert_veiled(shot, self.fronts(windows), 'around the main window')
        self.check_placement(main, windows, 'the main window')
        # The current-top line: navy, grown from its first text to the points and the time.
        line = shot.bounds(is_navy, main.x + 130, main.y + 606, 470, 20)
        self.assertIsNotNone(line, 'no current-top line')
        self.assertGreater(line[2] - line[0], 181 + 40, 'the current-top line was not filled')
        return main

    def check_placement(self, window, windows, what):
        """Where the desktop puts a window over the backdrop: on screen and above it."""
        width, height = self.screen_size
        x, y, w, h = window.frame
        self.assertTrue(0 <= x and 0 <= y and x + w <= width and y + h <= height,
                        f'{what} is not wholly on screen: {window!r}')
        backdrop = next(i for i, w in enumerate(windows) if w.geometry == (0, 0, width, height))
        above = [w.geometry for w in windows[backdrop + 1:]]
        self.assertIn(window.geometry, above, f'{what} is not above the backdrop')

    def exit_confirmation(self, game, main):
        """Esc answers No and the game goes on; Return answers Yes and the game ends with 0. The
        box is on screen, above the backdrop, and has the keyboard where the desktop says."""
        def shown(box):
            self.check_placement(box, self.note_windows(game, 'exit confirmation'),
                                 'the exit confirmation')
            if self.screen.reports_focus:
                wait_for(lambda: (game.window('確認') or box).focused,
                         'the confirmation to take the keyboard')

        self.exit_through_confirmation(game, main, shown)


class SwayTestCase(DesktopTestCase):

    def start_desktop(self, log_folder):
        return Sway(self.folder, log_folder, *self.screen_size)


class SwayStartUpTest(SwayTestCase):
    """The start sequence on Qt's wayland platform, and the exit confirmation."""

    def test_veil_dims_the_desktop_splash_main_window_and_exit(self):
        self.server.register(1230, TOP_NAME, 90, age='20', sex=0)
        game = self.start_game()
        main = self.start_sequence(game)
        # The veil and the main window, tied to the desktop entry by name.
        desktop_id, _ = desktop_entry()
        self.assertEqual([desktop_id] * 2, self.screen.identities(game.process.pid))
        self.exit_confirmation(game, main)


class SwayXwaylandStartUpTest(SwayStartUpTest):
    """The same through sway's Xwayland: the game on xcb, as Qt picks it where WAYLAND_DISPLAY
    is unset or the wayland plugin is missing."""

    platform = 'xcb'


class SwayGameTest(SwayTestCase):
    """A game with real clicks, its result, and its registration under a Japanese name."""

    play = test_e2e.GameTest.play
    register = test_e2e.GameTest.register
    play_and_register = test_e2e.GameTest.play_and_register

    def test_game_with_clicks_and_registration(self):
        self.server.register(1230, TOP_NAME, 90)
        game = self.start_game(CREEP, {'falling.jpg': FALLING, 'clicking.jpg': CLICKING})
        main = self.main_window(game)
        # wtype types Japanese too: the name's 表 ends in the byte 0x5C in CP932.
        plan = ['miss', 'hit', 'hit', 'miss', 'hit', 'hit', 'hit']
        points = self.play_and_register(game, main, plan, 3, PLAYER_NAME, 'e2e コメント')
        self.assertEqual(('2', PLAYER_NAME, str(points)), self.server.row(1))


class SwayBackdropClickTest(SwayTestCase):
    """What sway does with a click on the backdrop: it raises the clicked window above the game's
    others whatever the client asks (windows.log and the screenshots show it). The game must
    live through it, and a backdrop on top must still let the windows under it show, dimmed."""

    def test_backdrop_click(self):
        self.server.register(1230, TOP_NAME, 90)
        game = self.start_game()
        main = self.main_window(game)
        self.screen.click(20, self.screen_size[1] - 20)
        raised = wait_for(lambda: (game.windows() or [None])[-1], 'a window on top')
        windows, shot = self.steady_screen(game, 'backdrop-clicked')
        self.assertTrue(game.alive())
        self.assertIsNotNone(game.window('Hakodrop', *self.screen_size), 'the backdrop went')
        # A white spot of the main window: right of "Let's Play", above "exit".
        spot = shot.pixel(*self.at(main, 585, 595))
        if raised.geometry == (0, 0) + self.screen_size:
            self.assertTrue(all(abs(c - 128) <= VEIL_TOLERANCE for c in spot),
                            f'the raised backdrop shows the main window as {spot}, not dimmed')
        else:
            self.assertTrue(is_white(spot), f'the main window shows {spot}')


class WestonTestCase(DesktopTestCase):
    nested = False

    def start_desktop(self, log_folder):
        return Weston(self.folder, log_folder, *self.screen_size,
                      nested=self.nested)

    def check_placement(self, window, windows, what):
        super().check_placement(window, windows, what)
        # weston 10's desktop shell puts every new window at a random place of the output,
        # whatever its parent, and a client has no say in where: centring on the parent came
        # with weston 11. windows.log shows where weston 10 put each window.
        if self.screen.version >= (11,):
            self.assert_centred(window, what)


class WestonStartUpTest(WestonTestCase):
    """The start sequence on headless weston, which takes no input: the backdrop dims the desktop
    and the splash and the main window come up above it."""

    def test_veil_dims_the_desktop_under_splash_and_main_window(self):
        self.server.register(1230, TOP_NAME, 90, age='20', sex=0)
        self.start_sequence(self.start_game())


class WestonStackingTest(WestonTestCase):
    """A click on the backdrop with the main window, a message box or the top-30 window open:
    each stays on top and goes on working. weston is nested in Xvfb here, for its input."""

    nested = True

    def click_backdrop(self, game, window, what):
        """Clicks the backdrop beside window, and checks that window stays above it, seen."""
        self.screen.click(20, self.screen_size[1] - 20)

        # Whatever the game does about the click, it does within the wait.
        def on_top():
            geometries = [w.geometry for w in game.windows()]
            backdrop = geometries.index((0, 0) + self.screen_size)
            return window.geometry in geometries[backdrop + 1:]

        try:
            wait_for(on_top, f'{what} above the backdrop')
        finally:
            self.note_windows(game, f'after a click on the backdrop with {what} open')
        # Seen: the window is mostly light, as each of the game's is, where a veil over it would
        # darken it.
        shot = self.keep(f'backdrop-clicked-{what.replace(" ", "-")}')
        x, y, width, height = window.geometry
        light = shot.count(lambda c: min(c) > 200, x, y, width, height, 4)
        self.assertGreater(light, (width // 4) * (height // 4) // 2, f'{what} is not seen')

    def test_backdrop_click_keeps_each_window_on_top(self):
        self.server.register(1230, TOP_NAME, 90)
        self.server.register(700, 'Alice', 70)
        game = self.start_game()
        # The veil's dimming is WestonStartUpTest's; here only what stays above it counts.
        main = self.start_sequence(game, veil=False)

        self.click_backdrop(game, main, 'the main window')
        # Still working: its exit button asks, and the box takes Esc once clicked.
        self.click(main, 566, 625)
        box = game.wait_window('確認')
        self.check_placement(box, game.windows(), 'the exit confirmation')
        self.click_backdrop(game, box, 'the exit confirmation')
        self.screen.click(box.x + box.width // 2, box.y + 10)
        self.screen.key('Escape')
        game.wait_gone('確認')

        self.click(main, 6 + 64, 608 + 17)   # r a n k i n g
        ranking = game.wait_window('Hakodrop ranking top30', 290, 613)
        game.wait_gone('Hakodrop', 600, 650)
        self.wait_rows(ranking, 2)
        self.check_placement(ranking, game.windows(), 'the top-30 window')
        self.click_backdrop(game, ranking, 'the top-30 window')
        # Still working: reload shows a new entry, close brings the main window back.
        self.server.register(990, 'Bob', 99)
        self.click(ranking, 7 + 25, 587 + 11)
        self.wait_rows(ranking, 3)
        self.keep('top30-reloaded')
        self.click(ranking, 241 + 22, 587 + 11)
        game.wait_gone('Hakodrop ranking top30')
        self.main_window(game)


if __name__ == '__main__':
    unittest.main()
