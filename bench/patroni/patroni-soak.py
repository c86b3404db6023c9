#!/usr/bin/python3
"""Failover rounds on a Patroni cluster in network namespaces, under a registration load; run by
hand, as root (needs patroni, etcd-server, haproxy, nftables and PostgreSQL 15).

Usage: patroni-soak.py SERVER [--rounds N] [--clients N] [--address haproxy|multi-host]
                              [--faults kill,isolate,cut] [--cut SECONDS]

Makes five network namespaces on one bridge (10.29.0.0/24): etcd (one member, v2 API, as
Patroni 3.0.2 should use it), three database hosts each running Patroni with PostgreSQL 15
(synchronous_mode, ttl 30, loop_wait 10, retry_timeout 10), and the application host with
HAProxy (Patroni's /primary check, on-marked-down shutdown-sessions) and SERVER, which is given
HAProxy's address or all three hosts (target_session_attrs=read-write). CLIENTS connections
(default 16) register names of their own from the root namespace without a pause, and one more
reads rows. Each round runs every fault in turn:

  kill     the primary's postmaster and its children SIGKILLed (Patroni starts it again)
  isolate  every packet to and from the primary dropped (nftables in its namespace) for --cut
           seconds (default 45): the leader key expires and a standby takes over
  cut      only the application host cut from the primary for --cut seconds

and waits, after the fault's end, for the cluster to have a leader and two streaming standbys
again. At the end every name that got "OK." must be stored exactly once on the leader, and none
twice. Printed per fault and round: seconds from the fault (from the heal for "cut") to the
first "OK.", the longest answer of any registration, and the share of row requests answered 200
between the fault and that first "OK."."""
import argparse
import collections
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

BIN = "/usr/lib/postgresql/15/bin"
NET = "10.29.0"
HOSTS = {"etcd": 10, "db1": 11, "db2": 12, "db3": 13, "app": 20}
DATABASES = ["db1", "db2", "db3"]
SERVER_PORT = 8080

parser = argparse.ArgumentParser()
parser.add_argument("server")
parser.add_argument("--rounds", type=int, default=10)
parser.add_argument("--clients", type=int, default=16)
parser.add_argument("--address", choices=["haproxy", "multi-host"], default="haproxy")
parser.add_argument("--faults", default="kill,isolate,cut")
parser.add_argument("--cut", type=float, default=45.0)
args = parser.parse_args()
faults = args.faults.split(",")
if os.geteuid() != 0:
    sys.exit("run as root: it makes network namespaces")

base = tempfile.mkdtemp(prefix="hakodrop-patroni-")
postgres = pwd.getpwnam("postgres")
os.chown(base, postgres.pw_uid, postgres.pw_gid)
os.chmod(base, 0o755)
processes = []


def ip(host):
    return "%s.%d" % (NET, HOSTS[host])


def ns(host):
    return "hk29-" + host


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True).stdout


def spawn(host, command, log, user=None):
    wrapped = ["ip", "netns", "exec", ns(host)] + (["runuser", "-u", user, "--"] if user else [])
    out = open(os.path.join(base, log), "w")
    p = subprocess.Popen(wrapped + command, stdout=out, stderr=subprocess.STDOUT,
                         start_new_session=True)
    processes.append(p)
    return p


def clean_up():
    for p in reversed(processes):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    for host in HOSTS:
        for pid in run("ip", "netns", "pids", ns(host), check=False).split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        run("ip", "netns", "del", ns(host), check=False)
    run("ip", "link", "del", "hk29br", check=False)
    if os.environ.get("SOAK_KEEP"):
        print("the logs are kept in " + base)
        return
    shutil.rmtree(base, ignore_errors=True)


