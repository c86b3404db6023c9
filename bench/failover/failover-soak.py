#!/usr/bin/python3
"""Failover rounds under a registration load, run by hand (loopback only): the longer run of
server_failover_tests.

Usage: failover-soak.py SERVER [--rounds N] [--clients N] [--seconds S] [--asynchronous]

Makes a PostgreSQL 15 primary and a standby of it (pg_basebackup -R) on two loopback ports, in a
temporary folder (as the "postgres" user when run as root), synchronous unless --asynchronous,
and starts SERVER on both (one multi-host address with target_session_attrs=read-write). CLIENTS
connections (default 16) register names of their own without a pause, and one more reads rows.
Each round (default 10) lets them run for SECONDS (default 3), kills the primary's processes
with SIGKILL, waits a second (the time a watchdog takes to notice), promotes the standby and
lets it commit without a standby of its own, then brings the old primary back as the new
standby with pg_rewind and, when synchronous, asks for it again. At the end every name that got
"OK." must be stored exactly once on the last primary, and none twice.

Printed per round and in all: time from the promotion to the first "OK.", the longest wait for
any registration's answer, and the share of row requests answered 200 from the kill to that
first "OK."."""
import argparse
import collections
import glob
import http.client
import os
import pwd
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

def postgres_bin():
    """pg_config's folder when it holds initdb, else the newest installed major version."""
    configured = subprocess.run(["pg_config", "--bindir"], capture_output=True,
                                text=True).stdout.strip()
    if configured and os.access(os.path.join(configured, "initdb"), os.X_OK):
        return configured
    installed = glob.glob("/usr/lib/postgresql/*/bin/initdb")
    return os.path.dirname(max(installed, key=lambda p: int(p.split("/")[-3])))


BIN = postgres_bin()

parser = argparse.ArgumentParser()
parser.add_argument("server")
parser.add_argument("--rounds", type=int, default=10)
parser.add_argument("--clients", type=int, default=16)
parser.add_argument("--seconds", type=float, default=3.0)
parser.add_argument("--asynchronous", action="store_true")
args = parser.parse_args()
synchronous = not args.asynchronous


def as_cluster_user(command):
    """initdb and pg_ctl refuse root: run them as "postgres" then."""
    if os.geteuid() != 0:
        return command
    return ["runuser", "-u", "postgres", "--", "sh", "-c", shlex.join(command)]


def run(command):
    done = subprocess.run(as_cluster_user(command), capture_output=True, text=True)
    if done.returncode != 0:
        clean_up()
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr))
    return done.stdout


