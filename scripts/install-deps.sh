#!/usr/bin/env bash
# Installs what the build, the game, the ranking server and the tests need on Debian 12, and only
# what is missing. Fonts without recommends: recommended packages drag in other CJK fonts that
# would hide a missing one.
set -euo pipefail

packages=(
    cmake ninja-build g++ ccache pkg-config python3 clang-format
    qt6-base-dev qt6-base-dev-tools
    libsdl2-mixer-dev libjpeg-dev libboost-dev
    libsqlite3-dev libpq-dev postgresql nginx-light
    libgtest-dev libgmock-dev
    xdg-utils fontconfig fonts-ipafont-gothic fonts-liberation2 fonts-dejavu-core
    dpkg-dev file lintian desktop-file-utils appstream x11-apps netpbm xvfb xdotool
    x11-utils libjpeg-turbo-progs
    clang-14 libclang-rt-14-dev
)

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
