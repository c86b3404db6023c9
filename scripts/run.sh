#!/usr/bin/env bash
# One-machine play: installs what is missing, builds, starts the bundled ranking server on
# 127.0.0.1:80 with its SQLite default (unless something already answers there), runs the game,
# and stops the server it started when the game ends. Arguments go to the game.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

server="$PWD/build/bin/hakodrop-ranking-server"
answers_on_80() { (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null; }

server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
game_pid=
stop_all() {
    if [ -n "$game_pid" ]; then
        kill "$game_pid" 2>/dev/null || true
    fi
    stop_server
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP # so that the EXIT trap runs on these as well

if answers_on_80; then
    echo "run.sh: something already answers on 127.0.0.1:80; the game will use it as its ranking server."
else
    # Its messages go to a log beside the build, so they do not cover the game's own.
    errors="$PWD/build/ranking-server.log"
    "$server" --listen 127.0.0.1:80 >/dev/null 2>"$errors" &
    server_pid=$!
    # Wait until it answers, or report why it could not start.
    for _ in $(seq 100); do
        answers_on_80 && break
        if ! kill -0 "$server_pid" 2>/dev/null; then
            server_pid=
            if grep -q "Permission denied" "$errors"; then
                echo "run.sh: port 80 needs privileges; allow the ranking server to bind it once with: sudo setcap cap_net_bind_service=+ep $server" >&2
            else
                cat "$errors" >&2
            fi
            exit 1
        fi
        sleep 0.1
    done
    if ! answers_on_80; then
        echo "run.sh: the ranking server did not answer on 127.0.0.1:80 within 10 seconds" >&2
        exit 1
    fi
fi

# The game runs in the background and the script waits for it: a signal to the script then ends
# the wait at once, and the EXIT trap closes the game and stops the server.
build/bin/hakodrop "$@" &
game_pid=$!
status=0
wait "$game_pid" || status=$?
game_pid=
exit "$status"
