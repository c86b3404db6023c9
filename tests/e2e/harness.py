"""Runs the built game as a player does and looks at it as a player would.

A virtual X screen (Xvfb), the bundled ranking server on loopback with a database of its own, and
the game copied into a folder of its own beside its media and a Hakodrop.ini that points at that
server. Input goes through xdotool only; what is judged is what reaches the screen (window list,
geometry, titles, pixels) and what the server stored.

Screenshots are read straight from the X server through libX11 (ctypes): a capture takes a few
milliseconds, fast enough to watch a 150 ms "Good!" come and go, where xwd and a converter take a
good part of a second. Every screenshot a test keeps is written as PNG under the artefact folder.
"""

import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import urllib.request
import zlib
from urllib.parse import quote_from_bytes

BIN_DIR = os.environ.get('HAKODROP_BIN_DIR', os.path.join(os.path.dirname(__file__), '..', '..',
                                                           'build', 'bin'))
ARTEFACT_DIR = os.environ.get('HAKODROP_E2E_ARTEFACTS',
                              os.path.join(BIN_DIR, '..', 'e2e-artefacts'))
# The desktop entry that starts the installed game: docks and window switchers tie a window to
# it by its Wayland app_id, or by the class of its X11 WM_CLASS, which the entry names.
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'packaging',
                             'io.github.hakodrop.Hakodrop.desktop')


def desktop_entry():
    """The entry's file name without ".desktop", and its keys."""
    with open(DESKTOP_ENTRY, encoding='utf-8') as entry:
        keys = dict(line.rstrip('\n').split('=', 1) for line in entry if '=' in line)
    return os.path.basename(DESKTOP_ENTRY)[:-len('.desktop')], keys


MEDIA = ('falling.jpg', 'clicking.jpg', 'good.wav', 'bad.wav', 'gameover.wav', 'gameover_u50.wav')

# Bounds for what a player waits for. They are generous: the machine is small and shared, and a
# test that waits for a condition costs nothing when the condition comes early.
STARTUP_TIMEOUT = 30.0
UI_TIMEOUT = 15.0


def wait_for(condition, what, timeout=UI_TIMEOUT, interval=0.02):
    """Polls condition until it gives a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f'waited {timeout:.0f} s in vain for {what}')
        time.sleep(interval)


def stop_process(process, grace=5.0):
    """Ends a process this harness started: SIGTERM, then SIGKILL after the grace period."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def read_line(stream, timeout, what):
    """One line from a child's pipe, or a failure once timeout has passed."""
    deadline = time.monotonic() + timeout
    line = b''
    while not line.endswith(b'\n'):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            raise AssertionError(f'waited {timeout:.0f} s in vain for {what}')
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            raise AssertionError(f'{what}: the stream ended after {line!r}')
        line += chunk
    return line.decode()


# --- Pictures -----------------------------------------------------------------------------------

