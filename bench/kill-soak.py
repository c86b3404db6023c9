#!/usr/bin/python3
"""The longer run of the server test that kills the server in the middle of a registration load,
run by hand (loopback only).

Usage: kill-soak.py SERVER DATABASE [ROUNDS] [CLIENTS] [SECONDS]

DATABASE is an SQLite file (created when missing) or a postgresql:// address of an empty
database. Each round starts SERVER, has CLIENTS connections (default 16) register for SECONDS
(default 2) with names of their own, kills the server with SIGKILL in the middle of it, and
starts the next round (default 20 rounds). At the end every name that got "OK." must be stored
exactly once, and no name twice; the ones stored without an answer (in flight at the kill) are
counted too."""
import collections
import http.client
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

server, database = sys.argv[1], sys.argv[2]
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
clients = int(sys.argv[4]) if len(sys.argv) > 4 else 16
seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 2.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start():
    port = free_port()
    proc = subprocess.Popen([server, "--listen", "127.0.0.1:%d" % port, "--database", database,
                             "--rate-limit", "0"], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()  # the "serving" line
    return proc, port


confirmed = set()
lock = threading.Lock()
started = time.monotonic()
for round_ in range(rounds):
    proc, port = start()
    stop = threading.Event()

    def register(client):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        i = 0
        while not stop.is_set():
            name = "k%d-%d-%d" % (round_, client, i)
            i += 1
            query = urllib.parse.urlencode({"point": 10 * (i % 235), "name": name, "age": "",
                                            "sex": 0, "comment": "", "percent": 50})
            try:
                conn.request("GET", "/hakodrop_ranking/post_ranking.php?" + query)
                response = conn.getresponse()
                if response.read() == b"OK.":
                    with lock:
                        confirmed.add(name)
            except (OSError, http.client.HTTPException):
                return  # the server is gone

    threads = [threading.Thread(target=register, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    stop.set()
    for t in threads:
        t.join()

# Everything stored, read through the server's own operator command.
listing = subprocess.run([server, "list", "--limit", "1000000", "--database", database],
                         capture_output=True, text=True, check=True).stdout
stored = collections.Counter(line.split("name: ", 1)[1].split("  age:", 1)[0]
                             for line in listing.splitlines() if "name: " in line)
missing = [n for n in confirmed if stored[n] != 1]
twice = [n for n, c in stored.items() if c > 1]
print("%d rounds in %.0f s: %d registrations got OK., %d stored, %d stored without an answer, "
      "%d confirmed but missing or not once, %d stored twice"
      % (rounds, time.monotonic() - started, len(confirmed), sum(stored.values()),
         sum(stored.values()) - len(confirmed), len(missing), len(twice)))
sys.exit(1 if missing or twice else 0)
