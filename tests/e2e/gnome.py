"""GNOME Shell 43, headless, with the game in it: the reference desktop for the Wayland tests.

The shell runs as `gnome-shell --headless --wayland --virtual-monitor WxH` with what it needs
to start where CI runs (root, no display, no system bus):

- its own session bus at a known socket, so that the harness can call the shell, and a private,
  empty system bus: at start the shell builds its login-manager and power-indicator proxies on
  the system bus synchronously and quits when there is none; on an empty bus the calls only
  fail, which it takes in its stride. Hiding /run/systemd/seats (the shell's test for logind)
  gets past the first proxy but not the second, so the private bus is what is needed, and with
  it the seats folder can stay;
- the account of session.Account (65534 when root), with settings through GLib's keyfile
  backend in its home: no dconf service, and nothing of the caller's own settings;
- unsafe mode, without which GNOME 43 refuses Eval and the Screenshot calls to anyone but its
  own tools: a one-line user extension turns it on (GNOME 43 has no option for it);
- when root, a mount and PID namespace: a private /tmp/.X11-unix, because mutter refuses to
  start Xwayland in a shared one that is not world-writable or belongs to another user, and the
  kernel ends every process of the session with the namespace. /proc is the namespace's own:
  the shell starts its X11 side only once it has found that no systemd unit runs it, which it
  reads from /proc under its own process id. The game runs outside and reaches Xwayland through
  its abstract socket. As an ordinary user the session's process groups end it.

Everything a test looks at comes from the shell: windows, their geometry, stacking and focus
through Eval of mutter's own objects, pixels through org.gnome.Shell.Screenshot, and input
through a Clutter virtual pointer and keyboard, which mutter handles as a real mouse's and
keyboard's. The session shows nothing but the game, so every window in it is the game's.
"""

import ctypes
import glob
import json
import os
import re
import shlex
import signal
import time
from ast import literal_eval

from harness import DESKTOP_ENTRY, STARTUP_TIMEOUT, Game, Window, wait_for
from session import Account, Processes, read_png
from wayland import client_area

# GNOME Shell's start takes a few seconds alone and well over a minute beside busy builds.
SHELL_TIMEOUT = 150.0
# GNOME Shell 43 on a headless virtual monitor now and then dies of a segmentation fault in its
# first second, before the game is started (seen once in CI, its log ending in Xwayland's "failed
# to read Wayland events: Broken pipe"): a start that ends so is made again, this many times in all
# at most.
SHELL_STARTS = 3
EXTENSION_UUID = 'hakodrop-e2e@hakodrop.invalid'

_SYSTEM_BUS_CONFIG = """<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

# Both buses first, then the shell: it connects to them as it starts.
_LAUNCHER = """set -e
rm -f {system_socket} {session_socket}
dbus-daemon --config-file={system_config} --nofork --nopidfile &
dbus-daemon --session --nofork --nopidfile --address=unix:path={session_socket} &
while [ ! -S {system_socket} ] || [ ! -S {session_socket} ]; do sleep 0.05; done
gnome-shell --headless --wayland --virtual-monitor {width}x{height}
"""

# Turns unsafe mode on for as long as the extension is enabled.
_EXTENSION = ('function enable() { global.context.unsafe_mode = true; } '
              'function disable() { global.context.unsafe_mode = false; }\n')


def _die_with_parent():
    # A test killed outright (a timeout) runs no cleanup: the session then ends with it.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGKILL, 0, 0, 0) != 0:   # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), 'prctl(PR_SET_PDEATHSIG)')


def _gsettings_keyfile(background):
    colour = '#%02x%02x%02x' % background
    return f"""[org/gnome/desktop/background]
picture-options='none'
color-shading-type='solid'
primary-color='{colour}'

[org/gnome/desktop/interface]
enable-animations=false
enable-hot-corners=false

[org/gnome/desktop/session]
idle-delay=uint32 0

[org/gnome/desktop/screensaver]
lock-enabled=false

