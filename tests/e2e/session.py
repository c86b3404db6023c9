"""What the end-to-end tests under a desktop session share: an account to run the session as, the
processes it starts, and screenshots read from the files the desktops write.

Compositors such as sway refuse to run as root, and a desktop session as root is not what a
player runs. When the tests run as root (CI does), the session and the game run as the
unprivileged account 65534 with a home and a runtime folder of their own in the test's temporary
folder; no system user is created. Otherwise they run as whoever runs the tests.

Every program is started in a process group of its own, and ending the session ends the groups
and whatever their members left behind: the test process becomes the reaper of orphaned
descendants, so a compositor's helper that starts a session of its own is found and ended too.
"""

import ctypes
import os
import signal
import subprocess

from harness import Picture, wait_for

UNPRIVILEGED_ID = 65534

_PR_SET_CHILD_SUBREAPER = 36


class Account:
    """Who the session runs as, and the folders it owns."""

    def __init__(self, folder):
        self.dropped = os.geteuid() == 0
        self.uid = UNPRIVILEGED_ID if self.dropped else os.getuid()
        self.gid = UNPRIVILEGED_ID if self.dropped else os.getgid()
        # The test's temporary folder is private to its creator: the account passes through it.
        os.chmod(folder, 0o711)
        self.home = self.folder(os.path.join(folder, 'home'))
        self.runtime = self.folder(os.path.join(folder, 'runtime'))

    def folder(self, path, mode=0o700):
        """A new folder that the account owns."""
        os.makedirs(path, mode=mode)
        os.chmod(path, mode)
        self.give(path)
        return path

    def give(self, path):
        """Hands a file, or a folder and everything in it, to the account."""
        if not self.dropped:
            return
        os.chown(path, self.uid, self.gid)
        for top, folders, files in os.walk(path):
            for name in folders + files:
                os.chown(os.path.join(top, name), self.uid, self.gid, follow_symlinks=False)

    def command(self, argv):
        """argv, run as the account."""
        if not self.dropped:
            return list(argv)
        return ['setpriv', f'--reuid={self.uid}', f'--regid={self.gid}', '--clear-groups', '--',
                *argv]

    def environment(self, **extra):
        """A clean environment for the account's programs: nothing of the caller's session."""
        env = {'PATH': '/usr/local/bin:/usr/bin:/bin', 'HOME': self.home,
               'XDG_RUNTIME_DIR': self.runtime, 'LANG': 'C.UTF-8'}
        if self.dropped:
            env.update({'USER': 'nobody', 'LOGNAME': 'nobody'})
        else:
            env.update({key: os.environ[key] for key in ('USER', 'LOGNAME') if key in os.environ})
        env.update(extra)
        return env


def _children_of(pid):
    """The processes whose parent is pid, with their session ids, read from /proc."""
    found = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat', 'rb') as stat:
                fields = stat.read().rsplit(b')', 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[1]) == pid:
            found.append((int(entry), int(fields[3])))
    return found


class Processes:
    """The programs one test started; close() ends them all."""

    def __init__(self, account):
        self.account = account
        self._started = []
        # Orphans of our programs come to us rather than to init, so that none escapes close().
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), 'prctl(PR_SET_CHILD_SUBREAPER)')

    def start(self, argv, env, log_path=os.devnull, as_account=True, **options):
        """Starts argv in a new process group, as the account unless told otherwise. stdin is
        /dev/null and stdout and stderr go to the log unless options say otherwise."""
        command = self.account.command(argv) if as_account else list(argv)
        options.setdefault('stdin', subprocess.DEVNULL)
        with open(log_path, 'ab') as log:
            options.setdefault('stdout', log)
            options.setdefault('stderr', log)
            process = subprocess.Popen(command, env=env, start_new_session=True, **options)
        self._started.append(process)
        return process

    def run(self, argv, env, timeout, as_account=True, check=True, **options):
        """Runs argv to its end, bounded by timeout; gives its CompletedProcess."""
        command = self.account.command(argv) if as_account else list(argv)
        options.setdefault('stdin', subprocess.DEVNULL)
        options.setdefault('stdout', subprocess.PIPE)
        options.setdefault('stderr', subprocess.PIPE)
        process = subprocess.Popen(command, env=env, start_new_session=True, **options)
        self._started.append(process)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.end(process)
            raise AssertionError(f'{argv[0]} did not end within {timeout:.0f} s') from None
        self._started.remove(process)
        result = subprocess.CompletedProcess(command, process.returncode, out, err)
        if check and process.returncode != 0:
            raise AssertionError(f'{" ".join(argv)} failed with status {process.returncode}: '
                                 f'{err!r}')
        return result

    @staticmethod
    def end(process, grace=5.0):
        """Ends a process's group: SIGTERM, then SIGKILL after the grace period."""
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream:
                stream.close()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(process.pid, sig)
            except ProcessLookupError:
                pass  # the whole group has gone
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                continue
            # The leader is gone; the rest of its group goes with the second signal, if any.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            return

    def close(self):
        for process in reversed(self._started):
            self.end(process)
        self._started.clear()
        self._reap_orphans()

    def _reap_orphans(self):
        # Our own children that share our session (a server a test started itself) are not
        # orphans: everything started here ran in sessions of its own.
        ours = os.getsid(0)

        def orphans():
            return [pid for pid, sid in _children_of(os.getpid()) if sid != ours
                    and self._reap(pid)]

        for pid in orphans():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            wait_for(lambda: not orphans(), 'the session\'s last processes to end', timeout=5)
        except AssertionError:
            for pid in orphans():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            wait_for(lambda: not orphans(), 'the session\'s last processes to die', timeout=5)

    @staticmethod
    def _reap(pid):
        """True while pid runs; collects it once it has ended. Only orphans handed to us by the
        kernel are ours to collect: children started here are waited for by their Popen."""
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return False
        return done == 0


# --- Screenshots --------------------------------------------------------------------------------

def read_ppm(data, left=0, top=0):
    """A binary PPM (P6, 8 bits a channel) as a Picture whose top left is at left, top."""
    fields, position = [], 0
    while len(fields) < 4:
        # Header fields are separated by whitespace; a comment runs to the end of its line.
        while data[position:position + 1].isspace():
            position += 1
        if data[position:position + 1] == b'#':
            position = data.index(b'\n', position) + 1
            continue
        end = position
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[position:end])
        position = end
    magic, width, height, maximum = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b'P6' or maximum != 255:
        raise AssertionError(f'not an 8-bit binary PPM: {magic!r}, maximum {maximum}')
    position += 1  # the single whitespace byte before the raster
    rgb = data[position:position + width * height * 3]
    if len(rgb) != width * height * 3:
        raise AssertionError('the PPM ends before its last row')
    return Picture(left, top, width, height, bytes(rgb))


def read_png(path, left=0, top=0):
    """A PNG file as a Picture, through netpbm's pngtopnm (alpha dropped: screenshots are
    opaque)."""
    ppm = subprocess.run(['pngtopnm', path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         check=True, timeout=60).stdout
    return read_ppm(ppm, left, top)