def clean_up():
    if server is not None and server.poll() is None:
        server.kill()
    for node in nodes:
        subprocess.run(as_cluster_user([BIN + "/pg_ctl", "-D", node["data"], "-m", "immediate",
                                        "-s", "stop"]), capture_output=True)
    shutil.rmtree(base, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


base = tempfile.mkdtemp(prefix="hakodrop-failover-")
if os.geteuid() == 0:
    user = pwd.getpwnam("postgres")
    os.chown(base, user.pw_uid, user.pw_gid)
nodes = [{"data": os.path.join(base, name), "port": free_port()} for name in ("a", "b")]
server = None


def psql(node, sql, database="ranking"):
    return subprocess.run([BIN + "/psql", "-X", "-q", "-A", "-t", "-d",
                           "postgresql://postgres@127.0.0.1:%d/%s" % (node["port"], database),
                           "-c", sql], check=True, capture_output=True, text=True).stdout


def start(node):
    run([BIN + "/pg_ctl", "-D", node["data"], "-w", "-s", "-l", node["data"] + ".log", "-o",
         "-p %d -c listen_addresses=127.0.0.1 -k %s" % (node["port"], base),
         "start"])


def wait_streaming(primary):
    state = "sync" if synchronous else "async"
    for _ in range(600):
        if psql(primary, "SELECT count(*) FROM pg_stat_replication WHERE state = 'streaming' "
                "AND sync_state = '%s'" % state, "postgres").strip() == "1":
            return
        time.sleep(0.05)
    sys.exit("the standby did not start streaming")


def ask_for_standby(primary, names):
    psql(primary, "ALTER SYSTEM SET synchronous_standby_names = '%s'" % names, "postgres")
    psql(primary, "SELECT pg_reload_conf()", "postgres")


def kill(node):
    with open(os.path.join(node["data"], "postmaster.pid")) as f:
        pid = int(f.readline())
    os.killpg(pid, signal.SIGKILL)  # the postmaster leads its children's group
    for _ in range(500):
        try:
            os.killpg(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.01)


run([BIN + "/initdb", "-D", nodes[0]["data"], "-U", "postgres", "-A", "trust", "-E", "UTF8",
     "--locale=C"])
# In the file, not on the command line: pg_rewind's own recovery run of a crashed primary reads
# the file alone, and refuses a cluster that ran without it.
with open(os.path.join(nodes[0]["data"], "postgresql.conf"), "a") as conf:
    conf.write("wal_log_hints = on\nwal_keep_size = 256MB\n")
start(nodes[0])
psql(nodes[0], "CREATE DATABASE ranking", "postgres")
run([BIN + "/pg_basebackup", "-h", "127.0.0.1", "-p", str(nodes[0]["port"]), "-U", "postgres",
     "-D", nodes[1]["data"], "-R", "-X", "stream", "-c", "fast"])
start(nodes[1])
if synchronous:
    ask_for_standby(nodes[0], "*")
wait_streaming(nodes[0])

address = "postgresql://postgres@127.0.0.1:%d,127.0.0.1:%d/ranking?target_session_attrs=read-write" \
    % (nodes[0]["port"], nodes[1]["port"])
port = free_port()
server = subprocess.Popen([args.server, "--listen", "127.0.0.1:%d" % port, "--database", address,
                           "--rate-limit", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
server.stdout.readline()  # the "serving" line

lock = threading.Lock()
confirmed = set()
answers = []  # (arrival of the answer, seconds it took, "OK." or not)
rows = []  # (time, answered 200)
stop = threading.Event()


def register(client):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    i = 0
    while not stop.is_set():
        name = "f%d-%d" % (client, i)
        i += 1
        query = urllib.parse.urlencode({"point": 10 * (i % 235), "name": name, "age": "",
                                        "sex": 0, "comment": "", "percent": 50})
        started = time.monotonic()
        try:
            conn.request("GET", "/hakodrop_ranking/post_ranking.php?" + query)
            ok = conn.getresponse().read() == b"OK."
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            ok = False
        now = time.monotonic()
        with lock:
            answers.append((now, now - started, ok))
            if ok:
                confirmed.add(name)


def read_rows():
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    i = 0
    while not stop.is_set():
        i += 1
        try:
            conn.request("GET", "/hakodrop_ranking/get_top30ranking.php?num=%d" % (i % 30))
            response = conn.getresponse()
            response.read()
            answered = response.status == 200
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            answered = False
        with lock:
            rows.append((time.monotonic(), answered))
        time.sleep(0.002)


threads = [threading.Thread(target=register, args=(c,), daemon=True)
           for c in range(args.clients)]
threads.append(threading.Thread(target=read_rows, daemon=True))
for t in threads:
    t.start()

primary, standby = nodes
results = []
rejoined_by_copy = 0
began = time.monotonic()
for round_ in range(args.rounds):
    time.sleep(args.seconds)
    killed = time.monotonic()
    kill(primary)
    time.sleep(1.0)
    promoted = time.monotonic()
    run([BIN + "/pg_ctl", "-D", standby["data"], "-w", "-s", "promote"])
    # Until the old primary is back as its standby, the new one commits alone.
    if synchronous:
        ask_for_standby(standby, "")
    first_ok = None
    while first_ok is None and time.monotonic() - promoted < 60:
        time.sleep(0.02)
        with lock:
            first_ok = next((at for at, _, ok in answers if ok and at > promoted), None)
    with lock:
        window = [took for at, took, _ in answers if killed <= at]
        seen = [answered for at, answered in rows if killed <= at <= (first_ok or at)]
    results.append((first_ok - promoted if first_ok else None, max(window, default=0),
                    sum(seen) / len(seen) if seen else 1.0))
    print("round %d: first OK. %.2f s after the promotion, longest answer %.2f s, rows answered "
          "%.1f %%" % (round_ + 1, results[-1][0] or -1, results[-1][1], 100 * results[-1][2]),
          flush=True)
    # The old primary rejoins as the standby of the new one. pg_rewind reads the new timeline
    # from the source's control file, which only a checkpoint after the promotion writes.
    psql(standby, "CHECKPOINT", "postgres")
    rewound = subprocess.run(as_cluster_user(
        [BIN + "/pg_rewind", "-D", primary["data"], "-R", "--source-server",
         "host=127.0.0.1 port=%d user=postgres dbname=postgres" % standby["port"]]),
        capture_output=True, text=True)
    if rewound.returncode != 0:
        # What it needs of its own WAL is gone: a fresh copy, as for a new standby.
        rejoined_by_copy += 1
        run(["rm", "-rf", primary["data"]])
        run([BIN + "/pg_basebackup", "-h", "127.0.0.1", "-p", str(standby["port"]), "-U",
             "postgres", "-D", primary["data"], "-R", "-X", "stream", "-c", "fast"])
    start(primary)
    if synchronous:
        ask_for_standby(standby, "*")
    wait_streaming(standby)
    primary, standby = standby, primary

stop.set()
for t in threads:
    t.join()
server.send_signal(signal.SIGTERM)
_, log = server.communicate(timeout=30)

stored = collections.Counter(
    psql(primary, "SELECT encode(name, 'escape') FROM ranking_entry").split())
missing = [n for n in confirmed if stored[n] != 1]
twice = [n for n, c in stored.items() if c > 1]
firsts = [r[0] for r in results if r[0] is not None]
print("%s, %d rounds in %.0f s: %d registrations got OK., %d stored, %d confirmed but missing or "
      "not once, %d stored twice; first OK. after the promotion %.2f s at most (median %.2f s); "
      "longest answer %.2f s; rows answered during the failovers %.1f %%; %d log lines; "
      "%d rejoined by a new copy instead of pg_rewind"
      % ("synchronous" if synchronous else "asynchronous", args.rounds,
         time.monotonic() - began, len(confirmed), sum(stored.values()), len(missing),
         len(twice), max(firsts, default=-1), sorted(firsts)[len(firsts) // 2] if firsts else -1,
         max(r[1] for r in results), 100 * min(r[2] for r in results), len(log.splitlines()),
         rejoined_by_copy))
clean_up()
sys.exit(1 if missing or twice or len(firsts) < args.rounds else 0)
