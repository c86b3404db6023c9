#!/usr/bin/env bash
# The ranking server's benchmark, run by hand on an otherwise idle machine (loopback only):
#   nginx serving a static 20-byte file            (the yardstick)
#   rows with 100 entries, registrations (durable), rows with 1,000,000 entries
# Usage: bench/run-bench.sh [BUILD_DIR]   (default build; needs wrk and nginx-light)
# With POSTGRES=postgresql://... set, registrations are measured against that (empty) database too.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server="$PWD/$build/bin/hakodrop-ranking-server"
duration="${DURATION:-15s}"
connections="${CONNECTIONS:-64}"
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || { echo "run-bench.sh: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "run-bench.sh: build $server first (scripts/build.sh)" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

nginx_port=18180
server_port=18181
mkdir -p "$work/www"
printf '1\tAlice\t2340\nxxxxxxx' > "$work/www/row.txt" # 20 bytes
source bench/nginx.sh
start_nginx <<CONF
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
CONF

start_server() { # database [port]
    local port="${2:-$server_port}"
    "$server" --listen 127.0.0.1:$port --database "$1" --rate-limit 0 >"$work/serving-$port" &
    server_pid=$!
    pids+=($server_pid)
    # It prints its "serving" line once the database is open.
    for _ in $(seq 100); do grep -q serving "$work/serving-$port" 2>/dev/null && return; sleep 0.1; done
    echo "run-bench.sh: the server did not start" >&2; exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }

run() { # name, url, [script]
    local name="$1" url="$2" script="${3:-}"
    local out="$work/$name.txt"
    wrk -t2 -c"$connections" -d"$duration" --latency ${script:+-s "$script"} "$url" > "$out"
    local rate p99 errors
    rate=$(awk '/Requests\/sec/ {print $2}' "$out")
    p99=$(awk '$1 == "99%" {print $2}' "$out")
    errors=$(awk '/Non-2xx/ {print $5}' "$out")
    printf '%-22s %12s req/s   p99 %8s   non-2xx %s\n' "$name" "$rate" "$p99" "${errors:-0}"
    eval "rate_${name//-/_}=$rate"
}

# Three databases: the server creates the tables, the seeder fills them while it is stopped.
for db in small big registrations; do
    start_server "$work/$db.sqlite3"
    stop_server
done
/usr/bin/python3 bench/seed.py "$work/small.sqlite3" 100
/usr/bin/python3 bench/seed.py "$work/big.sqlite3" 1000000

sleep 0.5
echo "wrk -t2 -c$connections -d$duration on $(nproc) processors, $(date -u +%Y-%m-%d)"
run nginx-static "http://127.0.0.1:$nginx_port/row.txt"

start_server "$work/registrations.sqlite3"
run registrations "http://127.0.0.1:$server_port/" bench/register.lua
stop_server
stored=$(/usr/bin/python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('select count(*) from ranking_entry').fetchone()[0])" "$work/registrations.sqlite3")
echo "registrations stored: $stored (each answered \"OK.\" only once durable)"
if [ -n "${POSTGRES:-}" ]; then
    start_server "$POSTGRES"
    run registrations-postgresql "http://127.0.0.1:$server_port/" bench/register.lua
    stop_server
fi

# Rows against nginx: the whole machine for one server, 100 entries.
start_server "$work/small.sqlite3" $server_port
run rows-100 "http://127.0.0.1:$server_port/" bench/rows.lua
stop_server

# 100 against 1,000,000 entries: both servers at once, one wrk each (half the connections), so
# that whatever else the machine does hits both alike; three rounds, the median ratio counts.
start_server "$work/small.sqlite3" $server_port
small_pid=$server_pid
start_server "$work/big.sqlite3" $((server_port + 1))
ratios=()
for round in 1 2 3; do
    wrk -t1 -c$((connections / 2)) -d"$duration" --latency -s bench/rows.lua "http://127.0.0.1:$server_port/" > "$work/small-$round.txt" &
    wrk -t1 -c$((connections / 2)) -d"$duration" --latency -s bench/rows.lua "http://127.0.0.1:$((server_port + 1))/" > "$work/big-$round.txt"
    wait $!
    small=$(awk '/Requests\/sec/ {print $2}' "$work/small-$round.txt")
    big=$(awk '/Requests\/sec/ {print $2}' "$work/big-$round.txt")
    printf 'side by side, round %d:   100 entries %9s req/s p99 %7s   1,000,000 entries %9s req/s p99 %7s\n' \
        "$round" "$small" "$(awk '$1 == "99%" {print $2}' "$work/small-$round.txt")" \
        "$big" "$(awk '$1 == "99%" {print $2}' "$work/big-$round.txt")"
    ratios+=("$(awk -v s="$small" -v b="$big" 'BEGIN { printf "%.4f", b / s }')")
done
stop_server
server_pid=$small_pid
stop_server

run nginx-static-2 "http://127.0.0.1:$nginx_port/row.txt"
baseline=$(/usr/bin/python3 bench/commit_baseline.py "$work/baseline.sqlite3")
printf '%-22s %12s commits/s (one flush per registration, one process)\n' "commit-baseline" "$baseline"

ratio=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n 2p)
awk -v n="$rate_nginx_static" -v n2="$rate_nginx_static_2" -v r="$rate_rows_100" -v q="$ratio" \
    -v g="$rate_registrations" -v b="$baseline" 'BEGIN {
    n = (n + n2) / 2
    printf "nginx static, mean of two:       %9.0f req/s\n", n
    printf "rows vs nginx static:            %5.1f %%  (goal >= 60 %%)\n", 100 * r / n
    printf "registrations vs 500/s:          %5.1f x  (goal >= 10 x; %.1f x the baseline measured here)\n", g / 500, g / b
    printf "rows, 1,000,000 vs 100 entries:  %+5.1f %%  (goal within 10 %%; median of three side-by-side rounds)\n", 100 * (q - 1)
}'