[org/gnome/shell]
disable-user-extensions=false
enabled-extensions=['{EXTENSION_UUID}']
welcome-dialog-last-shown-version='999'
"""


class ShellWindow(Window):
    """A window as mutter sees it. x, y, width, height are its content (what the program
    draws, inside mutter's title bar on X11; the game draws its own on Wayland); frame is the
    rectangle mutter places and stacks."""

    def __init__(self, info, content):
        super().__init__(info['id'], info['title'], *content)
        self.info = info
        self.frame = tuple(info['frame'])
        self.focus, self.parent, self.x11 = info['focus'], info['parent'], info['x11']

    def __repr__(self):
        w, h, x, y = self.frame[2], self.frame[3], self.frame[0], self.frame[1]
        return (f'<{self.id} "{self.title}" {w}x{h}+{x}+{y}'
                f'{" focused" if self.focus else ""}{" X11" if self.x11 else ""}'
                f' {self.info["type"]} parent={self.parent}'
                f'{" attached" if self.info["attached"] else ""}>')


# Windows bottom to top, as plain data. Texts go out as ASCII: the answer passes through gdbus's
# printed form, which the harness reads back.
_WINDOWS_JS = """(() => {
  const {Meta, Shell} = imports.gi;
  const tracker = Shell.WindowTracker.get_default();
  const windows = global.display.sort_windows_by_stacking(
      global.get_window_actors().map(actor => actor.meta_window));
  const rect = r => [r.x, r.y, r.width, r.height];
  return JSON.stringify(windows.filter(w => !w.minimized && w.get_compositor_private()?.visible)
    .map(w => {
      const frame = w.get_frame_rect();
      const x11 = w.get_client_type() === Meta.WindowClientType.X11;
      const parent = w.get_transient_for();
      return {id: w.get_id(), title: w.get_title() ?? '', frame: rect(frame),
              client: rect(x11 ? w.frame_rect_to_client_rect(frame) : frame),
              focus: w.has_focus(), parent: parent ? parent.get_id() : null, x11,
              attached: w.is_attached_dialog(),
              type: Object.keys(Meta.WindowType).find(k => Meta.WindowType[k] ===
                                                           w.get_window_type()),
              layer: w.get_layer(), maximized: w.get_maximized(),
              fullscreen: w.is_fullscreen(), app: tracker.get_window_app(w)?.get_id() ?? null,
              opacity: w.get_compositor_private().opacity};
    })).replace(/[\\u007f-\\uffff]/g,
                c => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
})()"""


class ShellEnded(AssertionError):
    """The shell died of a signal before it was ready."""


class GnomeShell:
    """A headless GNOME Shell session on a virtual monitor, with the harness's view of it: the
    interface of harness.VirtualScreen (grab, click, key, windows) plus what only the shell
    knows. x11 picks the display the game is given: Xwayland's instead of the shell's own."""

    def __init__(self, folder, artefacts, width=1280, height=1024,
                 background=(200, 120, 40)):
        self.width, self.height, self.background = width, height, background
        self.artefacts = artefacts
        self.account = Account(folder)
        self.processes = Processes(self.account)
        self.folder = folder
        self.shots = self.account.folder(os.path.join(folder, 'shots'))
        self._last_click = 0.0
        self._shot_count = 0
        self._prepare_home()
        self._x_locks = set(glob.glob('/tmp/.X*-lock'))
        # The buses' sockets go where the account may write.
        self.session_socket = os.path.join(self.account.runtime, 'session-bus')
        for start in range(1, SHELL_STARTS + 1):
            self.process = self._start()
            try:
                self._wait_until_ready()
                break
            except ShellEnded:
                self.close()
                if start == SHELL_STARTS:
                    raise
            except BaseException:
                self.close()
                raise
        self.wayland_display = self.eval('imports.gi.GLib.getenv("WAYLAND_DISPLAY")')
        # Xwayland runs from the start, and its display names the shell's X11 side.
        self.display = self.eval('imports.gi.GLib.getenv("DISPLAY")')
        self.xauthority = self.eval('imports.gi.GLib.getenv("XAUTHORITY")')
        self.panel_height = self.eval('Main.panel.height')

    # --- Start and end ------------------------------------------------------------------------

    def _prepare_home(self):
        home = self.account.home
        settings = os.path.join(home, '.config', 'glib-2.0', 'settings')
        os.makedirs(settings)
        with open(os.path.join(settings, 'keyfile'), 'w') as keyfile:
            keyfile.write(_gsettings_keyfile(self.background))
        extension = os.path.join(home, '.local', 'share', 'gnome-shell', 'extensions',
                                 EXTENSION_UUID)
        os.makedirs(extension)
        with open(os.path.join(extension, 'metadata.json'), 'w') as metadata:
            json.dump({'uuid': EXTENSION_UUID, 'name': 'Hakodrop end-to-end tests',
                       'description': 'Unsafe mode, for Eval and screenshots',
                       'shell-version': ['43']}, metadata)
        with open(os.path.join(extension, 'extension.js'), 'w') as code:
            code.write(_EXTENSION)
        # The game's desktop entry, as its package installs it: the shell ties the game's
        # windows to it (its dash and window switcher show the entry's name and icon). GLib
        # passes over an entry whose command is not on the PATH, as the package's is not here.
        applications = os.path.join(home, '.local', 'share', 'applications')
        os.makedirs(applications)
        with open(DESKTOP_ENTRY, encoding='utf-8') as entry, \
                open(os.path.join(applications, os.path.basename(DESKTOP_ENTRY)), 'w',
                     encoding='utf-8') as copy:
            copy.write(re.sub(r'(?m)^Exec=.*$', 'Exec=true', entry.read()))
        self.account.give(os.path.join(home, '.config'))
        self.account.give(os.path.join(home, '.local'))

    def session_environment(self, **extra):
        home = self.account.home
        return self.account.environment(
            XDG_CURRENT_DESKTOP='GNOME', GSETTINGS_BACKEND='keyfile',
            XDG_CONFIG_HOME=os.path.join(home, '.config'),
            XDG_DATA_HOME=os.path.join(home, '.local', 'share'),
            XDG_CACHE_HOME=os.path.join(home, '.cache'),
            DBUS_SESSION_BUS_ADDRESS=f'unix:path={self.session_socket}', **extra)

    def _start(self):
        system_socket = os.path.join(self.account.runtime, 'system-bus')
        system_config = os.path.join(self.folder, 'system-bus.conf')
        with open(system_config, 'w') as config:
            config.write(_SYSTEM_BUS_CONFIG.format(socket=system_socket))
        launcher = os.path.join(self.folder, 'gnome-session.sh')
        with open(launcher, 'w') as script:
            script.write(_LAUNCHER.format(
                system_config=shlex.quote(system_config),
                system_socket=shlex.quote(system_socket),
                session_socket=shlex.quote(self.session_socket),
                width=self.width, height=self.height))
        for path in (system_config, launcher):
            os.chmod(path, 0o644)
        env = self.session_environment(
            DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={system_socket}')
        command = self.account.command(['sh', launcher])
        log = self.artefacts.path('gnome-shell.log')
        if not self.account.dropped:
            return self.processes.start(command, env, log, as_account=False,
                                        preexec_fn=_die_with_parent)
        # The namespace's first process stays root: a change of user would clear the signal
        # that unshare's end sends it, and its own end takes the whole namespace with it. A
        # fresh machine may have no /tmp/.X11-unix to mount on: it is made as the system makes
        # it.
        namespace = ['unshare', '--mount', '--pid', '--mount-proc', '--fork', '--kill-child',
                     '--propagation', 'private', '--', 'sh', '-c',
                     'mkdir -m 1777 /tmp/.X11-unix 2>/dev/null;'
                     ' mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && "$@" & wait $!',
                     'sh']
        return self.processes.start(namespace + command, env, log, as_account=False,
                                    preexec_fn=_die_with_parent)

    def _wait_until_ready(self):
        def ready():
            if self.process.poll() is not None:
                status = self.process.returncode
                # A signal (the shell's own status as sh passes it on, or the launcher's).
                ended = ShellEnded if status < 0 or status > 128 else AssertionError
                raise ended(f'GNOME Shell ended with status {status};'
                            f' see {self.artefacts.path("gnome-shell.log")}')
            # Eval answers once the extension has turned unsafe mode on.
            return self.try_eval('!Main.layoutManager._startingUp') == (True, 'true')
        wait_for(ready, 'GNOME Shell to start', timeout=SHELL_TIMEOUT, interval=0.5)
        # The shell starts in the overview, and says that it is in unsafe mode: neither is part
        # of a player's desktop.
        self.eval('Main.overview.hide(); Main.messageTray.getSources().forEach(s => s.destroy());'
                  ' true')
        wait_for(lambda: self.eval('!Main.overview.visible && !Main.overview.animationInProgress'
                                   ' && Main.messageTray.getSources().length === 0'),
                 'the overview to close', timeout=STARTUP_TIMEOUT, interval=0.2)
        # The pointer starts in the top bar; a player's rests on the desktop.
        self.move(8, self.height - 8)

    def close(self):
        if self.account.dropped and self.process.poll() is None:
            # unshare ignores SIGTERM while it waits; its death ends the namespace.
            self.process.kill()
        self.processes.close()
        # Xwayland dies with the shell's namespace and leaves its display's lock behind, naming
        # a process of that namespace: the display would stay taken for every later X server
        # (wlroots tries only 33 of them).
        if self.account.dropped:
            for lock in set(glob.glob('/tmp/.X*-lock')) - self._x_locks:
                os.remove(lock)

    # --- Calls into the shell -----------------------------------------------------------------

    def call_raw(self, destination, path, method, *arguments, timeout=30):
        """One D-Bus call on the session bus, as the account; gdbus's printed answer, or None
        while the name is not there."""
        result = self.processes.run(
            ['gdbus', 'call', '--session', '--dest', destination, '--object-path', path,
             '--method', method, *arguments], self.session_environment(), timeout=timeout,
            check=False)
        if result.returncode != 0:
            return None
        return result.stdout.decode().strip()

    def try_eval(self, code):
        """(succeeded, text) of JavaScript code run inside the shell, or None while the shell is
        not on the bus."""
        # gdbus reads an argument that parses as a GVariant as one: the code goes as a quoted
        # string, never as whatever it happens to look like.
        literal = "'" + code.replace('\\', '\\\\').replace("'", "\\'").replace('\n', '\\n') + "'"
        answer = self.call_raw('org.gnome.Shell', '/org/gnome/Shell', 'org.gnome.Shell.Eval',
                               literal)
        match = re.fullmatch(r"\((true|false), (.*)\)", answer or '', re.S)
        if not match:
            return None
        return match.group(1) == 'true', literal_eval(match.group(2))

    def eval(self, code):
        """The value of JavaScript code run inside the shell, through JSON."""
        answer = self.try_eval(code)
        if answer is None:
            raise AssertionError(f'Eval gave no answer to {code!r}')
        succeeded, text = answer
        if not succeeded:
            raise AssertionError(f'Eval of {code!r} failed: {text}')
        return json.loads(text) if text else None

    def screenshot(self, method, *arguments):
        self._shot_count += 1
        path = os.path.join(self.shots, f'{self._shot_count}.png')
        answer = self.call_raw('org.gnome.Shell.Screenshot', '/org/gnome/Shell/Screenshot',
                               f'org.gnome.Shell.Screenshot.{method}', *arguments, path)
        if not answer or not answer.startswith('(true,'):
            raise AssertionError(f'the shell took no screenshot: {answer!r}')
        return path

    # --- What the harness asks of a screen ----------------------------------------------------

    def grab(self, left=0, top=0, width=None, height=None):
        """A screenshot of a rectangle of the screen, clipped to the screen."""
        width = self.width - left if width is None else width
        height = self.height - top if height is None else height
        left, top = max(left, 0), max(top, 0)
        width, height = min(width, self.width - left), min(height, self.height - top)
        if (left, top, width, height) == (0, 0, self.width, self.height):
            path = self.screenshot('Screenshot', 'false', 'false')
        else:
            path = self.screenshot('ScreenshotArea', str(left), str(top), str(width),
                                   str(height), 'false')
        try:
            picture = read_png(path, left, top)
        finally:
            os.remove(path)
        if (picture.width, picture.height) != (width, height):
            raise AssertionError(f'asked for {width}x{height}, got '
                                 f'{picture.width}x{picture.height}')
        return picture

    def windows(self, pid=None):
        """The shown windows, bottom to top. pid is not asked: every window on the screen is
        the game's (the shell keeps a window of its own off the screen)."""
        found = []
        for info in json.loads(self.eval(_WINDOWS_JS)):
            x, y, width, height = info['frame']
            if x + width > 0 and y + height > 0 and x < self.width and y < self.height:
                found.append(ShellWindow(info, info['client'] if info['x11']
                                         else client_area(info['frame'])))
        return found

    def _input(self, code):
        # One device of each kind for the whole session, made on first use.
        self.eval('const {Clutter, GLib} = imports.gi;'
                  ' const seat = Clutter.get_default_backend().get_default_seat();'
                  ' globalThis.hakodropPointer ??= seat.create_virtual_device('
                  'Clutter.InputDeviceType.POINTER_DEVICE);'
                  ' globalThis.hakodropKeyboard ??= seat.create_virtual_device('
                  'Clutter.InputDeviceType.KEYBOARD_DEVICE);'
                  ' const now = GLib.get_monotonic_time(); ' + code + '; true')

    def move(self, x, y):
        self._input(f'hakodropPointer.notify_absolute_motion(now, {x}, {y})')
        wait_for(lambda: self.eval('global.get_pointer()')[:2] == [x, y], 'the pointer to move')

    def wait_click_gap(self):
        # Two presses closer than the double-click time make the second one half of a double
        # click; a player's separate clicks are further apart.
        time.sleep(max(0.0, self._last_click + 0.6 - time.monotonic()))

    def click(self, x, y, button=1):
        self.wait_click_gap()
        # The pointer over the place first, as a hand's is: an X client takes a press that
        # comes with the pointer's entry for one outside its window.
        self.move(x, y)
        self._input(f'hakodropPointer.notify_button(now, {button}, Clutter.ButtonState.PRESSED);'
                    f' hakodropPointer.notify_button(now + 20000, {button},'
                    ' Clutter.ButtonState.RELEASED)')
        self._last_click = time.monotonic()

    def key(self, *keys):
        """Keys as xdotool names them: 'Escape', 'Return', 'alt+n'."""
        names = {'alt': 'Alt_L', 'ctrl': 'Control_L', 'shift': 'Shift_L'}
        for combination in keys:
            parts = [names.get(part, part) for part in combination.split('+')]
            steps = [f'hakodropKeyboard.notify_keyval(now + {i * 20000}, Clutter.KEY_{part},'
                     ' Clutter.KeyState.PRESSED)' for i, part in enumerate(parts)]
            steps += [f'hakodropKeyboard.notify_keyval(now + {(len(parts) + i) * 20000},'
                      f' Clutter.KEY_{part}, Clutter.KeyState.RELEASED)'
                      for i, part in enumerate(reversed(parts))]
            self._input('; '.join(steps))
            time.sleep(0.05)

    def type(self, text):
        """Types ASCII letters, digits and spaces: the virtual keyboard presses keys of the
        keyboard map, which has no Japanese characters."""
        names = {' ': 'space'}
        for character in text:
            if not (character.isascii() and (character.isalnum() or character in names)):
                raise ValueError(f'cannot type {character!r}')
            self.key(names.get(character, character))
            time.sleep(0.03)

    def notifications(self):
        """Titles of the notifications the shell holds (banners such as "… is ready")."""
        return self.eval('Main.messageTray.getSources().flatMap('
                         's => s.notifications.map(n => n.title))')


class GnomeGame(Game):
    """The game as harness.Game runs it, but run by the session's account on the shell's
    Wayland display (platform 'wayland') or through its Xwayland ('xcb')."""

    def __init__(self, shell, platform, server, folder, pictures=None, env=None,
                 log_path=os.devnull):
        os.makedirs(folder)
        super().__init__(shell, server, folder, pictures, None, log_path)
        self.shell = shell
        shell.account.give(folder)
        self.environment = shell.session_environment(
            XDG_SESSION_TYPE='wayland', WAYLAND_DISPLAY=shell.wayland_display,
            DISPLAY=shell.display, XAUTHORITY=shell.xauthority,
            PATH=os.pathsep.join((os.path.join(folder, 'stubs'),
                                  shell.session_environment()['PATH'])),
            HAKODROP_E2E_BROWSER_LOG=self.browser_log, **(env or {}))
        # None: the platform the game picks for itself, as a player starts it.
        if platform:
            self.environment['QT_QPA_PLATFORM'] = platform

    def launch(self, command):
        return self.shell.processes.start(command, self.environment, self.log_path,
                                          cwd=os.path.dirname(self.folder))

    def window(self, title, width=None, height=None):
        """The shown window with this title (and content size), or None."""
        for window in self.windows():
            if window.title != title:
                continue
            if width is None or (window.width, window.height) == (width, height):
                return window
        return None
