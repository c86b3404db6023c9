#!/usr/bin/python3
"""The JSON API and the answers to conditional requests on a large ranking, run by hand (loopback
only).

Usage: bench/api/api-views.py SERVER DATABASE [TIMES]

DATABASE is a ranking filled beforehand with bench/seed.py. Starts SERVER on a free loopback port
and prints, for each API call and for the page, the median time of TIMES answers (default 21)
after one warm-up, then the same request sent with the ETag it got back (answered 304), measured
at the client over loopback on a kept-alive connection; then both again asking for gzip
(Accept-Encoding: gzip), which the server compresses (and tags) apart."""
import http.client
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import ranking_server  # noqa: E402

server, database = sys.argv[1], sys.argv[2]
times = int(sys.argv[3]) if len(sys.argv) > 3 else 21
API = "/hakodrop_ranking/api/v1/"
PAGE = "/hakodrop_ranking/list_ranking.php"
CALLS = [
    ("api ranking, top 100 (copy of the top)", API + "ranking?limit=100"),
    ("api ranking, offset 500000, 100", API + "ranking?offset=500000&limit=100"),
    ("api ranking, this week, 100", API + "ranking?period=week&limit=100"),
    ("api player (seed123456)", API + "player?name=seed123456"),
    ("api player by key (seed123456)", API + "player?key=" + b"seed123456".hex()),
    ("api search, 1,111 matches (seed1234)", API + "search?name=seed1234"),
    ("api around 1200 points, 5 + 5", API + "around?points=1200"),
    ("api around 1200 points this week, 50 + 50", API + "around?period=week&points=1200&before=50&after=50"),
    ("api ranking after a cursor (1200 points on)", API + "ranking?after=1200.0.0&limit=100"),
    ("api ranking this week after a cursor (1200 on)",
     API + "ranking?period=week&after=1200.0.0&limit=100"),
    ("api around entry 500000, 5 + 5", API + "around?id=500000"),
    ("api around entry 999990 this week, 50 + 50",
     API + "around?period=week&id=999990&before=50&after=50"),
    ("api around entry 999990 today, 50 + 50",
     API + "around?period=today&id=999990&before=50&after=50"),
    ("api around 1200 points today, 50 + 50",
     API + "around?period=today&points=1200&before=50&after=50"),
    ("api player, 20 of the oldest (skip 0)", API + "player?name=seed123456&skip=0&limit=20"),
    ("api best, the top 100 by player", API + "best?limit=100"),
    ("api best after a cursor (1200 points on)", API + "best?after=1200.0.0&limit=100"),
    ("page by player, first page", PAGE + "?view=best"),
    ("api openapi.json", API + "openapi.json"),
    ("api histogram, all time, with a standing", API + "histogram?points=1200"),
    ("api histogram, this month", API + "histogram?period=month"),
    ("page, all time, page 1", PAGE),
    ("page, this week, page 1", PAGE + "?period=week"),
    ("page of a player (seed123456)", PAGE + "?player=seed123456"),
]

proc, port = ranking_server.start(server, database)


def fetch(conn, target, tag=None, gzip=False):
    headers = {"If-None-Match": tag} if tag else {}
    if gzip:
        headers["Accept-Encoding"] = "gzip"
    start = time.monotonic()
    conn.request("GET", target, headers=headers)
    response = conn.getresponse()
    response.read()
    took = time.monotonic() - start
    expected = 304 if tag else 200
    if response.status != expected:
        raise SystemExit("%s: %d %s" % (target, response.status, response.reason))
    return took, response.getheader("ETag")


try:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    print("%-52s %10s %10s %10s %10s" % ("call", "200", "304", "200 gzip", "304 gzip"))
    for name, target in CALLS:
        row = []
        for gzip in (False, True):
            _, tag = fetch(conn, target, gzip=gzip)  # warm
            row.append(statistics.median(fetch(conn, target, gzip=gzip)[0] for _ in range(times)))
            row.append(statistics.median(fetch(conn, target, tag, gzip)[0] for _ in range(times)))
        print("%-52s %7.2f ms %7.3f ms %7.2f ms %7.3f ms" % (name, *(1000 * t for t in row)))
    # Cold: a different value each time, so no seek remembered from before helps.
    for name, pattern, values in [
            ("api around N points, cold", API + "around?points=%d", range(100, 2300, 100)),
            ("api ranking after a cursor, cold", API + "ranking?after=%d.0.0&limit=100",
             range(100, 2300, 100)),
            ("api ranking at an offset, cold", API + "ranking?offset=%d&limit=100",
             range(21000, 990000, 44000)),
            ("api around N points this week, 50 + 50, cold",
             API + "around?period=week&points=%d&before=50&after=50", range(100, 2300, 100)),
            ("api this week after a cursor, cold",
             API + "ranking?period=week&after=%d.0.0&limit=100", range(100, 2300, 100)),
            ("api around entry N this week, 50 + 50, cold",
             API + "around?period=week&id=%d&before=50&after=50", range(999700, 999990, 13)),
            ("api around entry N, cold", API + "around?id=%d", range(21000, 990000, 44000))]:
        took = [fetch(conn, pattern % v)[0] for v in values]
        print("%-52s %7.2f ms (median of %d, %.2f to %.2f)" % (
            name, 1000 * statistics.median(took), len(took), 1000 * min(took), 1000 * max(took)))
finally:
    proc.terminate()
    proc.wait()
