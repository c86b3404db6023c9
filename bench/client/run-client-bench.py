#!/usr/bin/env python3
"""The game's client benchmarks, run by hand on an otherwise quiet machine, as root (the top-30
measurement reads the loopback traffic). Everything runs under one Xvfb, beside a reference
measured in the same run:

  start-up    first window on screen, the game against bench/client/minimal.cpp (median of 10,
              the two alternating)
  memory      peak RSS (VmHWM) of the game at the end of a game against the minimal program's
  cpu         the game's share of a core during a 30-second game nobody clicks, and on the idle
              intro screen between two of the minute's refreshes
  top-30      a reload of the top-30 window against curl fetching the same 30 rows over one
              kept-alive connection: first request to last response, read off the wire
  press       an X button press on a box to "Good!" on screen

Usage: bench/client/run-client-bench.py [BUILD_DIR]      (default build; needs g++ and curl)
"""

import ctypes
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build'))
os.environ['HAKODROP_BIN_DIR'] = os.path.join(BUILD, 'bin')
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

import harness as h  # noqa: E402  (the e2e tests' harness: screen, server, game)

ROUNDS = int(os.environ.get('ROUNDS', '10'))
# Outside the splash and the main window, which come over the veil at the centre.
PROBE = (8, 8)


def build_minimal(work):
    """The reference program, built with its own g++ line."""
    binary = os.path.join(work, 'minimal')
    flags = subprocess.run(['pkg-config', '--cflags', '--libs', 'Qt6Widgets'], check=True,
                           stdout=subprocess.PIPE, text=True).stdout.split()
    subprocess.run(['g++', '-std=c++17', '-O2', '-fPIC',
                    os.path.join(ROOT, 'bench', 'client', 'minimal.cpp'), '-o', binary, *flags],
                   check=True)
    return binary


def cpu_ticks(pid):
    """User plus system time of a process, in clock ticks."""
    with open(f'/proc/{pid}/stat') as stat:
        fields = stat.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def peak_rss_kib(pid):
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    raise RuntimeError('no VmHWM')


def probe_dark(screen):
    return h.is_dark(screen.grab(*PROBE, 1, 1).pixel(*PROBE))


def time_to_first_window(screen, launch):
    """Seconds from the start of the process to its first window's pixels on screen (the white
    root turns black at a corner), polled every millisecond."""
    start = time.perf_counter()
    process = launch()
    try:
        while not probe_dark(screen):
            if time.perf_counter() - start > 60:
                raise RuntimeError('no window within 60 s')
            time.sleep(0.001)
        return time.perf_counter() - start
    finally:
        h.stop_process(process)
        h.wait_for(lambda: not probe_dark(screen), 'the window to go')


def median_ms(values):
    return statistics.median(values) * 1000


def bench_start_up(screen, game, minimal):
    def start_game():
        return game.start().process

    for launch in (minimal, start_game):   # once each to warm the file cache
        time_to_first_window(screen, launch)
    times = {'minimal': [], 'game': []}
    for _ in range(ROUNDS):
        times['minimal'].append(time_to_first_window(screen, minimal))
        times['game'].append(time_to_first_window(screen, start_game))
    m, g = median_ms(times['minimal']), median_ms(times['game'])
    print(f'start-up to first window: game {g:.0f} ms, minimal {m:.0f} ms (medians of {ROUNDS};'
          f' game {min(times["game"]) * 1000:.0f}-{max(times["game"]) * 1000:.0f},'
          f' minimal {min(times["minimal"]) * 1000:.0f}-{max(times["minimal"]) * 1000:.0f});'
          f' ratio {g / m:.2f} (goal <= 1.15)', flush=True)


def main_window(game, timeout=h.STARTUP_TIMEOUT):
    return game.wait_window('Hakodrop', 600, 650, timeout)