def network():
    run("ip", "link", "add", "hk29br", "type", "bridge")
    run("ip", "addr", "add", NET + ".1/24", "dev", "hk29br")
    run("ip", "link", "set", "hk29br", "up")
    for host in HOSTS:
        run("ip", "netns", "add", ns(host))
        run("ip", "link", "add", "v29-" + host, "type", "veth", "peer", "name", "eth0", "netns",
            ns(host))
        run("ip", "link", "set", "v29-" + host, "master", "hk29br", "up")
        run("ip", "-n", ns(host), "addr", "add", ip(host) + "/24", "dev", "eth0")
        run("ip", "-n", ns(host), "link", "set", "eth0", "up")
        run("ip", "-n", ns(host), "link", "set", "lo", "up")


def patroni_config(host):
    folder = os.path.join(base, host)
    os.makedirs(folder)
    os.chown(folder, postgres.pw_uid, postgres.pw_gid)
    os.chmod(folder, 0o700)
    config = {
        "scope": "hakodrop", "name": host,
        "restapi": {"listen": ip(host) + ":8008", "connect_address": ip(host) + ":8008"},
        "etcd": {"host": ip("etcd") + ":2379"},
        "bootstrap": {
            "dcs": {"ttl": 30, "loop_wait": 10, "retry_timeout": 10,
                    "synchronous_mode": True,
                    "postgresql": {"use_pg_rewind": True,
                                   "parameters": {"wal_log_hints": "on",
                                                  "wal_keep_size": "256MB"}}},
            "initdb": [{"encoding": "UTF8"}, {"locale": "C"}],
            "pg_hba": ["local all all trust", "host all all %s.0/24 trust" % NET,
                       "host replication all %s.0/24 trust" % NET],
        },
        "postgresql": {
            "listen": ip(host) + ":5432", "connect_address": ip(host) + ":5432",
            "data_dir": os.path.join(folder, "data"), "bin_dir": BIN,
            "authentication": {"superuser": {"username": "postgres", "password": "soak"},
                               "replication": {"username": "postgres", "password": "soak"}},
            "parameters": {"unix_socket_directories": folder},
        },
    }
    path = os.path.join(base, host + ".yml")
    with open(path, "w") as f:
        json.dump(config, f)  # JSON is YAML
    os.chmod(path, 0o644)
    return path


