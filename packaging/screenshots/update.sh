#!/usr/bin/env bash
# The screenshots the package's AppStream metadata names, made by the end-to-end tests under
# Xvfb: the main window on the intro screen, in play (with the game's own pictures), and on the
# result screen with the registration form filled in. Run by hand after a change the player can see, then commit them.
#
#     packaging/screenshots/update.sh [BUILD_DIR]     # default build/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
ctest --test-dir "$build" -R '^e2e_(StartUpTest|GameTest)$' --output-on-failure
artefacts=$build/e2e-artefacts
pick() {
    local found=("$artefacts"/$1)
    [ -f "${found[0]}" ] || { echo "update.sh: no $1 in $artefacts" >&2; exit 1; }
    cp "${found[0]}" "$here/$2"
    echo "$2 from ${found[0]#"$build"/}"
}
pick 'StartUpTest.*/*-main-window.png' intro.png
pick 'StartUpTest.*/*-in-play.png' game.png
pick 'GameTest.*/*-form-filled.png' result.png
