#!/usr/bin/python3
"""The ranking page under a flood of deep pages, run by hand (loopback only).

Usage: page-flood.py SERVER DATABASE [SECONDS] [CLIENTS]

DATABASE is an SQLite ranking, filled beforehand with bench/seed.py (1,000,000 entries makes
page 20,000 the last). Starts SERVER on a free loopback port, times pages 1 and 20,000 on their
own, then has CLIENTS connections (default 64) ask for page 20,000 over and over for SECONDS
(default 10) while one more connection times page 1, and prints what each got."""
import http.client
import statistics
import sys
import threading
import time

import ranking_server

server, database = sys.argv[1], sys.argv[2]
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
clients = int(sys.argv[4]) if len(sys.argv) > 4 else 64
DEEP = "/hakodrop_ranking/list_ranking.php?page=20000"
FIRST = "/hakodrop_ranking/list_ranking.php"

proc, port = ranking_server.start(server, database)


def fetch(conn, target):
    start = time.monotonic()
    conn.request("GET", target)
    response = conn.getresponse()
    response.read()
    return response.status, time.monotonic() - start


def alone(target, times=5):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    fetch(conn, target)  # warm
    return statistics.median(fetch(conn, target)[1] for _ in range(times))


def describe(values):
    values = sorted(values)
    return "median %.1f ms, p90 %.1f ms, max %.1f ms (%d)" % (
        1000 * statistics.median(values), 1000 * values[int(len(values) * 0.9)],
        1000 * values[-1], len(values))


try:
    print("page 1 alone: %.1f ms" % (1000 * alone(FIRST)))
    print("page 20000 alone: %.1f ms" % (1000 * alone(DEEP)))
    stop = time.monotonic() + seconds
    statuses = {}
    lock = threading.Lock()

    def flood():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while time.monotonic() < stop:
            try:
                status, _ = fetch(conn, DEEP)
            except (OSError, http.client.HTTPException):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status = "error"
            with lock:
                statuses[status] = statuses.get(status, 0) + 1

    threads = [threading.Thread(target=flood) for _ in range(clients)]
    for t in threads:
        t.start()
    time.sleep(1)  # the flood under way
    first = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    while time.monotonic() < stop:
        status, took = fetch(conn, FIRST)
        assert status == 200, status
        first.append(took)
        time.sleep(0.05)
    for t in threads:
        t.join()
    print("page 1 during the flood: " + describe(first))
    print("page 20000 answers during the flood: %s" % dict(sorted(statuses.items(), key=str)))
finally:
    proc.terminate()
    proc.wait()
