#!/usr/bin/env bash
# nginx, the server built from a git revision and the working build, side by side in one run, run
# by hand (loopback only). Each server in turn gets the same two cores, wrk two others:
#   rows            get_top30ranking.php?num=0..29 (bench/rows.lua), 100 entries, against nginx
#                   serving a static 20-byte file
#   registrations   post_ranking.php (bench/register.lua), SQLite synchronous FULL, a new
#                   database for each measurement
#   default threads the working build with no --threads (sized by the two cores it is pinned to)
#                   against --threads 2
# Rounds (3 by default, ROUNDS) with the servers in turn within each; the medians count.
# Usage: bench/compare.sh REVISION [BUILD_DIR]   (default build/, the working build; REVISION is
# built in a temporary worktree with the ci preset). Needs wrk and nginx-light
# (apt-get install --no-install-recommends wrk nginx-light); SERVER_CPUS and WRK_CPUS choose the
# cores ("2,3" and "4,5" by default when the machine has six, otherwise nothing is pinned).
set -euo pipefail
cd "$(dirname "$0")/.."
revision="${1:?usage: bench/compare.sh REVISION [BUILD_DIR]}"
build="${2:-build}"
server_now="$PWD/$build/bin/hakodrop-ranking-server"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
rounds="${ROUNDS:-3}"
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing (apt-get install wrk nginx-light)" >&2; exit 1; }
done
[ -x "$server_now" ] || { echo "compare.sh: build $server_now first" >&2; exit 1; }

if [ "$(nproc)" -ge 6 ]; then
    server_cpus="${SERVER_CPUS:-2,3}"
    wrk_cpus="${WRK_CPUS:-4,5}"
else
    server_cpus="${SERVER_CPUS:-}"
    wrk_cpus="${WRK_CPUS:-}"
fi
# Prefixes that run a command on those cores (empty: anywhere); not a function, so that $! of a
# command started in the background is the command's own pid.
server_pin=()
wrk_pin=()
[ -n "$server_cpus" ] && server_pin=(taskset -c "$server_cpus")
[ -n "$wrk_cpus" ] && wrk_pin=(taskset -c "$wrk_cpus")

work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    if [ -d "$work/tree" ]; then git worktree remove --force "$work/tree" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "building $revision in a temporary worktree (ci preset)..."
git worktree add --detach "$work/tree" "$revision" >/dev/null 2>&1
(
    cd "$work/tree"
    export CCACHE_BASEDIR="$work/tree" CCACHE_NOHASHDIR=1
    cmake --preset ci ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >"$work/configure.log" 2>&1
    cmake --build --preset ci -j"${JOBS:-8}" --target hakodrop-ranking-server >"$work/build.log" 2>&1
) || { echo "compare.sh: building $revision failed" >&2; tail -20 "$work/build.log" >&2; exit 1; }
server_then="$work/tree/build/bin/hakodrop-ranking-server"

nginx_port=18280
port=18281
mkdir -p "$work/www"
printf '1\tAlice\t2340\nxxxxxxx' > "$work/www/row.txt" # 20 bytes
source bench/nginx.sh
nginx_runner=(${server_pin[@]+"${server_pin[@]}"})
start_nginx <<CONF
    server {
        listen 127.0.0.1:$nginx_port;
        root $work/www;
    }
CONF

start_server() { # binary database [options...]
    local binary="$1" database="$2"
    shift 2
    : > "$work/serving"
    ${server_pin[@]+"${server_pin[@]}"} "$binary" --listen 127.0.0.1:$port --database "$database" --rate-limit 0 "$@" >"$work/serving" &
    server_pid=$!
    pids+=($server_pid)
    for _ in $(seq 100); do grep -q serving "$work/serving" 2>/dev/null && return; sleep 0.1; done
    echo "compare.sh: the server did not start" >&2; exit 1
}
stop_server() { kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; }
threads_of() { ls "/proc/$1/task" | wc -l; }

