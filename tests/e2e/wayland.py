"""Runs the built game on a Wayland desktop and looks at it as a player would: sway or weston,
headless, with the game on Qt's wayland platform or on the compositor's Xwayland (xcb).

Both compositors run without a GPU (pixman renders) and without a display. Each gets a desktop
of one known colour, so that what the game's backdrop makes of it can be measured. The session
runs as the account session.py picks, with a home and a runtime folder of its own.

sway: headless backend, one 1280 x 1024 output, every window floating (a floating desktop, as a
player of a click game on sway would set it up). Window list, geometry, focus and stacking come
from its IPC (`swaymsg -t get_tree`), screenshots from grim, clicks from a virtual pointer of our
own (tools/virtual_pointer.cpp: the headless seat has no pointer, and `swaymsg seat cursor`
moves a cursor that no client hears), keys from wtype.

weston: desktop shell, on the headless backend or nested in Xvfb (x11 backend). The headless
backend has no input devices at all and weston 10 offers no protocol to make one: where a test
must click, weston runs as a window on Xvfb, whose input (xdotool) weston takes as a seat's.
Window list, geometry and stacking come from weston's scene graph (`weston-debug scene-graph`,
which needs --debug); screenshots from weston-screenshooter (headless) or from the X screen.
"""

import json
import os
import re
import shutil
import subprocess
import time

from harness import (BIN_DIR, STARTUP_TIMEOUT, UI_TIMEOUT, Game, VirtualScreen, Window,
                     read_line, wait_for)
from session import Account, Processes, read_png, read_ppm

# The desktop behind the game: a mid blue, unlike anything of the game's and far from black.
BACKGROUND = (0x5a, 0x8c, 0xc8)
BTN_LEFT = 272
# How long a hand rests on its target before it presses, in seconds.
HAND_REST = 0.2
# The own areas of the game's windows of fixed size: splash, main window, top 30. A backdrop
# covers the screen whatever its size.
CLIENT_SIZES = ((604, 254), (600, 650), (290, 613))
# What a client's own decoration may add: Qt's has 3-pixel borders and a 30-pixel title bar.
MAX_BORDER, MAX_TITLE_BAR = 8, 48
VIRTUAL_POINTER = os.environ.get(
    'HAKODROP_VIRTUAL_POINTER',
    os.path.join(BIN_DIR, '..', 'tests', 'e2e-tools', 'hakodrop-virtual-pointer'))


def veiled(colour):
    """What the backdrop shows over a desktop colour: black at 127/255 over it."""
    return tuple(c * (255 - 127) / 255 for c in colour)


def client_area(frame):
    """A window's own area in the rectangle that the client drew, decoration included. Where
    the client decorates its windows itself (Qt's decoration, or the game's own title bar), the
    game's windows of a fixed size are found inside it: thin borders of one width left, right
    and below, and a title bar above. Any other window is taken whole."""
    x, y, width, height = frame
    for client_width, client_height in CLIENT_SIZES:
        side, rest = divmod(width - client_width, 2)
        top = height - client_height - side
        if not rest and 0 <= side <= MAX_BORDER and side <= top <= MAX_TITLE_BAR:
            return x + side, y + top, client_width, client_height
    return frame


class DesktopWindow(Window):
    """A window as the compositor sees it. x, y, width, height are the client's own area, as
    on X11; frame is the rectangle with the compositor's decorations (title bar, border)."""

    def __init__(self, wid, title, geometry, frame, focused=False, kind=''):
        super().__init__(wid, title, *geometry)
        self.frame, self.focused, self.kind = frame, focused, kind

    def __repr__(self):
        focus = ' focused' if self.focused else ''
        return f'<{self.id} {self.kind} "{self.title}" {self.width}x{self.height}+{self.x}+{self.y}' \
               f' frame {self.frame}{focus}>'


