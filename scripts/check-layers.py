#!/usr/bin/env python3
"""Fails when the layers of the game or of the ranking server point anywhere but down.

The game's layers, lowest first: net < platform < {sound, widgets} < {game, result, ranking} < app.
A folder may use itself and the layers below it; the peers on one level never use each other. net
is the protocol library that the ranking server links too, so it knows neither Qt nor any other
folder of ours, and the server uses nothing of the game but net.

The server's layers (server/src), lowest first: base, model < storage < service < web < http <
daemon. A folder sees what it links and what those pass on; the service keeps the storage to
itself, so web and http never see a Storage; the daemon opens the storage it hands down.

The build holds most of this: each folder is a library that links only the folders beneath it, and
sees only their headers (cmake/HakodropLayer.cmake). This script checks what the build cannot see:
that each folder's CMakeLists.txt links along the graphs below and nowhere else, that no file
reaches around the libraries with a relative "../" include, and that docs/architecture.md and
docs/ranking-server.md name every folder of the server.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# For each folder: the folders it may use (itself included).
BELOW = {
    "net": set(),
    "platform": {"net"},
    "sound": {"platform"},
    "widgets": {"platform"},
    "game": {"sound", "widgets"},
    "result": {"sound", "widgets"},
    "ranking": {"widgets"},
    "app": {"game", "result", "ranking"},
}


def reachable(folder):
    seen = {folder}
    for below in BELOW[folder]:
        seen |= reachable(below)
    return seen


# For each folder of the server: the folders it links that its dependants see too, and those it
# keeps to itself ("net" is the game's protocol library).
SERVER = {
    "base": (set(), set()),
    "model": ({"net"}, set()),
    "storage": ({"model", "base"}, set()),
    "service": ({"model", "base"}, {"storage"}),
    "web": ({"service"}, set()),
    "http": ({"web"}, set()),
    "daemon": ({"http", "storage"}, set()),
}


def passed_on(folder):
    """What a folder's dependants see of it: itself and what it links publicly, all the way down."""
    if folder == "net":
        return {"net"}
    seen = {folder}
    for below in SERVER[folder][0]:
        seen |= passed_on(below)
    return seen


def visible(folder):
    seen = {folder}
    for below in SERVER[folder][0] | SERVER[folder][1]:
        seen |= passed_on(below)
    return seen


ALLOWED = {folder: reachable(folder) for folder in BELOW}
GAME_FOLDERS = set(BELOW)
SERVER_ALLOWED = {folder: visible(folder) for folder in SERVER}
QT_FREE = {"net"} | {f"server/{folder}" for folder in SERVER}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINKS = re.compile(r"\bhakodrop_(\w+)\b(?!\()")


def layer_of(path):
    """The layer a source file belongs to, or None for files the rule does not cover."""
    parts = path.relative_to(ROOT).parts
    if parts[0] == "src" and len(parts) > 2 and parts[1] in BELOW:
        return parts[1]
    if parts[:2] == ("server", "src") and len(parts) > 3 and parts[2] in SERVER:
        return "server/" + parts[2]
    if parts[:2] == ("server", "src"):
        return "server/"
    return None


def include_problems():
    found = []
    files = [p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".h")]
    files += [p for p in (ROOT / "server" / "src").rglob("*") if p.suffix in (".cpp", ".h")]
    for path in sorted(files):
        layer = layer_of(path)
        if layer is None:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, name = match.groups()
            where = f"{path.relative_to(ROOT)}:{number}"
            if bracket == "<":
                if layer in QT_FREE and re.match(r"Q[A-Za-z]*(/|$)", name):
                    found.append(f"{where}: {layer}/ must stay free of Qt: <{name}>")
                continue
            if ".." in name.split("/"):
                found.append(f"{where}: a relative include reaches around the libraries: \"{name}\"")
                continue
            if layer.startswith("server/"):
                folder = layer.split("/", 1)[1]
                target = name.split("/", 1)[0] if "/" in name else None
                if folder not in SERVER:
                    found.append(f"{where}: server sources live in a layer's folder: {sorted(SERVER)}")
                elif target is None:
                    found.append(f"{where}: includes are rooted at server/src: \"{name}\"")
                elif (target in SERVER or target in GAME_FOLDERS) and target not in SERVER_ALLOWED[folder]:
                    found.append(f"{where}: server/{folder}/ may not include from {target}/: \"{name}\"")
                continue
            target = name.split("/", 1)[0] if "/" in name else layer
            if target in ALLOWED and target not in ALLOWED[layer]:
                found.append(f"{where}: {layer}/ may not include from {target}/: \"{name}\"")
    return found


def link_problems():
    found = []
    for folder, below in BELOW.items():
        lists = ROOT / "src" / folder / "CMakeLists.txt"
        linked = set(LINKS.findall(lists.read_text(encoding="utf-8"))) - {folder}
        for wrong in sorted(linked - below):
            found.append(f"{lists.relative_to(ROOT)}: {folder} may not link hakodrop_{wrong}")
        for missing in sorted(below - linked):
            found.append(f"{lists.relative_to(ROOT)}: {folder} should link hakodrop_{missing}")
    for folder, (public, private) in SERVER.items():
        lists = ROOT / "server" / "src" / folder / "CMakeLists.txt"
        if not lists.exists():
            found.append(f"{lists.relative_to(ROOT)}: missing; each server folder is a library")
            continue
        text = lists.read_text(encoding="utf-8")
        private_text = text.split("PRIVATE_LINKS", 1)[1] if "PRIVATE_LINKS" in text else ""
        public_text = text.split("PRIVATE_LINKS", 1)[0]
        public_text = public_text.split("LINKS", 1)[1] if "LINKS" in public_text else ""
        for kind, want, part in (("LINKS", public, public_text), ("PRIVATE_LINKS", private, private_text)):
            linked = {server_name(n) for n in LINKS.findall(part.split(")", 1)[0])}
            for wrong in sorted(linked - want):
                found.append(f"{lists.relative_to(ROOT)}: {folder} may not link {wrong} ({kind})")
            for missing in sorted(want - linked):
                found.append(f"{lists.relative_to(ROOT)}: {folder} should link {missing} ({kind})")
    return found


def server_name(link):
    """The folder a hakodrop_ library name stands for: server_web is web, net is the game's net."""
    return link[len("server_"):] if link.startswith("server_") else link


def doc_problems():
    found = []
    for doc in ("docs/architecture.md", "docs/ranking-server.md"):
        text = (ROOT / doc).read_text(encoding="utf-8")
        for folder in SERVER:
            if f"server/src/{folder}/" not in text:
                found.append(f"{doc}: the server's layer server/src/{folder}/ is not described")
    folders = {p.name for p in (ROOT / "server" / "src").iterdir() if p.is_dir()}
    for stray in sorted(folders - set(SERVER)):
        found.append(f"server/src/{stray}/: not a layer of the server (scripts/check-layers.py)")
    return found


if __name__ == "__main__":
    result = include_problems() + link_problems() + doc_problems()
    for line in result:
        print(line)
    print(f"{len(result)} problem(s) against the layer rule" if result else "layers: every include and link points down")
    sys.exit(1 if result else 0)
