#!/usr/bin/env bash
# Installs what the build, the game and the ranking server need on Debian 12, and with --tests
# what the tests need as well, only what is missing. The test-only packages include servers
# (PostgreSQL, nginx) that Debian starts as system services when they are installed: a player's
# run.sh never brings them. Fonts without recommends: recommended packages drag in other CJK
# fonts that would hide a missing one.
set -euo pipefail

packages=(
    cmake ninja-build g++ ccache pkg-config python3
    qt6-base-dev qt6-base-dev-tools qt6-wayland
    libasound2-dev libxcb1-dev libjpeg-dev libboost-dev
    libsqlite3-dev libpq-dev zlib1g-dev libsystemd-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev
    xdg-utils fontconfig fonts-ipafont-gothic fonts-liberation2 fonts-dejavu-core
    dpkg-dev file
)
if [ "${1:-}" = --tests ]; then
    packages+=(
        clang-format postgresql nginx-light
        lintian desktop-file-utils appstream
        x11-apps x11-utils netpbm xvfb xdotool libjpeg-turbo-progs
        clang-14 libclang-rt-14-dev
        stress-ng devscripts e2fsprogs prometheus
        sway weston grim xwayland wtype libwayland-dev wayland-protocols
        gnome-shell dbus-daemon dbus-user-session
        default-jre-headless chromium
    )
    # npm for the website's checkers (scripts/install-web-checkers.sh); a Node.js from elsewhere
    # brings its own.
    command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