class Desktop:
    """What sway and weston sessions share: the account, the processes, input pacing."""

    reports_focus = False
    # Where screenshots show a pointer, if they do.
    pointer = None

    def __init__(self, folder, log_folder, width, height):
        self.folder, self.log_folder = folder, log_folder
        self.width, self.height = width, height
        self.account = Account(folder)
        self.processes = Processes(self.account)
        self.wayland_display = None
        self.display = None
        self._last_click = 0.0

    def environment(self, **extra):
        """The environment of a client of this desktop."""
        return self.account.environment(WAYLAND_DISPLAY=self.wayland_display, **extra)

    def log(self, name):
        return os.path.join(self.log_folder, name)

    def run(self, *argv, timeout=UI_TIMEOUT, **options):
        return self.processes.run(argv, self.environment(), timeout, **options)

    def close(self):
        self.processes.close()

    def wait_click_gap(self):
        # Two presses closer than the double-click time (400 ms) make the second one half of a
        # double click; a player's separate clicks are further apart.
        time.sleep(max(0.0, self._last_click + 0.6 - time.monotonic()))

    def clip(self, left, top, width, height):
        width = self.width - left if width is None else width
        height = self.height - top if height is None else height
        left, top = max(left, 0), max(top, 0)
        return left, top, min(width, self.width - left), min(height, self.height - top)


# --- sway ---------------------------------------------------------------------------------------

