"""End-to-end tests under GNOME Shell 43, headless: the game natively on Wayland and through
Xwayland, driven by a virtual pointer and keyboard in the shell, judged by what the shell shows
and stacks. CTest runs each class on its own (`ctest --test-dir build -L e2e -R gnome`); by hand,
from this folder:

    HAKODROP_BIN_DIR=../../build/bin python3 -m unittest -v test_gnome.GnomeStartUpWayland

Besides the screenshots, each test keeps notes.txt in its artefact folder: where mutter placed
each window, how it stacked them, which had the focus and which banners the shell showed.
"""

import os
import sys
import time
import unittest

import test_e2e
from gnome import GnomeGame, GnomeShell
from harness import (CLICKING, FALLING, STARTUP_TIMEOUT, Artefacts, RankingServer, desktop_entry,
                     make_temp_folder, near, wait_for)
from test_e2e import TOP_NAME, E2ETestCase

# The desktop behind the game: one known colour, so that the veil's dimming can be computed.
DESKTOP = (200, 120, 40)
# Boxes creep slower than the X11 tests' (harness.CREEP): a step of 0 to 4 pixels, 1 on average,
# every 50 to 110 ms. The shell takes seconds for a screenshot of the moving game on a busy
# machine, and a box must still be under the pointer when the click comes.
SLOW_CREEP = (3, 3, 60)
# Channels of the veil over the desktop may differ this much from black at 127/255 over it.
DIM_TOLERANCE = 6


def dimmed(colour):
    """The desktop colour under black at an opacity of 127/255."""
    return tuple(round(channel * 128 / 255) for channel in colour)


