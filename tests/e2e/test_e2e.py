"""End-to-end tests: the built game on a virtual X screen, driven by real X input, against the
bundled ranking server. CTest runs each class on its own (`ctest --test-dir build -L e2e`); by
hand, from this folder:

    HAKODROP_BIN_DIR=../../build/bin python3 -m unittest -v test_e2e.GameTest
"""

import time
import unittest
import urllib.request
from fractions import Fraction

from harness import (BOX_H, BOX_W, CLICKING, COLUMNS, CREEP, FALLING, GAPS, STARTUP_TIMEOUT,
                     UI_TIMEOUT, Artefacts, Game, RankingServer, Stage, VirtualScreen,
                     desktop_entry, is_blue, is_dark, is_ink, is_navy, is_red, is_white,
                     make_temp_folder, near, wait_for)

PLAY_SECONDS = 30
TOP_NAME = '一番乗り'
PLAYER_NAME = '表彰台の箱'   # 表 ends in the byte 0x5C


def hit_percent(hits, misses):
    total = hits + misses
    if total == 0:
        return 0
    if misses == 0:
        return 100
    # The game computes hits / total first in extended precision and then multiplies by 100,
    # which comes out one lower than the exact value where the ratio is exactly 0.53 or 0.59.
    exact = Fraction(100 * hits, total)
    return int(exact) - (1 if Fraction(hits, total) in (Fraction(53, 100), Fraction(59, 100))
                         else 0)


def points_for(hits, misses):
    percent = hit_percent(hits, misses)
    if percent < 20:
        base = 9 * hits // 10
    elif percent >= 80 and hits + misses > 20:
        base = 12 * hits // 10
    elif percent > 75:
        base = 11 * hits // 10
    else:
        base = hits
    return base * 10, percent


class E2ETestCase(unittest.TestCase):
    screen_size = (1280, 1024)
    dpi = 96
    scale = 1

    def setUp(self):
        self.folder = make_temp_folder(self)
        self.artefacts = Artefacts(self.id().split('.', 1)[1])
        # A white root: whatever the game leaves uncovered stands out against its dark veil.
        self.screen = VirtualScreen(*self.screen_size, self.dpi,
                                    log_path=self.artefacts.path('xvfb.log'), options=('-wr',))
        self.addCleanup(self.screen.close)
        self.server = RankingServer(self.folder, log_path=self.artefacts.path('server.log'))
        self.addCleanup(self.server.close)

    def start_game(self, arguments=(), pictures=None, env=None):
        game = Game(self.screen, self.server, self.folder, pictures, env,
                    log_path=self.artefacts.path('game.log'))
        self.addCleanup(game.close)
        return game.start(arguments)

    def keep(self, name, window=None):
        """Keeps a screenshot of a window, or of the whole screen."""
        if window is None:
            picture = self.screen.grab()
        else:
            picture = self.screen.grab(window.x, window.y, window.width, window.height)
        self.artefacts.keep(picture, name)
        return picture

    # Places on the main window, in design pixels, turned into screen pixels.
    def at(self, window, x, y):
        return window.x + x * self.scale, window.y + y * self.scale

    def click(self, window, x, y):
        self.screen.click(*self.at(window, x, y))

    def main_window(self, game, timeout=STARTUP_TIMEOUT):
        main = game.wait_window('Hakodrop', 600 * self.scale, 650 * self.scale, timeout)
        # Mapped is not painted yet: wait for the intro title's letters.
        wait_for(lambda: self.ink_in(main, 138, 16, 320, 32) > 50, 'the intro screen')
        return main

    def ink_in(self, window, x, y, width, height, match=is_ink):
        left, top = self.at(window, x, y)
        picture = self.screen.grab(left, top, width * self.scale, height * self.scale)
        return picture.count(match, left, top, width * self.scale, height * self.scale)

    def wait_rows(self, ranking, expected):
        """Waits until the list shows `expected` rows with text."""
        def rows():
            left, top = self.at(ranking, 13, 90)
            width, height = 265 * self.scale, 489 * self.scale
            picture = self.screen.grab(left, top, width, height)
            # The waiting label shows until the whole list is in.
            if picture.count(is_ink, *self.at(ranking, 38, 301), 215 * self.scale,
                             12 * self.scale, 2) > 0:
                return None
            # Text lines of the list below its header: runs of rows holding dark pixels.
            lines, inside = 0, False
            for y in range(top + 24 * self.scale, top + height):
                ink = any(is_ink(picture.pixel(x, y)) for x in range(left, left + width, 1))
                lines += ink and not inside
                inside = ink
            return lines if lines == expected else None
        return wait_for(rows, f'{expected} rows in the top-30 list')

    def result_screen(self, main):
        """Keeps the result screen; its six right-aligned counts end at x = 589."""
        picture = self.keep('result', main)
        s = self.scale
        for y, height in ((12, 27), (50, 21), (80, 13), (104, 13), (126, 13), (150, 21)):
            ink = picture.bounds(lambda c: not is_white(c), *self.at(main, 340, y), 260 * s,
                                 height * s)
            self.assertIsNotNone(ink, f'no label at y={y}')
            self.assertAlmostEqual(self.at(main, 589, 0)[0], ink[2], delta=3 * s,
                                   msg=f'label at y={y}')
        return picture

    def exit_through_confirmation(self, game, main, shown=None):
        """Exit: Esc answers No and the game goes on; Return answers Yes and the game ends.
        shown, if given, looks at the first confirmation box while it is up."""
        self.click(main, 566, 625)
        box = game.wait_window('確認')
        self.keep('exit-confirmation')
        if shown:
            shown(box)
        self.screen.key('Escape')
        game.wait_gone('確認')
        self.assertIsNotNone(game.window('Hakodrop', 600, 650), 'Esc closed the main window')
        self.click(main, 566, 625)
        game.wait_window('確認')
        self.screen.key('Return')
        wait_for(lambda: game.process.poll() is not None, 'the game to end')
        self.assertEqual(0, game.process.returncode)

    def answer(self, game, title, keys, keep=None):
        game.wait_window(title)
        if keep:
            self.keep(keep)
        self.screen.key(*keys)
        game.wait_gone(title)