def bench_game_memory_and_cpu(screen, game, minimal_launch, xvfb):
    minimal = minimal_launch()
    h.wait_for(lambda: probe_dark(screen), 'the minimal window')
    time.sleep(2)
    minimal_peak = peak_rss_kib(minimal.pid)
    h.stop_process(minimal)
    h.wait_for(lambda: not probe_dark(screen), 'the window to go')

    game.start()
    main = main_window(game)
    time.sleep(3)   # past the start-up refresh, before the minute's first one
    ticks, xticks, start = cpu_ticks(game.process.pid), cpu_ticks(xvfb), time.monotonic()
    time.sleep(40)
    idle = (cpu_ticks(game.process.pid) - ticks) / os.sysconf('SC_CLK_TCK') \
        / (time.monotonic() - start) * 100
    xidle = (cpu_ticks(xvfb) - xticks) / os.sysconf('SC_CLK_TCK') / (time.monotonic() - start) \
        * 100

    screen.click(main.x + 412, main.y + 561)   # Let's Play
    status = (main.x + 234, main.y + 574, 362, 22)
    h.wait_for(lambda: screen.grab(*status).count(h.is_ink, *status) > 50, 'play')
    ticks, xticks, start = cpu_ticks(game.process.pid), cpu_ticks(xvfb), time.monotonic()
    result = (main.x + 258, main.y + 180, 140, 16)
    h.wait_for(lambda: screen.grab(*result).count(h.is_blue, *result) > 20, 'the result screen',
               timeout=45)
    elapsed = time.monotonic() - start
    play = (cpu_ticks(game.process.pid) - ticks) / os.sysconf('SC_CLK_TCK') / elapsed * 100
    xplay = (cpu_ticks(xvfb) - xticks) / os.sysconf('SC_CLK_TCK') / elapsed * 100
    game_peak = peak_rss_kib(game.process.pid)
    game.close()
    print(f'peak memory: game {game_peak / 1024:.1f} MiB at the end of a game, minimal'
          f' {minimal_peak / 1024:.1f} MiB; ratio {game_peak / minimal_peak:.2f} (goal <= 1.5)')
    print(f'cpu, 30-second game nobody clicks: {play:.2f} % of a core over {elapsed:.1f} s'
          f' (goal < 1.5 %; Xvfb {xplay:.2f} %)')
    print(f'cpu, idle intro screen: {idle:.3f} % of a core over 40 s (goal < 0.2 %;'
          f' Xvfb {xidle:.3f} %)', flush=True)


class Sniffer:
    """Packets with a TCP payload to or from one port on the loopback interface, with the
    kernel's receive timestamps."""

    SO_TIMESTAMPNS = 35

    def __init__(self, port):
        self.port, self.packets, self._stop = port, [], False
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
        self.sock.bind(('lo', 0))
        self.sock.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self._stop:
            try:
                data, ancillary, _, address = self.sock.recvmsg(65536, 64)
            except socket.timeout:
                continue
            if address[2] == socket.PACKET_OUTGOING:
                continue   # loopback shows each packet going out and coming in
            stamp = next(struct.unpack('qq', body[:16]) for level, kind, body in ancillary
                         if kind == self.SO_TIMESTAMPNS)
            if data[9] != 6:
                continue
            tcp = data[(data[0] & 15) * 4:]
            source, destination = struct.unpack('>HH', tcp[:4])
            payload = tcp[(tcp[12] >> 4) * 4:]
            if payload and self.port in (source, destination):
                self.packets.append((stamp[0] + stamp[1] / 1e9, source, destination,
                                     payload[:80]))

    def close(self):
        self._stop = True
        self.thread.join()
        self.sock.close()

    def spans(self):
        """First request to last response of each connection that asked for the 30 rows."""
        found = []
        for client in {p[1] for p in self.packets if p[2] == self.port}:
            requests = [p for p in self.packets if p[1] == client]
            answers = [p for p in self.packets if p[2] == client]
            if b'num=29 ' in b''.join(p[3] for p in requests) and answers \
                    and answers[-1][0] > requests[-1][0]:
                found.append(answers[-1][0] - requests[0][0])
        return found