class Sway(Desktop):
    """sway, headless, with one output of width x height on a desktop of one colour."""

    reports_focus = True

    def __init__(self, folder, log_folder, width=1280, height=1024, background=BACKGROUND):
        super().__init__(folder, log_folder, width, height)
        self.ipc_socket = None
        self._pointer = None
        # Whether the game runs on Xwayland, whose pointer clicks wait for.
        self.x_clients = False
        self._start(background)

    def _start(self, background):
        # sway runs the announcer once its sockets exist: it passes on the names a client
        # needs, which only sway knows (the Wayland socket, the IPC socket, Xwayland's display).
        announce = os.path.join(self.account.runtime, 'announce')
        announcer = os.path.join(self.folder, 'announce.sh')
        with open(announcer, 'w') as script:
            script.write('#!/bin/sh\n'
                         'printf "%s\\n%s\\n%s\\n" "$WAYLAND_DISPLAY" "$SWAYSOCK" "$DISPLAY"'
                         f' > "{announce}.new" && mv "{announce}.new" "{announce}"\n')
        os.chmod(announcer, 0o755)
        colour = '#%02x%02x%02x' % background
        config = os.path.join(self.folder, 'sway.config')
        with open(config, 'w') as f:
            f.write(f'output * resolution {self.width}x{self.height} position 0 0'
                    f' bg {colour} solid_color\n'
                    # Xwayland starts with its first client.
                    'xwayland enable\n'
                    'for_window [app_id=".*"] floating enable\n'
                    'for_window [class=".*"] floating enable\n'
                    f'exec {announcer}\n')
        os.chmod(config, 0o644)

        self.process = self.processes.start(
            ['sway', '--config', config],
            self.account.environment(WLR_BACKENDS='headless', WLR_RENDERER='pixman',
                                     WLR_LIBINPUT_NO_DEVICES='1'),
            log_path=self.log('sway.log'))

        def announced():
            if self.process.poll() is not None:
                raise AssertionError(f'sway ended with status {self.process.returncode}')
            return os.path.exists(announce)

        wait_for(announced, 'sway to start', STARTUP_TIMEOUT)
        with open(announce) as f:
            self.wayland_display, self.ipc_socket, self.display = f.read().split('\n')[:3]
        wait_for(lambda: self.run('swaymsg', '-t', 'get_version', check=False).returncode == 0,
                 'sway to answer on its socket', STARTUP_TIMEOUT)
        # The headless seat has neither a pointer nor a keyboard. Both are plugged in before
        # the game starts and stay, as a player's do: a client takes up a seat's pointer or
        # keyboard only after the seat announces it, so input from a device that has only just
        # appeared is lost, and wtype's keyboard would appear and go with every key.
        self._start_pointer()
        self._keyboard = self.processes.start(['wtype', '-s', str(24 * 3600 * 1000)],
                                              self.environment(),
                                              log_path=self.log('keyboard.log'))
        wait_for(lambda: {'pointer', 'keyboard'} <= self._seat_devices(),
                 'the pointer and the keyboard to be plugged in', STARTUP_TIMEOUT)
        # sway draws the pointer into its output, where screenshots see it: out of the way.
        self.move(self.width - 1, self.height - 1)

    def _seat_devices(self):
        return {device['type'] for seat in self.swaymsg('-t', 'get_seats')
                for device in seat['devices']}

    def environment(self, **extra):
        return super().environment(SWAYSOCK=self.ipc_socket, **extra)

    def swaymsg(self, *arguments):
        return json.loads(self.run('swaymsg', '--raw', *arguments).stdout)

    def tree(self):
        return self.swaymsg('-t', 'get_tree')

    def _views(self):
        """Every window in the tree, floating or tiled, in stacking order where sway keeps one:
        a workspace's floating windows from the bottom up."""
        found = []

        def walk(node):
            if node.get('pid') is not None and node.get('type') in ('con', 'floating_con'):
                found.append(node)
            for child in node.get('nodes', []) + node.get('floating_nodes', []):
                walk(child)

        walk(self.tree())
        return found

    @staticmethod
    def _window(node):
        rect, inner = node['rect'], node['window_rect']
        # window_rect holds what the client drew, its own decoration included.
        geometry = client_area((rect['x'] + inner['x'], rect['y'] + inner['y'], inner['width'],
                                inner['height']))
        # The title bar lies above rect; deco_rect's height says how far.
        deco = node.get('deco_rect') or {'height': 0}
        frame = (rect['x'], rect['y'] - deco['height'], rect['width'],
                 rect['height'] + deco['height'])
        return DesktopWindow(node['id'], node.get('name') or '', geometry, frame,
                             node.get('focused', False), node.get('shell', ''))

    def identities(self, pid):
        """What ties each window of a process to a desktop entry: its app_id on Wayland, the
        class of its WM_CLASS through Xwayland."""
        return [node.get('app_id') or node.get('window_properties', {}).get('class')
                for node in self._views() if node['pid'] == pid]

    def windows(self, pid=None):
        """The visible windows (of one process), from the bottom of the stack up."""
        return [self._window(node) for node in self._views()
                if node.get('visible') and pid in (None, node['pid'])]

    def grab(self, left=0, top=0, width=None, height=None):
        left, top, width, height = self.clip(left, top, width, height)
        ppm = self.run('grim', '-t', 'ppm', '-g', f'{left},{top} {width}x{height}', '-',
                       timeout=STARTUP_TIMEOUT).stdout
        return read_ppm(ppm, left, top)

    def _start_pointer(self):
        tool = os.path.join(self.folder, 'hakodrop-virtual-pointer')
        shutil.copy2(VIRTUAL_POINTER, tool)   # somewhere the account can run it from
        self._pointer = self.processes.start(
            [tool, str(self.width), str(self.height)], self.environment(),
            log_path=self.log('pointer.log'), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if read_line(self._pointer.stdout, STARTUP_TIMEOUT, 'the virtual pointer') != 'ready\n':
            raise AssertionError('the virtual pointer did not start')

    def _pointer_command(self, line):
        self._pointer.stdin.write(line.encode() + b'\n')
        self._pointer.stdin.flush()
        if read_line(self._pointer.stdout, UI_TIMEOUT, f'sway to take "{line}"') != 'ok\n':
            raise AssertionError(f'the virtual pointer refused "{line}"')

    def move(self, x, y):
        self._pointer_command(f'move {x} {y}')
        self.pointer = (x, y)

    def click(self, x, y, button=BTN_LEFT):
        self.wait_click_gap()
        if self.x_clients:
            # A hand's pointer comes over a window before it clicks there. An X client on
            # Xwayland takes a press that comes with the pointer's entry as one outside.
            for step in ((x - 6, y - 5), (x, y)):
                self.move(*step)
                wait_for(lambda: self._x_pointer() == step, 'Xwayland to move its pointer')
        else:
            self.move(x, y)
        # And it rests there a moment before it presses: sway drops a press that comes with the
        # pointer's entry into a newly shown window (the client never hears of it), which no
        # state of sway's or the client's that a test can read tells.
        time.sleep(HAND_REST)
        self._pointer_command(f'press {button}')
        self._pointer_command(f'release {button}')
        self._last_click = time.monotonic()

    def _x_pointer(self):
        shell = self.processes.run(['xdotool', 'getmouselocation', '--shell'],
                                   self.environment(DISPLAY=self.display), UI_TIMEOUT).stdout
        found = dict(line.split('=', 1) for line in shell.decode().split())
        return int(found['X']), int(found['Y'])

    def key(self, *keys):
        """Keys as xdotool names them ('Escape', 'alt+n'), to the focused window."""
        for key in keys:
            *modifiers, name = key.split('+')
            arguments = []
            for modifier in modifiers:
                arguments += ['-M', modifier]
            arguments += ['-k', name]
            for modifier in reversed(modifiers):
                arguments += ['-m', modifier]
            self.run('wtype', *arguments)
            time.sleep(0.05)

    def type(self, text):
        self.run('wtype', '-d', '80', text, timeout=UI_TIMEOUT + len(text))


# --- weston -------------------------------------------------------------------------------------

class Weston(Desktop):
    """weston's desktop shell on one output of width x height, with a desktop of one colour:
    headless, or nested in Xvfb (nested=True) where a test clicks and types."""

    def __init__(self, folder, log_folder, width=1280, height=1024, background=BACKGROUND,
                 nested=False):
        super().__init__(folder, log_folder, width, height)
        self.screen = None
        version = subprocess.run(['weston', '--version'], stdout=subprocess.PIPE, text=True,
                                 check=True, timeout=UI_TIMEOUT).stdout
        self.version = tuple(int(n) for n in re.search(r'(\d+)\.(\d+)', version).groups())
        if nested:
            self.screen = VirtualScreen(width, height, log_path=self.log('xvfb.log'))
        self._start(background)

    def close(self):
        super().close()
        if self.screen:
            self.screen.close()

    def _start(self, background):
        config = os.path.join(self.folder, 'weston.ini')
        with open(config, 'w') as f:
            f.write('[core]\nshell=desktop-shell.so\nxwayland=true\nidle-time=0\n'
                    # No panel: the desktop is the one colour from edge to edge.
                    '[shell]\nbackground-color=0xff%02x%02x%02x\npanel-position=none\n'
                    'locking=false\n'
                    # The desktop's fade in from black at start would darken what a screenshot
                    # of the first seconds shows.
                    'startup-animation=none\n' % background)
        os.chmod(config, 0o644)
        self.wayland_display = 'wayland-hakodrop'
        backend, env = 'headless-backend.so', {}
        if self.screen:
            backend, env = 'x11-backend.so', {'DISPLAY': self.screen.display}
        log_path = self.log('weston.log')
        self.process = self.processes.start(
            ['weston', f'--backend={backend}', f'--width={self.width}',
             f'--height={self.height}', '--use-pixman', '--debug',
             f'--socket={self.wayland_display}', f'--config={config}'],
            self.account.environment(**env), log_path=log_path)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError(f'weston ended with status {self.process.returncode}')
            # The desktop is up once the shell's background is in the scene.
            return os.path.exists(os.path.join(self.account.runtime, self.wayland_display)) \
                and 'background for output' in self.scene_graph()

        wait_for(ready, 'weston to start', STARTUP_TIMEOUT, interval=0.2)
        if self.screen:
            # Its screen shows weston's pointer: out of the way, in a corner.
            self.screen.xdotool('mousemove', str(self.width - 1), str(self.height - 1))
            self.pointer = (self.width - 1, self.height - 1)
        with open(log_path, errors='replace') as log:
            match = re.search(r'xserver listening on display (:\d+)', log.read())
        self.display = match and match.group(1)

    def scene_graph(self):
        return self.run('weston-debug', 'scene-graph', check=False).stdout.decode(
            errors='replace')

    # A view's heading: its role, its client's PID and the shell's label for its surface.
    _VIEW = re.compile(r'^\tView \d+ \(role (?P<role>[^,]*), PID (?P<pid>-?\d+), surface ID '
                       r'(?P<surface>\d+), (?P<label>.*), 0x[0-9a-f]+\):$', re.M)
    _POSITION = re.compile(r'position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\)')

    def views(self):
        """Every view in the scene, from the top of the stack down: (surface id, role, pid,
        label, rectangle)."""
        text = self.scene_graph()
        found = []
        matches = list(self._VIEW.finditer(text))
        for index, match in enumerate(matches):
            end = matches[index + 1].start() if index + 1 < len(matches) else len(text)
            position = self._POSITION.search(text, match.end(), end)
            if not position:
                continue   # not placed (yet)
            x0, y0, x1, y1 = map(int, position.groups())
            found.append((int(match['surface']), match['role'], int(match['pid']),
                          match['label'], (x0, y0, x1 - x0, y1 - y0)))
        return found

    def windows(self, pid=None):
        """The top-level windows (of one process) from the bottom of the stack up."""
        found = []
        for surface, role, view_pid, label, frame in reversed(self.views()):
            # The shell's label: "top-level window 'title' of app", or "child window ..." for
            # a window with a parent.
            match = re.match(r"(top-level|child) window '(.*)'", label)
            if match is None or pid not in (None, view_pid):
                continue
            # The scene holds whole surfaces: weston 10 leaves decorating to the client.
            found.append(DesktopWindow(surface, match.group(2), client_area(frame), frame,
                                       kind=match.group(1)))
        return found

    def grab(self, left=0, top=0, width=None, height=None):
        left, top, width, height = self.clip(left, top, width, height)
        if self.screen:
            return self.screen.grab(left, top, width, height)
        # The screenshooter writes a PNG into its working folder, named after the time.
        folder = self.account.folder(os.path.join(self.folder, f'shot-{time.monotonic_ns()}'))
        try:
            self.run('weston-screenshooter', cwd=folder, timeout=STARTUP_TIMEOUT)
            name, = os.listdir(folder)
            whole = read_png(os.path.join(folder, name))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return crop(whole, left, top, width, height)

    def _input(self):
        if not self.screen:
            raise AssertionError('headless weston takes no input: start it nested')
        return self.screen

    def click(self, x, y, button=1):
        self._input().click(x, y, button)
        self.pointer = (x, y)

    def wait_click_gap(self):
        self._input().wait_click_gap()

    def key(self, *keys):
        self._input().key(*keys)

    def type(self, text):
        self._input().type(text)


def crop(picture, left, top, width, height):
    """The part of a picture at left, top (screen coordinates) of width x height."""
    rgb = bytearray()
    for y in range(top, top + height):
        start = ((y - picture.top) * picture.width + (left - picture.left)) * 3
        rgb += picture.rgb[start:start + width * 3]
    return type(picture)(left, top, width, height, bytes(rgb))


# --- The game -----------------------------------------------------------------------------------

class DesktopGame(Game):
    """The built game as a player of the desktop runs it: on the wayland platform, or on xcb
    through the compositor's Xwayland."""

    def __init__(self, desktop, server, folder, pictures=None, env=None, platform='wayland',
                 log_path=os.devnull):
        player = os.path.join(folder, 'player')
        os.makedirs(player)
        super().__init__(desktop, server, player, pictures, None, log_path)
        # The browser stand-in writes where the account may.
        self.browser_log = os.path.join(self.folder, 'browser.log')
        desktop.account.give(player)
        os.chmod(player, 0o711)
        self.environment = desktop.environment(
            QT_QPA_PLATFORM=platform,
            PATH=os.path.join(player, 'stubs') + os.pathsep + desktop.environment()['PATH'],
            HAKODROP_E2E_BROWSER_LOG=self.browser_log)
        if platform == 'xcb':
            if not desktop.display:
                raise AssertionError('the compositor runs no Xwayland')
            self.environment['DISPLAY'] = desktop.display
            del self.environment['WAYLAND_DISPLAY']
            desktop.x_clients = True
        self.environment.update(env or {})
        self.desktop = desktop

    def launch(self, command):
        return self.desktop.processes.start(command, self.environment, log_path=self.log_path,
                                            cwd=os.path.dirname(self.folder))

    def windows(self):
        return self.desktop.windows(self.process.pid)