class GnomeTestCase(E2ETestCase):
    """The X11 tests' helpers, on a GNOME Shell session. Subclasses name the Qt platform."""

    platform = None

    def setUp(self):
        self.folder = make_temp_folder(self)
        self.artefacts = Artefacts(self.id().split('.', 1)[1])
        self.server = RankingServer(self.folder, log_path=self.artefacts.path('server.log'))
        self.addCleanup(self.server.close)
        self.screen = GnomeShell(self.folder, self.artefacts, *self.screen_size,
                                 background=DESKTOP)
        self.addCleanup(self.screen.close)
        self._notes = open(self.artefacts.path('notes.txt'), 'w', buffering=1)
        self.addCleanup(self._notes.close)
        desktop = self.keep('desktop')
        # The shell paints the desktop in the colour it was given, or nothing below holds.
        self.assertEqual(DESKTOP, desktop.pixel(self.screen_size[0] // 2,
                                                self.screen_size[1] - 40))

    def start_game(self, arguments=(), pictures=None, env=None):
        game = GnomeGame(self.screen, self.platform, self.server,
                         os.path.join(self.folder, 'play'), pictures, env,
                         log_path=self.artefacts.path('game.log'))
        self.addCleanup(game.close)
        return game.start(arguments)

    def note(self, text):
        """Something mutter did, for people to read: in notes.txt and the test's output."""
        self._notes.write(text + '\n')
        print(f'  {text}', file=sys.stderr)

    def note_windows(self, when):
        windows = self.screen.windows()
        self.note(f'{when}: bottom to top:')
        for window in windows:
            self.note(f'    {window!r}')
        banners = self.screen.notifications()
        if banners:
            self.note(f'    banners: {banners}')
        return windows

    def settled_windows(self):
        """The windows once their stacking and focus have stopped changing for a second: what
        follows a click has had its effect."""
        last = {'state': None}

        def settled():
            windows = self.screen.windows()
            state, now = [(w.id, w.focus, w.frame) for w in windows], time.monotonic()
            if state != last['state']:
                last.update(state=state, since=now, looks=0)
            last['looks'] += 1
            return now - last['since'] >= 1.0 and last['looks'] >= 3 and windows

        return wait_for(settled, 'the windows to settle', interval=0.2)

    def veil(self, game):
        """The backdrop: the window titled Hakodrop that is larger than any other."""
        return next((w for w in game.windows() if w.title == 'Hakodrop'
                     and w.width > 640 and w.height > 660), None)

    def assert_above(self, windows, upper, lower):
        ids = [window.id for window in windows]
        self.assertGreater(ids.index(upper.id), ids.index(lower.id),
                           f'{upper!r} is not above {lower!r} in {windows}')

    def assert_on_top(self, windows, window):
        self.assertEqual(window.id, windows[-1].id, f'{window!r} is not on top of {windows}')

    def assert_centred(self, window, name, veil):
        """Centred on the screen, as the game places it, or on the veil, as mutter places a
        dialog it attaches to the veil (below the top bar)."""
        width, height = self.screen_size
        x, y, w, h = veil.frame
        self.assertIn((window.x, window.y),
                      (((width - window.width) // 2, (height - window.height) // 2),
                       (x + (w - window.width) // 2, y + (h - window.height) // 2)),
                      f'the {name} is centred neither on the screen nor on the veil')

    def assert_dimmed(self, picture, windows, name):
        """The veil over the desktop: every sampled point away from the windows (and the top
        bar and banners above y = 150) is the desktop dimmed by black at 127/255."""
        expected = dimmed(DESKTOP)
        margin = 40   # room for shadows round the windows
        off, seen = [], {}
        for y in range(150, picture.height, 16):
            for x in range(8, picture.width, 16):
                if any(w.frame[0] - margin <= x < w.frame[0] + w.frame[2] + margin
                       and w.frame[1] - margin <= y < w.frame[1] + w.frame[3] + margin
                       for w in windows if w.width < picture.width):
                    continue
                colour = picture.pixel(x, y)
                seen[colour] = seen.get(colour, 0) + 1
                if any(abs(a - b) > DIM_TOLERANCE for a, b in zip(colour, expected)):
                    off.append((x, y, colour))
        common = sorted(seen.items(), key=lambda item: -item[1])[:3]
        self.note(f'{name}: the desktop {DESKTOP} shows as {common} (colour: points); '
                  f'black at 127/255 over it is {expected}')
        self.assertGreater(sum(seen.values()), 500, 'too little of the veil in sight')
        self.assertEqual([], off[:10], f'{len(off)} points of the veil are not {expected} '
                                       f'(the desktop dimmed): opaque black is (0, 0, 0), '
                                       f'a clear veil {DESKTOP}')


class StartUp:
    """The start: veil, splash, main window, each where it belongs; the exit confirmation."""

    def test_veil_splash_main_window_and_exit_confirmation(self):
        self.server.register(1230, TOP_NAME, 90, age='20', sex=0)
        game = self.start_game()
        width, height = self.screen_size

        wait_for(lambda: game.alive() and self.veil(game), 'the veil', STARTUP_TIMEOUT)
        splash = game.wait_window('Hakodrop', 604, 254, STARTUP_TIMEOUT)
        # The splash's three seconds are short beside a screenshot on a busy machine: its
        # place first, then its picture.
        windows = self.note_windows('splash shown')
        veil = self.veil(game)
        # Each of these is looked at even when another fails.
        # Maximised: the whole screen but GNOME's top bar.
        with self.subTest('the veil covers the screen below the top bar'):
            x, y, w, h = veil.frame
            self.assertEqual((0, width, height), (x, w, y + h))
            self.assertLess(y, 64)
        if self.platform is None:
            with self.subTest('the game picks X11 through Xwayland on GNOME'):
                self.assertTrue(splash.x11)
        # Natively mutter cascades every window that is not a dialog from the top left: the
        # game runs there only when asked to (QT_QPA_PLATFORM=wayland).
        if self.centres:
            with self.subTest('the splash is centred'):
                self.assert_centred(splash, 'splash', veil)
        else:
            self.note(f'the splash natively: at {splash.x},{splash.y}')
        with self.subTest('the splash is above the veil'):
            self.assert_above(windows, splash, veil)
        shot = wait_for(lambda: self.ink_in(splash, 548, 168, 40, 71, near((0, 128, 128), 30))
                        > 100 and self.screen.grab(), 'the splash to paint')
        self.artefacts.keep(shot, 'splash')
        with self.subTest('the veil dims the desktop under the splash'):
            self.assert_dimmed(shot, windows, 'under the splash')

        main = self.main_window(game)
        shot = self.keep('intro')
        windows = self.note_windows('main window shown')
        self.assertIsNone(game.window('Hakodrop', 604, 254), 'the splash stays after hand-over')
        veil = self.veil(game)
        self.assertIsNotNone(veil, 'the veil went away')
        if self.centres:
            with self.subTest('the main window is centred'):
                self.assert_centred(main, 'main window', veil)
        else:
            self.note(f'the main window natively: at {main.x},{main.y}')
        with self.subTest('the main window is above the veil'):
            self.assert_above(windows, main, veil)
        with self.subTest('the main window has the focus'):
            self.assertTrue(game.window('Hakodrop', 600, 650).focus)
        # By the app_id natively, by the class of WM_CLASS through Xwayland.
        with self.subTest('the shell ties the windows to the desktop entry'):
            entry = desktop_entry()[0] + '.desktop'
            self.assertEqual([entry] * 2, [veil.info['app'], main.info['app']])
        with self.subTest('the veil dims the desktop under the main window'):
            self.assert_dimmed(shot, windows, 'under the main window')
        # The current-top line, filled from the server.
        line = shot.bounds(test_e2e.is_navy, main.x + 130, main.y + 606, 470, 20)
        self.assertIsNotNone(line, 'no current-top line')
        self.assertGreater(line[2] - line[0], 181 + 40, 'the current-top line was not filled')

        def on_top(box):
            windows = self.note_windows('exit confirmation shown')
            with self.subTest('the exit confirmation is on top'):
                self.assert_on_top(windows, box)

        self.exit_through_confirmation(game, main, on_top)


def is_edge(c):
    # The outline of a push button against the light grey of a dialog.
    return max(c) < 215


def buttons(picture, window):
    """The push buttons on the bottom row of a dialog: (left, top, right, bottom, default),
    ends exclusive, found by the long straight runs of their outlines; default is the button
    whose outline is blue, as the default button's is."""
    runs = {}
    for y in range(window.y + window.height - 60, window.y + window.height):
        start = None
        for x in range(window.x, window.x + window.width + 1):
            edge = x < window.x + window.width and is_edge(picture.pixel(x, y))
            if edge and start is None:
                start = x
            elif not edge and start is not None:
                if x - start >= 50:
                    runs.setdefault((start, x), []).append(y)
                start = None
    found = []
    for (left, right), rows in sorted(runs.items()):
        if len(rows) >= 2:
            middle = picture.pixel((left + right) // 2, rows[0])
            found.append((left, rows[0], right, rows[-1] + 1, middle[2] - middle[0] > 30))
    return found


class Stacking:
    """A click on the veil with each of the player's windows open: the window stays above it
    and a click on it still acts. The top-30 window comes last: it is the one whose parent,
    the main window, is hidden meanwhile."""

    def click_veil(self, game, title, width=None, height=None):
        """Clicks the veil low on the left, clear of every window of the game, and looks at the
        window that was in front: still on top. Gives that window as it is then."""
        self.screen.click(60, self.screen_size[1] - 60)
        windows = self.settled_windows()
        self.note_windows(f'"{title}" in front, after a click on the veil')
        window = game.window(title, width, height)
        self.assertIsNotNone(window, f'"{title}" went away')
        with self.subTest(f'"{title}" stays on top'):
            self.assert_on_top(windows, window)
        # Through Xwayland the veil takes no keyboard focus (its input hint says so); natively
        # mutter gives it the focus and grants the game no activation to hand it on.
        self.note(f'"{title}" has the keyboard focus after the click: {window.focus}')
        if self.platform is None:
            with self.subTest(f'"{title}" keeps the keyboard focus'):
                self.assertTrue(window.focus)
        return window

    def test_click_on_veil_with_each_window_open(self):
        self.server.register(1230, TOP_NAME, 90)
        game = self.start_game()
        main = self.main_window(game)

        self.click_veil(game, 'Hakodrop', 600, 650)
        self.keep('main-after-veil-click')

        self.click(main, 566, 625)   # exit
        game.wait_window('確認')
        box = self.click_veil(game, '確認')
        shot = self.keep('confirmation-after-veil-click')
        found = buttons(shot, box)
        self.note(f'buttons of the confirmation: {found}')
        no = [button for button in found if not button[4]]
        self.assertEqual(1, len(no), f'no single button besides the default one: {found}')
        if self.platform is None:
            # Esc, which answers No, reaches the box after the click on the veil.
            self.screen.key('Escape')
        else:
            # Natively the veil keeps the focus: mutter grants the game no activation.
            left, top, right, bottom, _ = no[0]
            self.screen.click((left + right) // 2, (top + bottom) // 2)
        game.wait_gone('確認')
        self.assertIsNone(game.process.poll(), 'No ended the game')
        main = self.main_window(game)

        self.click(main, 6 + 64, 608 + 17)   # r a n k i n g
        ranking = game.wait_window('Hakodrop ranking top30', 290, 613)
        self.wait_rows(ranking, 1)
        ranking = self.click_veil(game, 'Hakodrop ranking top30', 290, 613)
        self.keep('top30-after-veil-click')
        self.server.register(700, 'Alice', 70)
        self.click(ranking, 7 + 25, 587 + 11)   # reload
        self.wait_rows(ranking, 2)
        self.click(ranking, 241 + 22, 587 + 11)   # close
        game.wait_gone('Hakodrop ranking top30')
        self.main_window(game)


class ShortGame:
    """A short game with real clicks, its result and its registration: the virtual keyboard
    types ASCII only."""

    play = test_e2e.GameTest.play
    register = test_e2e.GameTest.register
    play_and_register = test_e2e.GameTest.play_and_register

    def test_short_game_with_clicks(self):
        self.server.register(1230, TOP_NAME, 90)
        game = self.start_game(SLOW_CREEP, {'falling.jpg': FALLING, 'clicking.jpg': CLICKING})
        main = self.main_window(game)
        # The misses first: they need no box in sight.
        plan = ['miss', 'miss', 'hit', 'hit', 'hit', 'hit', 'hit', 'hit']
        points = self.play_and_register(game, main, plan, 2, 'gnome', 'e2e')
        self.assertEqual(('2', 'gnome', str(points)), self.server.row(1))


class Wayland(GnomeTestCase):
    """Natively, when the player asks for it."""
    platform = 'wayland'
    centres = False


class Xwayland(GnomeTestCase):
    """As a player starts it: on GNOME the game picks X11 through Xwayland."""
    platform = None
    centres = True


class GnomeStartUpWayland(StartUp, Wayland):
    pass


class GnomeStartUpXwayland(StartUp, Xwayland):
    pass


class GnomeStackingWayland(Stacking, Wayland):
    pass


class GnomeStackingXwayland(Stacking, Xwayland):
    pass


class GnomeGameWayland(ShortGame, Wayland):
    pass


class GnomeGameXwayland(ShortGame, Xwayland):
    pass


if __name__ == '__main__':
    unittest.main()
