#!/usr/bin/env bash
# Several server processes on one PostgreSQL behind nginx, run by hand (loopback only), in one run:
#   one process, direct                         rows, durable registrations
#   nginx in front of that one process          rows, durable registrations
#   nginx in front of two processes             rows, durable registrations
# Usage: bench/run-multi-process.sh [BUILD_DIR]   (default build; needs wrk, nginx-light and
# PostgreSQL 15, whose throw-away cluster the script starts with fsync on)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
server="$PWD/$build/bin/hakodrop-ranking-server"
# pg_config's folder when it holds initdb, else the newest installed major version.
pg_bin=$(pg_config --bindir)
[ -x "$pg_bin/initdb" ] || pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
for tool in wrk nginx "$pg_bin/initdb"; do
    command -v "$tool" >/dev/null || { echo "run-multi-process.sh: $tool is missing (apt-get install wrk nginx-light postgresql)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "run-multi-process.sh: build $server first (scripts/build.sh)" >&2; exit 1; }

work="$(mktemp -d)"
as_postgres=()
if [ "$(id -u)" -eq 0 ]; then # initdb refuses root
    chown postgres: "$work"
    as_postgres=(runuser -u postgres --)
fi
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    "${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -m fast -s stop 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

pg_port=18190
nginx_one=18191 # in front of the first process
nginx_two=18192 # in front of both
first_port=18193
second_port=18194
"${as_postgres[@]}" "$pg_bin/initdb" -D "$work/pg" -U postgres -A trust -E UTF8 --locale=C >"$work/initdb.log"
"${as_postgres[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -w -s -l "$work/pg.log" \
    -o "-p $pg_port -c listen_addresses=127.0.0.1 -k $work -c max_connections=200" start
database() { # name: a new empty database
    "$pg_bin/psql" -q -d "postgresql://postgres@127.0.0.1:$pg_port/postgres" -c "CREATE DATABASE $1"
    echo "postgresql://postgres@127.0.0.1:$pg_port/$1"
}

source bench/nginx.sh
start_nginx <<CONF
    upstream one { server 127.0.0.1:$first_port; keepalive 32; }
    upstream two { server 127.0.0.1:$first_port; server 127.0.0.1:$second_port; keepalive 32; }
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
    server { listen 127.0.0.1:$nginx_one; location / { proxy_pass http://one; } }
    server { listen 127.0.0.1:$nginx_two; location / { proxy_pass http://two; } }
CONF

start_server() { # database port
    "$server" --listen 127.0.0.1:$2 --database "$1" --rate-limit 0 --trusted-proxy 127.0.0.1 \
        --max-connections-per-client 10000 >"$work/serving-$2" &
    pids+=($!)
    for _ in $(seq 100); do grep -q serving "$work/serving-$2" 2>/dev/null && return; sleep 0.1; done
    echo "run-multi-process.sh: the server did not start" >&2; exit 1
}
stop_servers() {
    for pid in "${pids[@]:1}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done
    pids=("${pids[0]}")
}

run() { # name, url, script
    local out="$work/$1.txt"
    wrk -t2 -c"$connections" -d"$duration" --latency -s "$3" "$2" > "$out"
    printf '%-28s %10s req/s   p99 %8s   non-2xx %s\n' "$1" \
        "$(awk '/Requests\/sec/ {print $2}' "$out")" "$(awk '$1 == "99%" {print $2}' "$out")" \
        "$(awk '/Non-2xx/ {print $5}' "$out" | grep . || echo 0)"
}
stored() { # database
    "$pg_bin/psql" -qtA -d "$1" -c "SELECT count(*) FROM ranking_entry"
}

# Rows: 100 entries in a database of their own, read by every setup.
rows_db=$(database rows)
start_server "$rows_db" $first_port
for i in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$first_port/hakodrop_ranking/post_ranking.php?point=$((i * 10))&name=n$i&age=20&sex=0&comment=&percent=50"
done
stop_servers

echo "wrk -t2 -c$connections -d$duration on $(nproc) processors, $(date -u +%Y-%m-%d), load average $(cut -d' ' -f1-3 /proc/loadavg)"
start_server "$rows_db" $first_port
run rows-direct-one "http://127.0.0.1:$first_port/" bench/rows.lua
run rows-nginx-one "http://127.0.0.1:$nginx_one/" bench/rows.lua
start_server "$rows_db" $second_port
run rows-nginx-two "http://127.0.0.1:$nginx_two/" bench/rows.lua
stop_servers

for setup in direct-one nginx-one nginx-two; do
    db=$(database "reg_${setup//-/_}")
    start_server "$db" $first_port
    url="http://127.0.0.1:$first_port/"
    case $setup in
        nginx-one) url="http://127.0.0.1:$nginx_one/" ;;
        nginx-two) start_server "$db" $second_port; url="http://127.0.0.1:$nginx_two/" ;;
    esac
    run "registrations-$setup" "$url" bench/register.lua
    stop_servers
    echo "  stored: $(stored "$db") (each answered \"OK.\" only once durable)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