def bench_top30(screen, game, server):
    sniffer = Sniffer(server.port)
    rows = [f'{server.base}get_top30ranking.php?num={i}' for i in range(30)]
    game.start()
    main = main_window(game)
    screen.click(main.x + 70, main.y + 625)   # r a n k i n g
    ranking = game.wait_window('Hakodrop ranking top30', 290, 613)

    def one(action):
        before = len(sniffer.spans())
        action()
        return h.wait_for(lambda: len(sniffer.spans()) > before and sniffer.spans(),
                          'the 30 rows')[-1]

    h.wait_for(sniffer.spans, "the opening's own load")
    spans = {'game': [], 'curl': []}
    for _ in range(ROUNDS):
        time.sleep(0.5)
        spans['game'].append(one(lambda: screen.click(ranking.x + 32, ranking.y + 598)))
        time.sleep(0.5)
        spans['curl'].append(one(lambda: subprocess.run(['curl', '-s', *rows],
                                                        stdout=subprocess.DEVNULL, check=True)))
    sniffer.close()
    game.close()
    g, c = median_ms(spans['game']), median_ms(spans['curl'])
    print(f'top-30 reload, first request to last response: game {g:.1f} ms, curl {c:.1f} ms'
          f' (medians of {ROUNDS}; game {min(spans["game"]) * 1000:.1f}-'
          f'{max(spans["game"]) * 1000:.1f}); ratio {g / c:.2f} (goal <= 1.5)', flush=True)


class FakeInput:
    """Button presses through the XTest extension on a connection of its own (what xdotool
    does), timed at the moment they are flushed to the server."""

    def __init__(self, display):
        self.x = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.dpy = self.x.XOpenDisplay(display.encode())

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x.XFlush(self.dpy)

    def button(self, pressed):
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1 if pressed else 0, 0)
        self.x.XFlush(self.dpy)
        return time.perf_counter()


def bench_press_to_good(screen, server, folder):
    game = h.Game(screen, server, folder, {'falling.jpg': h.FALLING,
                                           'clicking.jpg': h.CLICKING}).start(h.CREEP)
    main = main_window(game)
    stage = h.Stage(screen, main)
    fake = FakeInput(screen.display)
    screen.click(main.x + 412, main.y + 561)   # Let's Play
    status = (main.x + 234, main.y + 574, 362, 22)
    h.wait_for(lambda: screen.grab(*status).count(h.is_ink, *status) > 50, 'play')
    w, hgt = 120, 24
    caption = (stage.x(299) - w // 2, stage.y(285) - hgt // 2, w, hgt)
    delays = []
    deadline = time.monotonic() + 22
    while time.monotonic() < deadline:
        boxes = stage.boxes(stage.grab(), h.FALLING)
        targets = [(c, t) for c, t in boxes.items() if 0 <= t <= 400]
        if not targets:
            time.sleep(0.1)
            continue
        column, top = targets[0]
        fake.move(stage.x(h.COLUMNS[column] + h.BOX_W // 2), stage.y(top + 50))
        pressed = fake.button(True)
        shown = None
        while time.perf_counter() - pressed < 1:
            if screen.grab(*caption).count(h.is_blue, *caption, 2) > 10:
                shown = time.perf_counter()
                break
        fake.button(False)
        if shown:
            delays.append(shown - pressed)
        time.sleep(0.7)   # the hit's 150 ms on show, and no double click
    game.close()
    delays.sort()
    print(f'press on a box to "Good!" on screen: median {median_ms(delays):.1f} ms,'
          f' 90th percentile {delays[len(delays) * 9 // 10] * 1000:.1f} ms,'
          f' max {delays[-1] * 1000:.1f} ms, over {len(delays)} hits (goal within 16 ms)',
          flush=True)


def main():
    if os.geteuid() != 0:
        sys.exit('run-client-bench.py: run as root (it reads the loopback traffic)')
    with tempfile.TemporaryDirectory(prefix='hakodrop-client-bench-') as work:
        minimal_binary = build_minimal(work)
        # White root: a first window shows as a corner turning black.
        screen = h.VirtualScreen(log_path=os.path.join(work, 'xvfb.log'), options=('-wr',))
        server = h.RankingServer(work)
        try:
            for i in range(30):
                server.register(2000 - 10 * i, f'プレイヤー{i}', 90 - i)
            game = h.Game(screen, server, os.path.join(work, 'plain'))
            minimal = h.Game(screen, server, os.path.join(work, 'reference'))

            def launch_minimal():
                return minimal.launch([minimal_binary])

            print(f'Xvfb {screen.display}, {os.cpu_count()} processors, load average'
                  f' {os.getloadavg()[0]:.1f}', flush=True)
            bench_start_up(screen, game, launch_minimal)
            bench_game_memory_and_cpu(screen, game, launch_minimal, screen.process.pid)
            bench_top30(screen, game, server)
            bench_press_to_good(screen, server, os.path.join(work, 'press'))
        finally:
            server.close()
            screen.close()


if __name__ == '__main__':
    main()