class Picture:
    """An RGB picture: a screenshot or a part of one. Coordinates are the screen's."""

    def __init__(self, left, top, width, height, rgb):
        self.left, self.top, self.width, self.height = left, top, width, height
        self.rgb = rgb

    def pixel(self, x, y):
        """The colour at screen coordinates x, y."""
        i = ((y - self.top) * self.width + (x - self.left)) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def contains(self, x, y):
        return (self.left <= x < self.left + self.width
                and self.top <= y < self.top + self.height)

    def count(self, match, left, top, width, height, step=1):
        """How many pixels of the rectangle (screen coordinates) match."""
        found = 0
        for y in range(max(top, self.top), min(top + height, self.top + self.height), step):
            for x in range(max(left, self.left), min(left + width, self.left + self.width), step):
                if match(self.pixel(x, y)):
                    found += 1
        return found

    def bounds(self, match, left, top, width, height):
        """The smallest rectangle (x0, y0, x1, y1), ends exclusive, holding every match."""
        xs, ys = [], []
        for y in range(max(top, self.top), min(top + height, self.top + self.height)):
            for x in range(max(left, self.left), min(left + width, self.left + self.width)):
                if match(self.pixel(x, y)):
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return min(xs), min(ys), max(xs) + 1, max(ys) + 1

    def runs(self, match, x, top, height):
        """The vertical runs [y0, y1) of matching pixels along the column x."""
        found, start = [], None
        for y in range(top, top + height):
            if match(self.pixel(x, y)):
                if start is None:
                    start = y
            elif start is not None:
                found.append((start, y))
                start = None
        if start is not None:
            found.append((start, top + height))
        return found

    def save_png(self, path):
        rows = b''.join(b'\0' + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                        for y in range(self.height))

        def chunk(kind, body):
            return (struct.pack('>I', len(body)) + kind + body
                    + struct.pack('>I', zlib.crc32(kind + body)))

        header = struct.pack('>IIBBBBB', self.width, self.height, 8, 2, 0, 0, 0)
        with open(path, 'wb') as f:
            f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
                    + chunk(b'IDAT', zlib.compress(rows, 6)) + chunk(b'IEND', b''))


def write_solid_jpeg(path, width, height, colour):
    """A picture of one colour: PPM written here, JPEG made by libjpeg-turbo's cjpeg."""
    ppm = b'P6\n%d %d\n255\n' % (width, height) + bytes(colour) * (width * height)
    # Full chroma resolution and the best quality keep a flat colour flat.
    jpeg = subprocess.run(['cjpeg', '-quality', '100', '-sample', '1x1'], input=ppm,
                          stdout=subprocess.PIPE, check=True).stdout
    with open(path, 'wb') as f:
        f.write(jpeg)


class _XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, up to the colour masks.
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p),
                ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int),
                ('depth', ctypes.c_int), ('bytes_per_line', ctypes.c_int),
                ('bits_per_pixel', ctypes.c_int), ('red_mask', ctypes.c_ulong),
                ('green_mask', ctypes.c_ulong), ('blue_mask', ctypes.c_ulong)]


def _libx11():
    lib = ctypes.CDLL(ctypes.util.find_library('X11') or 'libX11.so.6')
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XGetImage.restype = ctypes.POINTER(_XImage)
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    lib.XDisplayKeycodes.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_int)]
    lib.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
    lib.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                        ctypes.POINTER(ctypes.c_int)]
    lib.XChangeKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    lib.XFree.argtypes = [ctypes.c_void_p]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return lib


# --- The X screen -------------------------------------------------------------------------------

class Window:
    def __init__(self, wid, title, x, y, width, height):
        self.id, self.title = wid, title
        self.x, self.y, self.width, self.height = x, y, width, height

    @property
    def geometry(self):
        return self.x, self.y, self.width, self.height

    def __repr__(self):
        return f'<{self.id} "{self.title}" {self.width}x{self.height}+{self.x}+{self.y}>'


