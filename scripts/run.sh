#!/usr/bin/env bash
# One-machine play as an ordinary user: installs what is missing (the only step that asks for
# sudo), builds the game and the ranking server, starts the server on a free loopback port with
# its SQLite default, points the game at it through build/bin/Hakodrop.ini, runs the game, and
# stops the server when the game ends. Arguments go to the game.
#
# The settings file is written, and removed at the end, only when it is run.sh's own (its first
# line says so): a Hakodrop.ini of the user's is used as it is, and then no server is started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh hakodrop hakodrop-ranking-server

settings=build/bin/Hakodrop.ini
marker="; Written by scripts/run.sh"
ours() { [ ! -e "$settings" ] || [ "$(head -n 1 "$settings")" = "$marker" ]; }

server_pid=
stop_server() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
}
game_pid=
wrote_settings=
stop_all() {
    if [ -n "$game_pid" ]; then
        kill "$game_pid" 2>/dev/null || true
    fi
    stop_server
    # A port of a server that is gone would only give later runs of build/bin/hakodrop (and the
    # tests beside it) an error box.
    if [ -n "$wrote_settings" ] && ours; then
        rm -f "$settings"
    fi
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP # so that the EXIT trap runs on these as well

if ! ours; then
    echo "run.sh: $settings was not written by run.sh; the game uses it as it is" \
        "($(grep -i -m 1 '^[[:blank:]]*host[[:blank:]]*=' "$settings" || echo 'no Host'))," \
        "and no ranking server is started."
else
    # Port 0: the server takes a free port and names it in the line it prints when it serves.
    # Its other messages go to a log beside the build, so they do not cover the game's own.
    out=build/ranking-server.out
    errors=build/ranking-server.log
    build/bin/hakodrop-ranking-server --listen 127.0.0.1:0 >"$out" 2>"$errors" &
    server_pid=$!
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's|.*serving http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$out")
        [ -n "$port" ] && break
        if ! kill -0 "$server_pid" 2>/dev/null; then
            server_pid=
            cat "$errors" >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ -z "$port" ]; then
        echo "run.sh: the ranking server did not start serving within 10 seconds" >&2
        exit 1
    fi
    # Written whole and then moved into place: the game reads the file afresh at every request.
    cat >"$settings.tmp" <<EOT
$marker
; for one-machine play with the ranking server it started; removed when the game ends.
; Without that first line the file is yours: run.sh then uses it as it is and never writes it.
[Ranking]
Host=127.0.0.1:$port
Path=http://127.0.0.1:$port/hakodrop_ranking/
EOT
    mv "$settings.tmp" "$settings"
    wrote_settings=1
    echo "run.sh: ranking server on 127.0.0.1:$port ($(sed -n 's/.* from //p' "$out"))"
fi

# The game runs in the background and the script waits for it: a signal to the script then ends
# the wait at once, and the EXIT trap closes the game and stops the server.
build/bin/hakodrop "$@" &
game_pid=$!
status=0
wait "$game_pid" || status=$?
game_pid=
exit "$status"
