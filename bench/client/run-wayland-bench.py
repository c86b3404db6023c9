#!/usr/bin/env python3
"""The game's client benchmarks on a Wayland desktop, run by hand on an otherwise quiet machine:
headless sway (the end-to-end tests' desktop, tests/e2e/wayland.py), with the game and
bench/client/minimal.cpp both on Qt's wayland platform, measured side by side in one run.

  start-up    launch to the first window in sway's tree (median of ROUNDS, the two alternating)
  memory      peak RSS (VmHWM): the minimal program 5 s after its window is up, as it comes and
              with Qt's title bars off as the game has them (no EGL either); the game 5 s after
              its main window is up; and whether each mapped EGL (Mesa) at all

Usage: bench/client/run-wayland-bench.py [BUILD_DIR]     (default build; needs g++)
"""

import importlib.util
import os
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build'))
os.environ['HAKODROP_BIN_DIR'] = os.path.join(BUILD, 'bin')
sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))

import harness as h  # noqa: E402
import wayland as w  # noqa: E402

# The X11 benchmark's reference build and peak-memory reading, shared rather than repeated.
_spec = importlib.util.spec_from_file_location(
    'client_bench', os.path.join(ROOT, 'bench', 'client', 'run-client-bench.py'))
client_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(client_bench)

ROUNDS = int(os.environ.get('ROUNDS', '10'))


def maps_egl(pid):
    with open(f'/proc/{pid}/maps') as maps:
        return 'libEGL_mesa' in maps.read()


def time_to_first_window(desktop, launch):
    start = time.perf_counter()
    process = launch()
    try:
        h.wait_for(lambda: desktop.windows(process.pid), 'a first window', 60, 0.001)
        return time.perf_counter() - start
    finally:
        desktop.processes.end(process)
        h.wait_for(lambda: not desktop.windows(process.pid), 'the windows to go')


def main():
    with tempfile.TemporaryDirectory(prefix='hakodrop-wayland-bench-') as work:
        minimal_binary = client_bench.build_minimal(work)
        os.chmod(work, 0o755)
        os.makedirs(os.path.join(work, 'sway'))
        desktop = w.Sway(os.path.join(work, 'sway'), work)
        server = h.RankingServer(work)
        try:
            game = w.DesktopGame(desktop, server, os.path.join(work, 'plain'))
            reference = w.DesktopGame(desktop, server, os.path.join(work, 'reference'))

            def launch_game():
                return game.start().process

            def launch_minimal():
                return reference.launch([minimal_binary])

            print(f'sway {desktop.wayland_display}, {os.cpu_count()} processors, load average'
                  f' {os.getloadavg()[0]:.1f}', flush=True)
            for launch in (launch_minimal, launch_game):   # warm the file cache
                time_to_first_window(desktop, launch)
            times = {'minimal': [], 'game': []}
            for _ in range(ROUNDS):
                times['minimal'].append(time_to_first_window(desktop, launch_minimal))
                times['game'].append(time_to_first_window(desktop, launch_game))
            m, g = (statistics.median(times[k]) * 1000 for k in ('minimal', 'game'))
            print(f'start-up to first window: game {g:.0f} ms, minimal {m:.0f} ms (medians of'
                  f' {ROUNDS}); ratio {g / m:.2f} (goal <= 1.15)', flush=True)

            def minimal_peak(**env):
                process = reference.desktop.processes.start(
                    [minimal_binary], {**reference.environment, **env},
                    cwd=os.path.dirname(reference.folder))
                h.wait_for(lambda: desktop.windows(process.pid), 'the minimal window')
                time.sleep(5)
                peak = client_bench.peak_rss_kib(process.pid), maps_egl(process.pid)
                desktop.processes.end(process)
                return peak

            minimal = minimal_peak()
            bare = minimal_peak(QT_WAYLAND_DISABLE_WINDOWDECORATION='1')

            game.start()
            game.wait_window('Hakodrop', 600, 650, h.STARTUP_TIMEOUT)
            time.sleep(5)
            game_peak, game_egl = client_bench.peak_rss_kib(game.process.pid), maps_egl(
                game.process.pid)
            game.close()
            print(f'peak memory: game {game_peak / 1024:.1f} MiB (EGL mapped: {game_egl});'
                  f' minimal {minimal[0] / 1024:.1f} MiB (EGL mapped: {minimal[1]}), ratio'
                  f' {game_peak / minimal[0]:.2f} (goal <= 1.5); minimal without title bars'
                  f' {bare[0] / 1024:.1f} MiB (EGL mapped: {bare[1]}), ratio'
                  f' {game_peak / bare[0]:.2f}', flush=True)
        finally:
            server.close()
            desktop.close()


if __name__ == '__main__':
    main()
