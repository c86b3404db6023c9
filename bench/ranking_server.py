"""Starts the ranking server for a benchmark script: on a free loopback port, its rate limit off."""
import re
import subprocess


def start(server, database):
    """The running server process and its port, once the database is open and it serves."""
    proc = subprocess.Popen([server, "--listen", "127.0.0.1:0", "--database", database,
                             "--rate-limit", "0"], stdout=subprocess.PIPE, text=True)
    serving = proc.stdout.readline()  # "... serving http://127.0.0.1:PORT/ ..."
    match = re.search(r"http://127\.0\.0\.1:(\d+)/", serving)
    if not match:
        proc.kill()
        raise SystemExit("the ranking server did not start: %r" % serving)
    return proc, int(match.group(1))