class StartUpTest(E2ETestCase):

    def test_backdrop_splash_main_window_and_exit_confirmation(self):
        self.server.register(1230, TOP_NAME, 90, age='20', sex=0)
        game = self.start_game()
        width, height = self.screen_size

        backdrop = game.wait_window('Hakodrop', width, height, STARTUP_TIMEOUT)
        self.assertEqual((0, 0, width, height), backdrop.geometry)
        splash = game.wait_window('Hakodrop', 604, 254, STARTUP_TIMEOUT)
        self.assertEqual(((width - 604) // 2, (height - 254) // 2), (splash.x, splash.y))
        # On top of the veil: the version digit in teal over the title picture, dark around.
        shot = wait_for(lambda: self.ink_in(splash, 548, 168, 40, 71, near((0, 128, 128), 30))
                        > 100 and self.screen.grab(), 'the splash to paint')
        self.artefacts.keep(shot, 'splash')
        self.assertEqual(0, shot.count(lambda c: not is_dark(c), 0, 0, width, splash.y, 16))

        main = self.main_window(game)
        self.assertEqual(((width - 600) // 2, (height - 650) // 2), (main.x, main.y))
        self.assertIsNone(game.window('Hakodrop', 604, 254), 'the splash stays after hand-over')
        self.assertIsNotNone(game.window('Hakodrop', width, height), 'the backdrop went away')
        shot = self.keep('intro')
        self.assertEqual(0, shot.count(lambda c: not is_dark(c), 0, 0, width, main.y, 16))
        # The window alone, as the package's metadata shows it (packaging/screenshots/).
        self.keep('main-window', main)
        # The current-top line: navy, at 142,612, grown from its first text (181 pixels wide)
        # to the points fetched from the server and the time.
        line = shot.bounds(is_navy, main.x + 130, main.y + 606, 470, 20)
        self.assertIsNotNone(line, 'no current-top line')
        self.assertAlmostEqual(main.x + 142, line[0], delta=2)
        self.assertGreater(line[2] - line[0], 181 + 40, 'the current-top line was not filled')

        # Every window is tied to the desktop entry by its class, and carries the game's icon.
        desktop_id, entry = desktop_entry()
        self.assertEqual(desktop_id, entry.get('StartupWMClass'))
        for window in (backdrop, main):
            with self.subTest(f'{window} names the desktop entry and has an icon'):
                self.assertEqual(('hakodrop', desktop_id), self.screen.wm_class(window.id))
                self.assertIn((32, 32), self.screen.icon_sizes(window.id))

        # A game with the game's own pictures, left by the exit while the boxes fall.
        self.click(main, 412, 561)   # Let's Play
        wait_for(lambda: self.ink_in(main, 275, 241, 50, 119, is_dark) == 0
                 and self.ink_in(main, 234, 574, 362, 22) > 50
                 and self.ink_in(main, 0, 0, 600, 200, lambda c: not is_white(c)) > 15000,
                 'boxes in the play area')
        self.keep('in-play', main)
        self.exit_through_confirmation(game, main)


class GameTest(E2ETestCase):
    """A whole game with clicks, its registration, and the top 30 from the result screen."""

    def play(self, game, main, plan):
        """Clicks boxes and gaps in plan order. Gives the hits and misses as the game showed
        them, and when play started."""
        stage = Stage(self.screen, main, self.scale)
        self.click(main, 412, 561)   # Let's Play
        wait_for(lambda: self.ink_in(main, 275, 241, 50, 119, is_dark) > 200, 'the countdown')
        self.keep('countdown', main)
        # Play starts when the countdown gives way to the status line.
        wait_for(lambda: self.ink_in(main, 275, 241, 50, 119, is_dark) == 0
                 and self.ink_in(main, 234, 574, 362, 22) > 50, 'the start of play')
        play_start = time.monotonic()
        hits = misses = 0
        kept_feedback = False
        log = open(self.artefacts.path('clicks.log'), 'w', buffering=1)
        self.addCleanup(log.close)

        for action in plan:
            if time.monotonic() - play_start > PLAY_SECONDS - 8:
                break
            if action == 'miss':
                self.screen.click(stage.x(GAPS[misses % len(GAPS)] + 2), stage.y(300))
                log.write(f'{time.monotonic() - play_start:5.1f} s  gap: miss\n')
                # A gap is always a miss; its "Bad!" is looked for so that the next click waits
                # until the panel takes clicks again.
                try:
                    wait_for(lambda: stage.caption() == 'Bad!', '"Bad!"', timeout=3)
                except AssertionError:
                    log.write('  "Bad!" shown and gone between two looks, or not shown\n')
                wait_for(lambda: stage.caption() is None, '"Bad!" to go')
                misses += 1
                continue

            def target():
                # A box wholly in sight, high enough to stay inside the panel for seconds.
                picture = stage.grab()
                boxes = stage.boxes(picture, FALLING)
                for column, top in sorted(boxes.items(), key=lambda item: -item[1]):
                    if 0 <= top <= 400:
                        return picture, column, top
                return None

            self.screen.wait_click_gap()   # before the look: the box moves meanwhile
            picture, column, top = wait_for(target, 'a box to hit', timeout=15)
            self.assertEqual((COLUMNS[column], BOX_W),
                             stage.box_span(picture, column, top, FALLING))
            # Below the middle of the box: it only ever moves down.
            self.screen.click(stage.x(COLUMNS[column] + BOX_W // 2), stage.y(top + 50))

            def outcome():
                picture = stage.grab()
                nonlocal kept_feedback
                if not kept_feedback and stage.caption(picture) == 'Good!':
                    kept_feedback = True
                    self.artefacts.keep(picture, 'good')
                if stage.caption(picture) == 'Bad!':
                    return 'miss'
                # A hit turns the box green, then starts it again above the panel.
                if column in stage.boxes(picture, CLICKING):
                    return None
                now = stage.boxes(picture, FALLING).get(column)
                if now is None or now < top - 4:
                    return 'hit'
                return None

            result = wait_for(outcome, 'the click on a box to show', timeout=5)
            log.write(f'{time.monotonic() - play_start:5.1f} s  box {column} at {top}: {result}\n')
            if result == 'hit':
                hits += 1
            else:
                misses += 1
                wait_for(lambda: stage.caption() is None, '"Bad!" to go')
        self.keep('play', main)
        return hits, misses, play_start

    def register(self, main, name, age, comment):
        group = (258, 188)

        def click(x, y):
            self.click(main, group[0] + x, group[1] + y)

        click(122, 88)     # txtName
        self.screen.type(name)
        click(45, 136)     # txtAge
        self.screen.type(age)
        click(74 + 85 + 20, 108 + 25)   # 女性(&F)
        click(168, 182)    # txtComment
        self.screen.type(comment)
        self.keep('form-filled', main)
        click(91, 217)     # 登録する

    def play_and_register(self, game, main, plan, least_hits, name, comment):
        """Plays plan on the intro screen through to the result screen, registers the result
        and checks what the server stored. Gives the points."""
        hits, misses, play_start = self.play(game, main, plan)
        self.assertGreaterEqual(hits, least_hits)
        self.assertGreaterEqual(misses, 2)

        # The result screen replaces the game when the clock runs out.
        wait_for(lambda: self.ink_in(main, 258, 180, 140, 16, is_blue) > 20, 'the result screen',
                 timeout=PLAY_SECONDS + UI_TIMEOUT)
        self.assertGreater(time.monotonic() - play_start, PLAY_SECONDS - 5, 'ended early')
        result = self.result_screen(main)
        points, percent = points_for(hits, misses)
        # The percentage is red below 50 %.
        red = result.count(is_red, main.x + 340, main.y + 150, 260, 21)
        self.assertEqual(percent < 50, red > 20, f'{percent} % shown with {red} red pixels')

        self.register(main, name, '29', comment)
        game.wait_window('情報')
        self.keep('registered')
        self.screen.key('Return')
        game.wait_gone('情報')

        stored = self.server.newest()
        self.assertEqual({'points': points, 'percent': percent, 'name': name, 'age': '29',
                          'sex': 'female', 'comment': comment}, stored,
                         f'{hits} hits and {misses} misses were clicked')
        return points

    def test_game_registration_and_top30_from_result(self):
        self.server.register(1230, TOP_NAME, 90)
        game = self.start_game(CREEP, {'falling.jpg': FALLING, 'clicking.jpg': CLICKING})
        main = self.main_window(game)

        plan = ['miss', 'hit', 'hit', 'hit', 'miss', 'hit', 'hit', 'hit', 'hit', 'hit']
        points = self.play_and_register(game, main, plan, 4, PLAYER_NAME, 'e2e コメント')
        self.assertEqual(('2', PLAYER_NAME, str(points)), self.server.row(1))

        # The top 30 from the result screen: the main window stays.
        self.click(main, 258 + 168 + 73, 188 + 205 + 13)
        ranking = game.wait_window('Hakodrop ranking top30', 290, 613)
        self.assertEqual(((self.screen_size[0] - 290) // 2, (self.screen_size[1] - 613) // 2),
                         (ranking.x, ranking.y))
        self.wait_rows(ranking, 2)
        self.keep('top30-from-result')
        self.assertIsNotNone(game.window('Hakodrop', 600, 650))
        self.click(ranking, 241 + 22, 587 + 11)   # close
        game.wait_gone('Hakodrop ranking top30')
        self.assertIsNotNone(game.window('Hakodrop', 600, 650))


class RankingTest(E2ETestCase):
    """The top-30 window from the main window, its reload, and both links to the ranking page."""

    def test_top30_reload_close_and_ranking_page(self):
        self.server.register(1230, TOP_NAME, 90)
        self.server.register(700, 'Alice', 70)
        game = self.start_game()
        main = self.main_window(game)

        self.click(main, 6 + 64, 608 + 17)   # r a n k i n g
        ranking = game.wait_window('Hakodrop ranking top30', 290, 613)
        game.wait_gone('Hakodrop', 600, 650)
        self.wait_rows(ranking, 2)
        self.keep('top30')
        # A window manager may offer moving it and nothing else: a title bar and a border, and
        # neither a window menu nor a button (the Motif hints: functions, then decorations).
        self.assertEqual((0x3, 0x4, 0xa), self.screen.motif_hints(ranking.id)[:3])

        self.server.register(990, 'Bob', 99)
        self.click(ranking, 7 + 25, 587 + 11)   # reload
        self.wait_rows(ranking, 3)
        self.keep('top30-reloaded')

        # The link under the list: No opens nothing, Yes hands the page to the browser.
        page = self.server.base + 'list_ranking.php'
        self.click(ranking, 72 + 72, 592 + 6)
        self.answer(game, '確認', ['alt+n'], keep='link-question')
        self.click(ranking, 72 + 72, 592 + 6)
        self.answer(game, '確認', ['alt+y'])
        wait_for(game.browser_calls, 'the browser to be started')
        self.assertEqual([page], game.browser_calls())

        self.click(ranking, 241 + 22, 587 + 11)   # close
        game.wait_gone('Hakodrop ranking top30')
        main = self.main_window(game)
        self.keep('back-to-main')

        # The current-top line is a link too.
        self.click(main, 142 + 60, 612 + 6)
        self.answer(game, '確認', ['alt+n'])
        self.click(main, 142 + 60, 612 + 6)
        self.answer(game, '確認', ['alt+y'])
        wait_for(lambda: len(game.browser_calls()) == 2, 'the browser to be started again')
        self.assertEqual([page, page], game.browser_calls())
        with urllib.request.urlopen(page, timeout=UI_TIMEOUT) as response:
            self.assertIn('Bob', response.read().decode('utf-8'))


class HighDpiTest(E2ETestCase):
    """Scale 2 on a 192-dpi screen: the whole layout twice as large."""

    screen_size = (2560, 2048)
    dpi = 192
    scale = 2

    def test_layout_scales_with_the_screen(self):
        self.server.register(1230, TOP_NAME, 90)
        # Qt takes its scale from Xft.dpi, not from the screen's physical size: the factor is
        # given as a user of a high-density screen gives it.
        game = self.start_game(CREEP, {'falling.jpg': FALLING, 'clicking.jpg': CLICKING},
                               env={'QT_SCALE_FACTOR': '2'})
        main = self.main_window(game)
        self.assertEqual(((2560 - 1200) // 2, (2048 - 1300) // 2, 1200, 1300), main.geometry)
        self.keep('intro', main)

        stage = Stage(self.screen, main, self.scale)
        self.click(main, 412, 561)
        picture, column, top = wait_for(
            lambda: next(((p, c, t) for p in [stage.grab()]
                          for c, t in stage.boxes(p, FALLING).items() if 0 <= t <= 300), None),
            'a box in sight', timeout=UI_TIMEOUT + 10)
        self.keep('game', main)
        # The pictures scale with the play area: 55 x 66 design pixels, 110 x 132 on screen.
        left, width = stage.box_span(picture, column, top, FALLING)
        self.assertEqual((COLUMNS[column], BOX_W), (left, width))
        runs = picture.runs(near(FALLING), stage.x(COLUMNS[column] + BOX_W // 2), stage.top,
                            stage.height)
        self.assertEqual(BOX_H * self.scale, runs[0][1] - runs[0][0])

        wait_for(lambda: self.ink_in(main, 258, 180, 140, 16, is_blue) > 40, 'the result screen',
                 timeout=PLAY_SECONDS + UI_TIMEOUT)
        self.result_screen(main)

        # The other windows scale too.
        self.click(main, 258 + 168 + 73, 188 + 205 + 13)   # 現在のランキングを見る
        ranking = game.wait_window('Hakodrop ranking top30', 580, 1226)
        self.wait_rows(ranking, 1)
        self.keep('top30', ranking)
        self.click(ranking, 241 + 22, 587 + 11)   # close
        game.wait_gone('Hakodrop ranking top30')
        self.click(main, 566, 625)   # exit
        self.answer(game, '確認', ['Escape'], keep='exit-confirmation')


if __name__ == '__main__':
    unittest.main()