def rest(host, path, timeout=1.0):
    try:
        with urllib.request.urlopen("http://%s:8008%s" % (ip(host), path), timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""
    except OSError:
        return None, b""


def leader():
    for host in DATABASES:
        if rest(host, "/primary")[0] == 200:
            return host
    return None


def healthy_cluster():
    """A leader with two streaming standbys, one of them synchronous."""
    for host in DATABASES:
        status, body = rest(host, "/cluster")
        if status != 200:
            continue
        members = json.loads(body)["members"]
        roles = sorted(m["role"] for m in members)
        streaming = [m for m in members if m["role"] != "leader" and m["state"] in
                     ("streaming", "running")]
        if roles.count("leader") == 1 and len(streaming) == 2 and "sync_standby" in roles:
            return True
    return False


def wait_for(condition, limit, what):
    until = time.monotonic() + limit
    while not condition():
        if time.monotonic() > until:
            sys.exit("gave up waiting for " + what)
        time.sleep(0.2)


def psql(host, sql, database="ranking"):
    return run(BIN + "/psql", "-X", "-q", "-A", "-t", "-d",
               "postgresql://postgres@%s:5432/%s" % (ip(host), database), "-c", sql)


try:
    network()
    os.makedirs(os.path.join(base, "etcd"))
    spawn("etcd", ["etcd", "--name", "e1", "--data-dir", os.path.join(base, "etcd"),
                   "--listen-client-urls", "http://%s:2379" % ip("etcd"),
                   "--advertise-client-urls", "http://%s:2379" % ip("etcd"),
                   "--listen-peer-urls", "http://%s:2380" % ip("etcd"),
                   "--initial-advertise-peer-urls", "http://%s:2380" % ip("etcd"),
                   "--initial-cluster", "e1=http://%s:2380" % ip("etcd"),
                   "--enable-v2=true"], "etcd.log")
    time.sleep(2)
    for host in DATABASES:
        spawn(host, ["patroni", patroni_config(host)], host + ".log", user="postgres")
        if host == "db1":
            wait_for(lambda: leader() == "db1", 120, "the first leader")
    wait_for(healthy_cluster, 180, "a leader and two streaming standbys")
    psql(leader(), "CREATE DATABASE ranking", "postgres")

    with open(os.path.join(base, "haproxy.cfg"), "w") as f:
        f.write("global\n    maxconn 1000\ndefaults\n    mode tcp\n    timeout connect 2s\n"
                "    timeout client 30m\n    timeout server 30m\n"
                "listen postgres\n    bind %s:5000\n    option httpchk OPTIONS /primary\n"
                "    http-check expect status 200\n"
                "    default-server inter 1s fall 2 rise 2 on-marked-down shutdown-sessions\n"
                % ip("app"))
        for host in DATABASES:
            f.write("    server %s %s:5432 check port 8008\n" % (host, ip(host)))
    spawn("app", ["haproxy", "-db", "-f", os.path.join(base, "haproxy.cfg")], "haproxy.log")
    def proxy_listens():
        try:
            socket.create_connection((ip("app"), 5000), timeout=1).close()
            return True
        except OSError:
            return False

    wait_for(proxy_listens, 30, "HAProxy")
    database = ("postgresql://postgres@%s:5000/ranking" % ip("app") if args.address == "haproxy"
                else "postgresql://postgres@%s/ranking?target_session_attrs=read-write"
                % ",".join(ip(h) for h in DATABASES))
    server = spawn("app", [args.server, "--listen", "%s:%d" % (ip("app"), SERVER_PORT),
                           "--database", database, "--rate-limit", "0"], "server.log")

    def serving():
        try:
            c = http.client.HTTPConnection(ip("app"), SERVER_PORT, timeout=2)
            c.request("GET", "/healthz")
            return c.getresponse().status == 200
        except OSError:
            return False

    wait_for(serving, 90, "the ranking server")

    lock = threading.Lock()
    confirmed = set()
    answers = []  # (arrival of the answer, seconds it took, "OK." or not)
    rows = []  # (time, answered 200)
    stop = threading.Event()

    def connection():
        return http.client.HTTPConnection(ip("app"), SERVER_PORT, timeout=30)

    def register(client):
        conn = connection()
        i = 0
        while not stop.is_set():
            name = "p%d-%d" % (client, i)
            i += 1
            query = urllib.parse.urlencode({"point": 10 * (i % 235), "name": name, "age": "",
                                            "sex": 0, "comment": "", "percent": 50})
            started = time.monotonic()
            try:
                conn.request("GET", "/hakodrop_ranking/post_ranking.php?" + query)
                ok = conn.getresponse().read() == b"OK."
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = connection()
                ok = False
            now = time.monotonic()
            with lock:
                answers.append((now, now - started, ok))
                if ok:
                    confirmed.add(name)
            if not ok:
                time.sleep(0.05)  # a refused player tries again, not in a loop

    def read_rows():
        conn = connection()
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
                conn = connection()
                answered = False
            with lock:
                rows.append((time.monotonic(), answered))
            time.sleep(0.005)

    threads = [threading.Thread(target=register, args=(c,), daemon=True)
               for c in range(args.clients)]
    threads.append(threading.Thread(target=read_rows, daemon=True))
    for t in threads:
        t.start()
    time.sleep(3)

    def nft(host, rules):
        p = subprocess.run(["ip", "netns", "exec", ns(host), "nft", "-f", "-"], input=rules,
                           text=True, capture_output=True)
        if p.returncode != 0:
            sys.exit("nft: " + p.stderr)

    def parent_of(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return None

    def postmaster(host):
        with open(os.path.join(base, host, "data", "postmaster.pid")) as f:
            return int(f.readline())

    results = collections.defaultdict(list)
    began = time.monotonic()
    for round_ in range(args.rounds):
        for fault in faults:
            primary = leader()
            if primary is None:
                sys.exit("no leader before the fault")
            at = time.monotonic()
            if fault == "kill":
                # The postmaster and its children at once, as when the machine's OOM killer
                # or an operator's kill -9 takes them: Patroni starts it again.
                pid = postmaster(primary)
                children = [int(d) for d in os.listdir("/proc") if d.isdigit()
                            and parent_of(int(d)) == pid]
                for victim in [pid] + children:
                    try:
                        os.kill(victim, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                since = time.monotonic()  # once every process is gone
            elif fault == "isolate":
                nft(primary, "table inet soak {\n chain i {\n  type filter hook input priority 0;\n"
                    "  iifname \"eth0\" drop\n }\n chain o {\n"
                    "  type filter hook output priority 0;\n  oifname \"eth0\" drop\n }\n}\n")
                since = time.monotonic()  # once the rules are in
                time.sleep(args.cut)
                nft(primary, "delete table inet soak\n")
            else:
                nft("app", "table inet soak {\n chain i {\n  type filter hook input priority 0;\n"
                    "  ip saddr %s drop\n }\n chain o {\n"
                    "  type filter hook output priority 0;\n  ip daddr %s drop\n }\n}\n"
                    % (ip(primary), ip(primary)))
                time.sleep(args.cut)
                nft("app", "delete table inet soak\n")
                since = time.monotonic()  # from the heal
            first_ok = None
            while first_ok is None and time.monotonic() - at < 180:
                time.sleep(0.05)
                # The first "OK." to a registration sent after the fault (or the heal): one
                # sent before may have been committed before it.
                with lock:
                    first_ok = next((t for t, took, ok in answers if ok and t - took > since),
                                    None)
            with lock:
                longest = max((took for t, took, _ in answers if t >= at), default=0)
                refused = sum(1 for t, _, ok in answers if not ok and at <= t <= (first_ok or t))
                seen = [ok for t, ok in rows if at <= t <= (first_ok or t)]
            results[fault].append((first_ok - since if first_ok else None, longest,
                                   sum(seen) / len(seen) if seen else 1.0, refused))
            print("round %d %s (primary %s, now %s): first OK. %.2f s, %d refused, longest "
                  "answer %.2f s, rows answered %.1f %%"
                  % (round_ + 1, fault, primary, leader(), results[fault][-1][0] or -1, refused,
                     longest, 100 * results[fault][-1][2]), flush=True)
            wait_for(healthy_cluster, 300, "the cluster to heal")
            time.sleep(2)

    stop.set()
    for t in threads:
        t.join()
    stopped = time.monotonic()
    server.send_signal(signal.SIGTERM)
    server.wait(timeout=30)
    stop_took = time.monotonic() - stopped
    stored = collections.Counter(psql(leader(), "SELECT encode(name, 'escape') FROM "
                                      "ranking_entry").split())
    missing = [n for n in confirmed if stored[n] != 1]
    twice = [n for n, c in stored.items() if c > 1]
    with open(os.path.join(base, "server.log")) as f:
        log_lines = len(f.read().splitlines())
    print("%s, %d rounds of %s in %.0f s: %d registrations got OK., %d stored, %d confirmed but "
          "missing or not once, %d stored twice; SIGTERM took %.2f s; %d log lines"
          % (args.address, args.rounds, ",".join(faults), time.monotonic() - began,
             len(confirmed), sum(stored.values()), len(missing), len(twice), stop_took,
             log_lines))
    for fault in faults:
        firsts = sorted(r[0] for r in results[fault] if r[0] is not None)
        print("  %s: first OK. median %.2f s, at most %.2f s (%d of %d rounds had one); longest "
              "answer %.2f s; rows answered at least %.1f %%"
              % (fault, firsts[len(firsts) // 2] if firsts else -1, max(firsts, default=-1),
                 len(firsts), len(results[fault]), max(r[1] for r in results[fault]),
                 100 * min(r[2] for r in results[fault])))
    failed = missing or twice
finally:
    clean_up()
sys.exit(1 if failed else 0)
