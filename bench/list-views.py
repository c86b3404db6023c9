#!/usr/bin/python3
"""The list page's periods and name search on a large ranking, run by hand (loopback only).

Usage: list-views.py SERVER DATABASE [TIMES]

DATABASE is a ranking filled beforehand with bench/seed.py (its entries are all registered in the
minutes before the seeding, so every period holds all of them). Starts SERVER on a free loopback
port and prints, for each view, the median time of TIMES answers (default 5) after one warm-up,
measured at the client over loopback on a kept-alive connection. Name searches are timed once
the server's index of names is built: it waits for a search to answer within 20 ms (the database
takes hundreds at a million) and prints how long that took, and at the end the server's memory."""
import http.client
import statistics
import sys
import time

import ranking_server

server, database = sys.argv[1], sys.argv[2]
times = int(sys.argv[3]) if len(sys.argv) > 3 else 5
PAGE = "/hakodrop_ranking/list_ranking.php"
VIEWS = [
    ("all time, page 1 (from the copy of the top)", PAGE),
    ("today, page 1", PAGE + "?period=today"),
    ("this week, page 1", PAGE + "?period=week"),
    ("this month, page 1", PAGE + "?period=month"),
    ("this month, page 100", PAGE + "?period=month&page=100"),
    ("name search, 1 match (seed123456)", PAGE + "?name=seed123456"),
    ("name search, 1,111 matches (seed1234), page 1", PAGE + "?name=seed1234"),
    ("name search, no match", PAGE + "?name=nobody"),
]

proc, port = ranking_server.start(server, database)


def fetch(conn, target):
    start = time.monotonic()
    conn.request("GET", target)
    response = conn.getresponse()
    response.read()
    if response.status != 200:
        raise SystemExit("%s: %d %s" % (target, response.status, response.reason))
    return time.monotonic() - start


def memory(field):
    with open("/proc/%d/status" % proc.pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return line.split(":")[1].strip()
    return "?"


try:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    print("%-48s %8.1f MB" % ("server resident before the index", int(memory("VmRSS").split()[0]) / 1024))
    started = time.monotonic()
    while fetch(conn, PAGE + "?name=nobody") > 0.020 and time.monotonic() - started < 120:
        time.sleep(0.1)
    print("%-48s %8.1f s" % ("index of names ready after", time.monotonic() - started))
    for name, target in VIEWS:
        fetch(conn, target)  # warm
        median = statistics.median(fetch(conn, target) for _ in range(times))
        print("%-48s %8.1f ms" % (name, 1000 * median))
    print("%-48s %8s / %s" % ("server resident / peak", memory("VmRSS"), memory("VmHWM")))
finally:
    proc.terminate()
    proc.wait()
