#!/usr/bin/python3
"""The ranking server's resident memory at rest and under load, run by hand (loopback only).

Usage: bench/memory.py SERVER DATABASE [SECONDS] [CONNECTIONS]

DATABASE is an SQLite file the server has created and bench/seed.py has filled; the registration
load adds to it, so give it a copy. One server is started on it and measured in turn:

  start-up   the peak (VmHWM) from the start until its start-up work is over (the first build of
             the name index: the server's processor time then stands still for a second)
  at rest    the resident set then
  rows       wrk with bench/rows.lua; the peak during the load
  register   wrk with bench/register.lua; the peak during the load
  after      the resident set once the server is at rest again

Each peak is the kernel's high-water mark, reset (/proc/PID/clear_refs) before each load, so it
also catches what a sampler would miss. Needs wrk.
"""
import os
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ranking_server  # noqa: E402

BENCH = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def status(pid):
    """VmRSS, VmHWM, RssAnon and RssFile in MiB."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        # The command name may hold spaces: the fields counted from the closing parenthesis.
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_at_rest(pid, timeout=1800):
    """Until the server's processor time grows by less than 20 ms in a second (its pollers read
    the change counter four times a second, which costs far less)."""
    deadline = time.monotonic() + timeout
    before = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - before < 0.02:
            return
        before = now
    raise SystemExit("memory.py: the server did not come to rest in %d s" % timeout)


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def entries(database):
    db = sqlite3.connect(database)
    try:
        return db.execute("SELECT count(*) FROM ranking_entry").fetchone()[0]
    finally:
        db.close()


def load(port, script, seconds, connections):
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "-s",
                          os.path.join(BENCH, script), "http://127.0.0.1:%d/" % port],
                         check=True, capture_output=True, text=True).stdout
    rate = next((line.split()[1] for line in out.splitlines() if "Requests/sec" in line), "?")
    return rate


def show(name, fields, extra=""):
    print("%-10s VmRSS %7.1f MiB  VmHWM %7.1f MiB  (anonymous %7.1f, files %5.1f)%s"
          % (name, fields["VmRSS"], fields["VmHWM"], fields["RssAnon"], fields["RssFile"], extra),
          flush=True)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    server, database = sys.argv[1], sys.argv[2]
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    connections = int(sys.argv[4]) if len(sys.argv) > 4 else 64
    print("%s, %d entries, wrk -t2 -c%d -d%ds on %d processors"
          % (database, entries(database), connections, seconds, os.cpu_count()), flush=True)
    started = time.monotonic()
    proc, port = ranking_server.start(server, database)
    try:
        wait_at_rest(proc.pid)
        show("start-up", status(proc.pid), "  at rest after %.1f s" % (time.monotonic() - started))
        for name, script in (("rows", "rows.lua"), ("register", "register.lua")):
            reset_peak(proc.pid)
            rate = load(port, script, seconds, connections)
            show(name, status(proc.pid), "  %s req/s" % rate)
            wait_at_rest(proc.pid)
        show("after", status(proc.pid), "  %d entries" % entries(database))
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