measure() { # name url [script]: appends "rate p99-in-ms" to $work/NAME
    local name="$1" url="$2" script="${3:-}"
    ${wrk_pin[@]+"${wrk_pin[@]}"} wrk -t2 -c"$connections" -d"$duration" --latency ${script:+-s "$script"} "$url" > "$work/out.txt"
    local rate p99 errors
    rate=$(awk '/Requests\/sec/ {print $2}' "$work/out.txt")
    p99=$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } print v }' "$work/out.txt")
    errors=$(awk '/Non-2xx/ {print $5}' "$work/out.txt")
    echo "$rate $p99" >> "$work/$name"
    printf '  %-26s %10s req/s   p99 %7.2f ms   non-2xx %s\n' "$name" "$rate" "$p99" "${errors:-0}"
}
median() { # name column
    awk -v c="$2" '{print $c}' "$work/$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}
ratio() { # name name column: the median of the rounds' ratios (each round's load falls on both)
    paste -d' ' "$work/$1" "$work/$2" | awk -v c="$3" '{ print $c / $(c + 2) }' | sort -g \
        | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# The rows' database: the server creates the tables, the seeder fills them while it is stopped.
start_server "$server_now" "$work/rows.sqlite3"
stop_server
/usr/bin/python3 bench/seed.py "$work/rows.sqlite3" 100

echo "wrk -t2 -c$connections -d$duration; servers on cores ${server_cpus:-(any)}, wrk on ${wrk_cpus:-(any)}; $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "$revision is $(git rev-parse --short "$revision"); the working build is $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- server || echo ' with changes')"
for round in $(seq "$rounds"); do
    echo "round $round"
    measure rows-nginx "http://127.0.0.1:$nginx_port/row.txt"
    start_server "$server_then" "$work/rows.sqlite3"
    measure rows-then "http://127.0.0.1:$port/" bench/rows.lua
    stop_server
    start_server "$server_now" "$work/rows.sqlite3"
    threads_default=$(threads_of "$server_pid")
    measure rows-now "http://127.0.0.1:$port/" bench/rows.lua
    stop_server
    start_server "$server_now" "$work/rows.sqlite3" --threads 2
    threads_2=$(threads_of "$server_pid")
    measure rows-now-threads-2 "http://127.0.0.1:$port/" bench/rows.lua
    stop_server
    [ -n "${ROWS_ONLY:-}" ] && continue
    for which in then now; do
        binary="$server_then"
        [ "$which" = now ] && binary="$server_now"
        rm -f "$work/registrations.sqlite3"*
        start_server "$binary" "$work/registrations.sqlite3"
        measure "registrations-$which" "http://127.0.0.1:$port/" bench/register.lua
        stop_server
    done
done

[ -n "${ROWS_ONLY:-}" ] && echo "1 1" > "$work/registrations-then" && echo "1 1" > "$work/registrations-now"
awk -v rn="$(ratio rows-now rows-nginx 1)" -v rnp="$(ratio rows-now rows-nginx 2)" \
    -v rt="$(ratio rows-then rows-nginx 1)" -v rtp="$(ratio rows-then rows-nginx 2)" \
    -v rd="$(ratio rows-now rows-now-threads-2 1)" -v rr="$(ratio registrations-now registrations-then 1)" \
    -v n="$(median rows-nginx 1)" -v np="$(median rows-nginx 2)" \
    -v t="$(median rows-then 1)" -v tp="$(median rows-then 2)" \
    -v w="$(median rows-now 1)" -v wp="$(median rows-now 2)" \
    -v w2="$(median rows-now-threads-2 1)" \
    -v gt="$(median registrations-then 1)" -v gw="$(median registrations-now 1)" \
    -v threads="$threads_default" -v threads2="$threads_2" -v rev="$revision" -v rounds="$rounds" 'BEGIN {
    printf "medians of %d rounds (each ratio the median of the ratios within a round):\n", rounds
    printf "  nginx static               %10.0f req/s  p99 %6.2f ms\n", n, np
    printf "  rows, %-20s %10.0f req/s  p99 %6.2f ms   %.2fx nginx, p99 %.2fx\n", rev, t, tp, rt, rtp
    printf "  rows, working build        %10.0f req/s  p99 %6.2f ms   %.2fx nginx, p99 %.2fx (goal >= 1.0x, p99 <= 1.5x)\n", w, wp, rn, rnp
    printf "  rows, working, --threads 2 %10.0f req/s                 default / --threads 2: %.2fx (goal about 1; threads in all %d by default, %d with --threads 2)\n", w2, rd, threads, threads2
    printf "  registrations, %-11s %10.0f req/s\n", rev, gt
    printf "  registrations, working     %10.0f req/s                 %.2fx %s (goal >= 2x)\n", gw, rr, rev
}'
