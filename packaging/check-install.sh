#!/usr/bin/env bash
# The install check: builds both Debian packages from a finished build, checks them with lintian,
# unpacks them into a throw-away root (dpkg -x, so the system itself is never touched), checks
# the installed programs' hardening, the systemd units and the maintainer scripts (run against
# that root), starts the installed server as its units would, and checks the installed game as a
# desktop would start it: its .desktop entry's command is the installed program, and that
# program comes up under its own Xvfb to its main window, with the current-top line filled from
# the installed ranking server.
#
#     packaging/check-install.sh BUILD_DIR MAINTAINER
set -euo pipefail
usage="usage: check-install.sh BUILD_DIR MAINTAINER"
build=$(cd "${1:?$usage}" && pwd)
maintainer=${2:?$usage}
work=$(mktemp -d)

server_pid= xvfb_pid= game_pid= notify_pid=
cleanup() {
    for pid in $game_pid $server_pid $xvfb_pid $notify_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "check-install: $*" >&2
    exit 1
}

echo "== Packages"
(cd "$build" && env -u SOURCE_DATE_EPOCH cpack -B "$work/packages" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
game_deb=$(echo "$work"/packages/hakodrop_*.deb)
server_deb=$(echo "$work"/packages/hakodrop-ranking-server_*.deb)
[ -f "$game_deb" ] && [ -f "$server_deb" ] || fail "cpack did not build both packages"
# Reproducible: built again, a second later at least, the packages are the same bytes, and every
# file in them bears the time of the last changelog entry.
epoch=$(dpkg-parsechangelog -l "$(dirname "$0")/changelog" -S Timestamp)
sleep 1
(cd "$build" && env -u SOURCE_DATE_EPOCH cpack -B "$work/again" >"$work/cpack-again.log" 2>&1) || {
    cat "$work/cpack-again.log" >&2
    fail "cpack failed the second time"
}
for deb in "$game_deb" "$server_deb"; do
    again=$work/again/${deb##*/}
    [ "$(sha256sum <"$deb")" = "$(sha256sum <"$again")" ] ||
        fail "${deb##*/} differs when built again"
    times=$(dpkg-deb --fsys-tarfile "$deb" | python3 -c '
import sys, tarfile
print(" ".join(sorted({str(m.mtime) for m in tarfile.open(fileobj=sys.stdin.buffer, mode="r|")})))')
    [ "$times" = "$epoch" ] || fail "${deb##*/} holds files of the times $times, not $epoch"
done
echo "built twice, byte for byte the same; every file dated $epoch"
for deb in "$game_deb" "$server_deb"; do
    echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
        fail "$(basename "$deb")'s maintainer is '$(dpkg-deb -f "$deb" Maintainer)', not '$maintainer'"
done
# Any tag fails the check, down to the pedantic ones. Lintian complains about being run as root
# (CI is), which is no tag.
status=0
lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$game_deb" "$server_deb" \
    >"$work/lintian.log" 2>&1 || status=$?
grep -v "root privileges" "$work/lintian.log" || true
[ "$status" -eq 0 ] || fail "lintian reports tags"
[ "$(dpkg-deb --ctrl-tarfile "$game_deb" | tar -xOf - ./conffiles)" = /etc/hakodrop/Hakodrop.ini ] ||
    fail "/etc/hakodrop/Hakodrop.ini is not the game package's conffile"

echo "== Installed files"
root=$work/root
dpkg -x "$game_deb" "$root"
dpkg -x "$server_deb" "$root"
private=$root/usr/lib/hakodrop
desktop=$(echo "$root"/usr/share/applications/*.desktop)
desktop-file-validate "$desktop"
# Every remark counts, pedantic ones included, but one: the component's id has capitals, as the
# desktop entry's name, the Wayland app_id and the X11 class that it must equal have them.
appstreamcli validate --pedantic --strict --no-net "$root"/usr/share/metainfo/*.metainfo.xml \
    >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log" >&2; fail "the metainfo does not validate"; }
remarks=$(grep -E '^[EWIP]: ' "$work/appstream.log" | grep -v ': cid-contains-uppercase-letter ' || true)
[ -z "$remarks" ] || fail "appstreamcli remarks on the metainfo: $remarks"
# The metainfo declares the online features: a registered result shows the player's name, age,
# sex and comment on the public ranking page, under the operator's moderation.
for attribute in 'social-info">intense' 'social-chat">moderate'; do
    grep -q "<content_attribute id=\"$attribute<" "$root"/usr/share/metainfo/*.metainfo.xml ||
        fail "the metainfo's content rating lacks $attribute"
done
# The screenshots it names are the ones in packaging/screenshots/, at the sizes it gives.
python3 - "$root"/usr/share/metainfo/*.metainfo.xml "$(dirname "$0")/screenshots" <<'PY' ||
import os, struct, sys, xml.etree.ElementTree as tree
images = tree.parse(sys.argv[1]).getroot().findall('./screenshots/screenshot/image')
assert images, 'no screenshots'
for image in images:
    path = os.path.join(sys.argv[2], image.text.rsplit('/packaging/screenshots/', 1)[1])
    with open(path, 'rb') as png:
        width, height = struct.unpack('>II', png.read(24)[16:24])
    assert (str(width), str(height)) == (image.get('width'), image.get('height')), path
PY
    fail "the metainfo's screenshots are not those of packaging/screenshots/"
# Docks and window switchers find the entry by the class of the game's windows.
desktop_id=$(basename "$desktop" .desktop)
[ "$(sed -n 's/^StartupWMClass=//p' "$desktop")" = "$desktop_id" ] ||
    fail "the desktop entry's StartupWMClass is not its own name, $desktop_id"

# The desktop entry's command, looked up in the PATH folders the package uses, is the program.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
command=${exec_line%% *}
launcher= program=
for folder in usr/games usr/bin; do
    launcher=$root/$folder/$command
    [ -L "$launcher" ] && program=$(readlink -f "$launcher") && break
done
[ "$program" = "$private/hakodrop" ] ||
    fail "the desktop entry runs '$command', which is not the installed $private/hakodrop"
# The pictures and sounds lie in the data folder, and the game finds each beside its program.
media=("$root"/usr/share/hakodrop/*)
[ -f "${media[0]}" ] || fail "/usr/share/hakodrop holds no pictures or sounds"
for file in "${media[@]}"; do
    [ "$(readlink -f "$private/${file##*/}")" = "$file" ] ||
        fail "${file#"$root"} has no link beside the game's program"
done
[ "$(readlink "$private/Hakodrop.ini")" = /etc/hakodrop/Hakodrop.ini ] ||
    fail "$private/Hakodrop.ini does not lead to /etc/hakodrop/Hakodrop.ini"
for file in usr/share/man/man6/hakodrop.6.gz usr/share/man/man8/hakodrop-ranking-server.8.gz \
    usr/share/icons/hicolor/scalable/apps/hakodrop.svg \
    usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/hakodrop.png; do
    [ -f "$root/$file" ] || fail "/$file is missing"
done
# The licence: MIT for every file, in Debian's copyright file of each package and in the metainfo.
for package in hakodrop hakodrop-ranking-server; do
    awk '/^Files: \*$/ { files = 1 } files && /^$/ { exit } files && /^License: MIT$/ { mit = 1 }
        END { exit !mit }' "$root/usr/share/doc/$package/copyright" ||
        fail "/usr/share/doc/$package/copyright does not name MIT for every file"
done
grep -q "<project_license>MIT</project_license>" "$root"/usr/share/metainfo/*.metainfo.xml ||
    fail "the metainfo does not name MIT as the project's licence"

echo "== Hardening"
# What a Debian package build asks for, checked in the installed programs: every check of
# hardening-check, and control-flow protection only where dpkg-buildflags has a "branch" feature
# to ask for it (Debian 12's has none).
branch=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --query-features hardening |
    awk '/^Feature:/ { feature = $2 } feature == "branch" && /^Enabled: yes$/ { print "yes" }')
checks=()
[ -n "$branch" ] || checks+=(--nocfprotection)
for binary in "$private/hakodrop" "$root/usr/sbin/hakodrop-ranking-server"; do
    hardening-check "${checks[@]}" "$binary" >"$work/hardening.log" 2>&1 || {
        cat "$work/hardening.log" >&2
        fail "${binary#"$root"} lacks Debian's hardening" \
            "(-DHAKODROP_DPKG_BUILDFLAGS=ON, as the ci and release presets have it)"
    }
    cat "$work/hardening.log"
done

echo "== systemd units"
units=$root/usr/lib/systemd/system
socket_unit=$units/hakodrop-ranking-server.socket
service_unit=$units/hakodrop-ranking-server.service
[ -f "$socket_unit" ] && [ -f "$service_unit" ] ||
    fail "the server package lacks its socket or its service unit"
# The socket listens on a port of 127.0.0.1 that needs no privilege, and the packaged settings
# point the game there.
listen=$(sed -n 's/^ListenStream=//p' "$socket_unit")
socket_port=${listen#127.0.0.1:}
[[ $listen == 127.0.0.1:* && $socket_port =~ ^[0-9]+$ ]] && [ "$socket_port" -ge 1024 ] ||
    fail "the socket listens on '$listen', not on an unprivileged port of 127.0.0.1"
settings=$root/etc/hakodrop/Hakodrop.ini
grep -qx "Host=localhost:$socket_port" "$settings" &&
    grep -qx "Path=http://localhost:$socket_port/hakodrop_ranking/" "$settings" ||
    fail "the packaged settings do not point at the socket's port $socket_port"
read -ra service_command <<<"$(sed -n 's/^ExecStart=//p' "$service_unit")"
service_program=${service_command[0]}
[ -x "$root$service_program" ] && [ ! -L "$root$service_program" ] ||
    fail "the service runs $service_program, which the server package does not install"
if command -v systemd-analyze >/dev/null; then
    # Copies of the units, whose ExecStart runs the program where the throw-away root holds it.
    # Whatever it says (an unknown key, a socket without its service) is a fault.
    mkdir "$work/units"
    cp "$socket_unit" "$work/units/"
    sed "s|^ExecStart=$service_program |ExecStart=$root$service_program |" "$service_unit" \
        >"$work/units/${service_unit##*/}"
    status=0
    systemd-analyze verify --man=no "$work/units"/* >"$work/verify.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && [ ! -s "$work/verify.log" ] ||
        { cat "$work/verify.log" >&2; fail "systemd-analyze finds fault with the units"; }
    echo "systemd-analyze verify: no remarks"
else
    grep -qx "Type=notify" "$service_unit" ||
        fail "the service does not wait for the server to say it is ready"
    grep -qx "WantedBy=sockets.target" "$socket_unit" || fail "the socket cannot be enabled"
fi

echo "== Maintainer scripts"
# Run against the throw-away root, as dpkg --root runs them (DPKG_ROOT): deb-systemd-helper keeps
# its links and state there. This machine's systemd is never asked: a systemctl or
# deb-systemd-invoke that the scripts call comes from the stubs here, and fails the check.
dpkg-deb -e "$server_deb" "$work/control"
mkdir "$work/stubs"
for stub in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$work/stub-calls" >"$work/stubs/$stub"
    chmod +x "$work/stubs/$stub"
done
export DPKG_MAINTSCRIPT_PACKAGE=hakodrop-ranking-server
maintainer_script() {
    DPKG_ROOT=$root DPKG_MAINTSCRIPT_NAME=$1 PATH=$work/stubs:$PATH "$work/control/$1" "${@:2}" ||
        fail "$* failed"
}
helper() { DPKG_ROOT=$root deb-systemd-helper "$@" >/dev/null; }
socket_link=$root/etc/systemd/system/sockets.target.wants/hakodrop-ranking-server.socket
service_link=$root/etc/systemd/system/multi-user.target.wants/hakodrop-ranking-server.service
maintainer_script postinst configure
[ "$(readlink "$socket_link")" = /usr/lib/systemd/system/hakodrop-ranking-server.socket ] ||
    fail "postinst did not enable the socket"
[ ! -L "$service_link" ] || fail "postinst enabled the service, which the socket starts"
# An upgrade keeps an admin's choice: the socket disabled stays so.
helper disable hakodrop-ranking-server.socket
maintainer_script postinst configure 1.0
[ ! -L "$socket_link" ] || fail "an upgrade enabled the socket that the admin had disabled"
# The admin's enabled service and the ranking go with a purge, as do the package's links.
helper enable hakodrop-ranking-server.socket
mkdir -p "$(dirname "$service_link")" "$root/var/lib/private/hakodrop"
ln -s /usr/lib/systemd/system/hakodrop-ranking-server.service "$service_link"
ln -s private/hakodrop "$root/var/lib/hakodrop"
maintainer_script prerm remove
maintainer_script postrm remove
maintainer_script postrm purge
left=$(find "$root/etc" -path "$root/etc/systemd/*" -type l)
for path in var/lib/hakodrop var/lib/private/hakodrop; do
    if [ -e "$root/$path" ] || [ -L "$root/$path" ]; then
        left+=" /$path"
    fi
done
[ -z "$left" ] || fail "purge left behind: $left"
[ ! -e "$work/stub-calls" ] ||
    fail "the maintainer scripts asked this machine's systemd: $(cat "$work/stub-calls")"
echo "postinst enables the socket alone and keeps an admin's disable; purge leaves nothing"

echo "== Installed server, as its units start it"
# What systemd does with the two units, on a free port rather than the socket's own (this
# machine may serve its ranking there): the listening socket handed over as descriptor 3
# (LISTEN_FDS), and a notify socket where the service says it is ready (Type=notify). The
# command is the service's ExecStart, with a database of the check's own.
service_command[0]=$root$service_program
database=
for i in "${!service_command[@]}"; do
    if [ "${service_command[$i]}" = --database ]; then
        database=${service_command[$((i + 1))]}
        service_command[$((i + 1))]=$work/ranking.sqlite3
    fi
done
[ -n "$database" ] || fail "the service names no database"
python3 -c '
import socket, sys
receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
receiver.bind(sys.argv[1])
with open(sys.argv[2], "ab", buffering=0) as log:
    while True:
        log.write(receiver.recv(4096) + b"\n")
' "$work/notify" "$work/notify.log" &
notify_pid=$!
for _ in $(seq 300); do
    [ -S "$work/notify" ] && break
    sleep 0.1
done
[ -S "$work/notify" ] || fail "the notify socket did not come up"
# The listening socket, then the server in this same process (exec), as LISTEN_PID asks.
python3 -c '
import os, socket, sys
listener = socket.create_server((sys.argv[1], 0))
with open(sys.argv[2] + ".new", "w") as out:
    out.write(str(listener.getsockname()[1]))
os.rename(sys.argv[2] + ".new", sys.argv[2])
fd = listener.detach()
if fd != 3:
    os.dup2(fd, 3)
    os.close(fd)
os.set_inheritable(3, True)
os.environ.update(LISTEN_FDS="1", LISTEN_PID=str(os.getpid()), NOTIFY_SOCKET=sys.argv[3])
os.execv(sys.argv[4], sys.argv[4:])
' "${listen%:*}" "$work/port" "$work/notify" "${service_command[@]}" \
    >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 600); do
    grep -qx "READY=1" "$work/notify.log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; fail "the server ended"; }
    sleep 0.1
done
grep -qx "READY=1" "$work/notify.log" 2>/dev/null ||
    { cat "$work/server.err" >&2; fail "the server did not say it was ready within 60 seconds"; }
port=$(cat "$work/port")
echo "the server is ready on the handed-over socket, port $port"

get() {
    timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" &&
        printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n" "$2" "$1" >&3 &&
        cat <&3' get "$port" "/hakodrop_ranking/$1" | sed -n '/^\r$/,$p' | tail -n +2
}
# One entry with the highest score there is, so the line has points to show.
[ "$(get 'post_ranking.php?point=2340&name=check&age=&sex=-1&comment=&percent=100')" = OK. ] ||
    fail "the installed server did not take a registration"
[ "$(get 'get_top30ranking.php?num=0')" = "$(printf '1\tcheck\t2340')" ] ||
    fail "the installed server does not answer row 0 with the registration"

# The packaged settings, pointed at this server, as the player's own file; the system's, in the
# place of /etc in the throw-away root, at a port where nothing listens. The line fills only
# when the player's file wins.
mkdir -p "$work/config/hakodrop"
sed -e "s|^Host=.*|Host=127.0.0.1:$port|" \
    -e "s|^Path=.*|Path=http://127.0.0.1:$port/hakodrop_ranking/|" \
    "$root/etc/hakodrop/Hakodrop.ini" >"$work/config/hakodrop/Hakodrop.ini"
sed -e "s|^Host=.*|Host=127.0.0.1:1|" -e "s|^Path=.*|Path=http://127.0.0.1:1/hakodrop_ranking/|" \
    "$root/etc/hakodrop/Hakodrop.ini" >"$work/Hakodrop.ini"
ln -sfn "$work/Hakodrop.ini" "$private/Hakodrop.ini"

echo "== Installed game"
exec 4>"$work/display"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -dpi 96 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 4>&-
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=":$(cat "$work/display")"
# The game runs from the command the desktop entry names, as a desktop would start it.
QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME=$work/config "$launcher" >"$work/game.log" 2>&1 &
game_pid=$!

# The main window: the visible "Hakodrop" window that is neither the full-screen backdrop nor the
# splash. Its current-top line shows "ただいまのトップ： <データ取得中...>" until a refresh
# succeeds; filled with points and a time it is far wider. The line is underlined in navy, so
# the longest run of navy pixels in a row of the window is its width.
navy_run() {
    xwd -silent -id "$1" | xwdtopnm 2>/dev/null | pamtopnm -plain | tr -s ' \n' '\n\n' | tail -n +5 |
        awk -v w="$2" '{ v[n % 3] = $1; n++ }
            n % 3 == 0 { x = (n / 3 - 1) % w; if (x == 0) run = 0
                         run = (v[0] == 0 && v[1] == 0 && v[2] == 128) ? run + 1 : 0
                         if (run > best) best = run }
            END { print best + 0 }'
}
window=
for _ in $(seq 300); do
    kill -0 "$game_pid" 2>/dev/null || { cat "$work/game.log" >&2; fail "the game ended"; }
    for id in $(xdotool search --onlyvisible --name '^Hakodrop$' 2>/dev/null); do
        eval "$(xdotool getwindowgeometry --shell "$id")"
        [ "$WIDTH" -lt 1280 ] && [ "$HEIGHT" -gt 400 ] && window=$id && break
    done
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "the installed game showed no main window within 30 seconds"
# The line is filled before the window shows; give its first paint a moment all the same.
width=0
for _ in $(seq 10); do
    width=$(navy_run "$window" "$WIDTH")
    [ "$width" -gt 230 ] && break
    sleep 0.5
done
[ "$width" -gt 230 ] ||
    fail "the current-top line was not filled from the installed server (underline $width px)"
echo "main window $window is up; its current-top line is $width px wide"
[ "$(xprop -id "$window" -notype WM_CLASS)" = "WM_CLASS = \"hakodrop\", \"$desktop_id\"" ] ||
    fail "the main window's class is not the desktop entry's: $(xprop -id "$window" WM_CLASS)"
echo "check-install: the installed game starts and shows the installed server's top"