class VirtualScreen:
    """Xvfb on a display number it picks itself, with no window manager."""

    _ZPIXMAP = 2

    def __init__(self, width=1280, height=1024, dpi=96, log_path=os.devnull, options=()):
        self.width, self.height = width, height
        reader, writer = os.pipe()
        with open(log_path, 'ab') as log:
            # -displayfd: the server takes the first free display and says which.
            self.process = subprocess.Popen(
                ['Xvfb', '-displayfd', str(writer), '-screen', '0', f'{width}x{height}x24',
                 '-dpi', str(dpi), '-nolisten', 'tcp', '-noreset', *options],
                pass_fds=(writer,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        os.close(writer)
        with os.fdopen(reader, 'rb') as numbers:
            self.display = ':' + read_line(numbers, STARTUP_TIMEOUT, 'Xvfb to start').strip()
        self._x = _libx11()
        self._dpy = self._x.XOpenDisplay(self.display.encode())
        if not self._dpy:
            raise AssertionError(f'cannot open the X display {self.display}')
        self._root = self._x.XDefaultRootWindow(self._dpy)
        self._last_click = 0.0
        self._in_keymap = set()

    def close(self):
        if self._dpy:
            self._x.XCloseDisplay(self._dpy)
            self._dpy = None
        stop_process(self.process)

    def grab(self, left=0, top=0, width=None, height=None):
        """A screenshot of a rectangle of the screen, clipped to the screen."""
        width = self.width - left if width is None else width
        height = self.height - top if height is None else height
        left, top = max(left, 0), max(top, 0)
        width, height = min(width, self.width - left), min(height, self.height - top)
        image = self._x.XGetImage(self._dpy, self._root, left, top, width, height,
                                  0xFFFFFFFF, self._ZPIXMAP)
        if not image:
            raise AssertionError('XGetImage failed')
        try:
            info = image.contents
            if info.bits_per_pixel != 32 or info.red_mask != 0xFF0000 or info.byte_order != 0:
                raise AssertionError('expected a 32-bit little-endian TrueColor screen')
            stride = info.bytes_per_line
            raw = ctypes.string_at(info.data, stride * height)
        finally:
            self._x.XDestroyImage(image)
        # BGRX rows to packed RGB.
        rgb = bytearray(width * height * 3)
        for y in range(height):
            row = raw[y * stride:y * stride + width * 4]
            out = y * width * 3
            rgb[out:out + width * 3:3] = row[2::4]
            rgb[out + 1:out + width * 3:3] = row[1::4]
            rgb[out + 2:out + width * 3:3] = row[0::4]
        return Picture(left, top, width, height, bytes(rgb))

    def xdotool(self, *args):
        return subprocess.run(['xdotool', *args], env={**os.environ, 'DISPLAY': self.display},
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False,
                              text=True).stdout

    def windows(self, pid):
        """The visible top-level windows of a process."""
        found = []
        for wid in self.xdotool('search', '--onlyvisible', '--pid', str(pid)).split():
            shell = dict(line.split('=', 1) for line in
                         self.xdotool('getwindowgeometry', '--shell', wid).split())
            if 'WIDTH' not in shell:
                continue  # gone meanwhile
            title = self.xdotool('getwindowname', wid).rstrip('\n')
            found.append(Window(int(wid), title, int(shell['X']), int(shell['Y']),
                                int(shell['WIDTH']), int(shell['HEIGHT'])))
        return found

    def wm_class(self, wid):
        """The two strings of a window's WM_CLASS: instance and class."""
        out = subprocess.run(['xprop', '-display', self.display, '-id', str(wid), '-notype',
                              'WM_CLASS'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=False, text=True).stdout
        return tuple(re.findall(r'"([^"]*)"', out))

    def motif_hints(self, wid):
        """The window's _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status."""
        out = subprocess.run(['xprop', '-display', self.display, '-id', str(wid), '-notype',
                              '_MOTIF_WM_HINTS'], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False, text=True).stdout
        return tuple(int(value, 0) for value in re.findall(r'0x[0-9a-fA-F]+|\b\d+\b',
                                                           out.split('=', 1)[-1]))

    def icon_sizes(self, wid):
        """The sizes of the pictures in a window's _NET_WM_ICON, as xprop draws them."""
        out = subprocess.run(['xprop', '-display', self.display, '-id', str(wid), '-notype',
                              '_NET_WM_ICON'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             check=False, text=True).stdout
        return [(int(w), int(h)) for w, h in re.findall(r'Icon \((\d+) x (\d+)\)', out)]

    def wait_click_gap(self):
        # Two presses closer than the double-click time (400 ms) make the second one half of a
        # double click; a player's separate clicks are further apart.
        time.sleep(max(0.0, self._last_click + 0.6 - time.monotonic()))

    def click(self, x, y, button=1):
        self.wait_click_gap()
        self.xdotool('mousemove', str(x), str(y), 'click', str(button))
        self._last_click = time.monotonic()

    def key(self, *keys):
        self.xdotool('key', '--delay', '50', *keys)

    def type(self, text):
        self._keep_in_keymap(text)
        self.xdotool('type', '--delay', '80', text)

    def _keep_in_keymap(self, text):
        """xdotool types a character the keymap lacks by binding it to a spare key for that one
        press and unbinding it after. The game reads the keymap again when told it changed, by
        which time a busy machine may have bound the key to the next character or to none, and
        the character is lost. So each such character gets a spare key of its own for good,
        before any is typed."""
        missing = sorted({c for c in text if ord(c) > 0x7e} - self._in_keymap)
        if not missing:
            return
        low, high = ctypes.c_int(), ctypes.c_int()
        self._x.XDisplayKeycodes(self._dpy, ctypes.byref(low), ctypes.byref(high))
        count, per = high.value - low.value + 1, ctypes.c_int()
        symbols = self._x.XGetKeyboardMapping(self._dpy, low.value, count, ctypes.byref(per))
        spare = [low.value + i for i in range(count)
                 if not any(symbols[i * per.value + j] for j in range(per.value))]
        self._x.XFree(symbols)
        # One spare key stays free for xdotool's own binding.
        if len(spare) <= len(missing):
            raise AssertionError(f'no spare keys left for {missing}')
        for character, keycode in zip(missing, spare):
            # A Unicode character's keysym.
            symbol = (ctypes.c_ulong * 1)(0x1000000 | ord(character))
            self._x.XChangeKeyboardMapping(self._dpy, keycode, 1, symbol, 1)
        self._x.XSync(self._dpy, 0)
        self._in_keymap.update(missing)


# --- The ranking server -------------------------------------------------------------------------

class RankingServer:
    """The bundled server on a free loopback port with a throw-away SQLite database."""

    def __init__(self, folder, log_path=os.devnull):
        self.database = os.path.join(folder, 'ranking.sqlite3')
        with open(log_path, 'ab') as log:
            self.process = subprocess.Popen(
                [os.path.join(BIN_DIR, 'hakodrop-ranking-server'), '--listen', '127.0.0.1:0',
                 '--database', self.database, '--rate-limit', '0', '--threads', '2'],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        line = read_line(self.process.stdout, STARTUP_TIMEOUT, 'the ranking server to serve')
        match = re.search(r'serving http://127\.0\.0\.1:(\d+)/', line)
        if not match:
            raise AssertionError(f'unexpected first line from the server: {line!r}')
        self.port = int(match.group(1))
        self.host = f'127.0.0.1:{self.port}'
        self.base = f'http://127.0.0.1:{self.port}/hakodrop_ranking/'

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()

    def get(self, target):
        with urllib.request.urlopen(self.base + target, timeout=UI_TIMEOUT) as response:
            return response.read()

    def register(self, points, name, percent, age='', sex=-1, comment=''):
        query = '&'.join(f'{key}={quote_from_bytes(str(value).encode("cp932"), safe="")}'
                         for key, value in (('point', points), ('name', name), ('age', age),
                                            ('sex', sex), ('comment', comment),
                                            ('percent', percent)))
        body = self.get('post_ranking.php?' + query)
        if body != b'OK.':
            raise AssertionError(f'registration refused: {body!r}')

    def row(self, index):
        """Row index of the ranking as the game reads it: (rank, name, points), texts."""
        fields = self.get(f'get_top30ranking.php?num={index}').decode('cp932').split('\t')
        return tuple(fields) if len(fields) == 3 else None

    def newest(self):
        """The newest stored entry, as the operator command lists it."""
        listing = subprocess.run(
            [os.path.join(BIN_DIR, 'hakodrop-ranking-server'), 'list', '--limit', '1',
             '--database', self.database], stdout=subprocess.PIPE, check=True, text=True).stdout
        match = re.search(r'(\d+) points\s+(\d+) %\n\s+name: (.*)  age: (.*)  sex: (\S+)\n'
                          r'\s+comment: (.*)\n', listing)
        if not match:
            raise AssertionError(f'unexpected listing: {listing!r}')
        points, percent, name, age, sex, comment = match.groups()
        return {'points': int(points), 'percent': int(percent), 'name': name, 'age': age,
                'sex': sex, 'comment': comment}


# --- The game -----------------------------------------------------------------------------------

class Game:
    """The built game in a folder of its own, for a virtual screen; start() runs it."""

    def __init__(self, screen, server, folder, pictures=None, env=None, log_path=os.devnull):
        self.screen, self.log_path, self.process = screen, log_path, None
        self.folder = os.path.join(folder, 'game')
        os.makedirs(self.folder)
        for name in ('hakodrop',) + MEDIA:
            shutil.copy2(os.path.join(BIN_DIR, name), self.folder)
        for name, colour in (pictures or {}).items():
            write_solid_jpeg(os.path.join(self.folder, name), 55, 66, colour)
        with open(os.path.join(self.folder, 'Hakodrop.ini'), 'w') as ini:
            ini.write(f'[Ranking]\nHost={server.host}\nPath={server.base}\n')

        # A stand-in for the browser: the first xdg-open on the PATH notes what it was given.
        stubs = os.path.join(folder, 'stubs')
        os.makedirs(stubs)
        self.browser_log = os.path.join(folder, 'browser.log')
        with open(os.path.join(stubs, 'xdg-open'), 'w') as stub:
            stub.write('#!/bin/sh\nprintf "%s\\n" "$*" >> "$HAKODROP_E2E_BROWSER_LOG"\n')
        os.chmod(os.path.join(stubs, 'xdg-open'), 0o755)
        runtime = os.path.join(folder, 'runtime')
        os.makedirs(runtime, mode=0o700)

        self.environment = {key: value for key, value in os.environ.items()
                            if not key.startswith('QT_')}
        self.environment.update({
            'DISPLAY': screen.display, 'QT_QPA_PLATFORM': 'xcb', 'XDG_RUNTIME_DIR': runtime,
            'PATH': stubs + os.pathsep + os.environ.get('PATH', ''),
            'HAKODROP_E2E_BROWSER_LOG': self.browser_log})
        self.environment.update(env or {})

    def start(self, arguments=()):
        # Started from another folder: the game must find its files beside itself.
        self.process = self.launch([os.path.join(self.folder, 'hakodrop'), *map(str, arguments)])
        return self

    def launch(self, command):
        """Any program, run as the game is run."""
        with open(self.log_path, 'ab') as log:
            return subprocess.Popen(command, cwd=os.path.dirname(self.folder),
                                    env=self.environment, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT)

    def close(self):
        if self.process:
            stop_process(self.process)

    def windows(self):
        return self.screen.windows(self.process.pid)

    def window(self, title, width=None, height=None):
        """The visible window with this title (and size), or None."""
        for window in self.windows():
            if window.title == title and width in (None, window.width) \
                    and height in (None, window.height):
                return window
        return None

    def wait_window(self, title, width=None, height=None, timeout=UI_TIMEOUT):
        return wait_for(lambda: self.alive() and self.window(title, width, height),
                        f'the window "{title}"', timeout)

    def wait_gone(self, title, width=None, height=None, timeout=UI_TIMEOUT):
        wait_for(lambda: self.window(title, width, height) is None,
                 f'the window "{title}" to go', timeout)

    def alive(self):
        if self.process.poll() is not None:
            raise AssertionError(f'the game ended with status {self.process.returncode}')
        return True

    def browser_calls(self):
        if not os.path.exists(self.browser_log):
            return []
        with open(self.browser_log) as log:
            return log.read().splitlines()


class Artefacts:
    """Numbered screenshots of one test, kept for people to look at."""

    def __init__(self, name):
        self.folder = os.path.join(ARTEFACT_DIR, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self._count = 0

    def path(self, name):
        return os.path.join(self.folder, name)

    def keep(self, picture, name):
        self._count += 1
        path = self.path(f'{self._count:02d}-{name}.png')
        picture.save_png(path)
        return path


# --- Colours ------------------------------------------------------------------------------------

def is_dark(c):
    return max(c) < 80


def is_ink(c):
    return max(c) < 140


def is_white(c):
    return min(c) > 245


def near(colour, tolerance=40):
    return lambda c: all(abs(a - b) <= tolerance for a, b in zip(c, colour))


def is_navy(c):
    # Navy text, anti-aliased against white: blue clearly above red and green.
    return c[2] >= 100 and c[2] - max(c[0], c[1]) >= 60


def is_red(c):
    return c[0] >= 170 and c[1] < 90 and c[2] < 90


def is_blue(c):
    return c[2] >= 170 and c[0] < 90 and c[1] < 90


# --- The game screen ----------------------------------------------------------------------------

FALLING = (255, 0, 255)    # magenta: found nowhere else on the game screen
CLICKING = (0, 200, 0)     # green
# Boxes creep: a step of 0 to 4 pixels (1 on average) every 50 ms or so, so a box seen in one
# screenshot is still under the pointer a few hundred milliseconds later.
CREEP = (3, 3, 0)
COLUMNS = (4, 62, 120, 180, 238, 298, 358, 418, 478, 538)
BOX_W, BOX_H = 55, 66
# Lefts, in the play panel, of the narrow gaps between two columns: no box ever covers them.
GAPS = (293, 413)


class Stage:
    """The play panel of the game screen as a player sees it."""

    def __init__(self, screen, main, scale=1):
        self.screen, self.scale = screen, scale
        # The panel lies at 2,2 in the main window.
        self.left, self.top = main.x + 2 * scale, main.y + 2 * scale
        self.width, self.height = 598 * scale, 570 * scale

    def grab(self):
        return self.screen.grab(self.left, self.top, self.width, self.height)

    def x(self, panel_x):
        return self.left + panel_x * self.scale

    def y(self, panel_y):
        return self.top + panel_y * self.scale

    def boxes(self, picture, colour):
        """Panel Tops of the boxes of one colour, by column. A box cut by the panel's top edge
        is measured from its lower edge."""
        found = {}
        inside = 2 * self.scale  # inside the bevels
        for column, left in enumerate(COLUMNS):
            runs = picture.runs(near(colour), self.x(left + BOX_W // 2), self.top + inside,
                                self.height - 2 * inside)
            if runs:
                bottom = runs[0][1]
                found[column] = (bottom - self.top) // self.scale - BOX_H
        return found

    def box_span(self, picture, column, panel_top, colour):
        """Left and width, in panel pixels, of the box in a column: the run of its colour
        through the column's middle."""
        y = self.y(max(panel_top, 0) + 10)
        match = near(colour)
        left = right = self.x(COLUMNS[column] + BOX_W // 2)
        while match(picture.pixel(left - 1, y)):
            left -= 1
        while match(picture.pixel(right, y)):
            right += 1
        return (left - self.left) / self.scale, (right - left) / self.scale

    def caption(self, picture=None):
        """'Good!', 'Bad!' or None, from the colour of the panel's centred caption."""
        w, h = 120 * self.scale, 24 * self.scale
        left, top = self.x(299) - w // 2, self.y(285) - h // 2
        picture = picture or self.screen.grab(left, top, w, h)
        if picture.count(is_blue, left, top, w, h, 2) > 10:
            return 'Good!'
        if picture.count(is_red, left, top, w, h, 2) > 10:
            return 'Bad!'
        return None



def make_temp_folder(test):
    folder = tempfile.mkdtemp(prefix='hakodrop-e2e-')
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder
