#!/usr/bin/env python3
"""Fails when the layers of the game point anywhere but down.

The game's layers, lowest first: net < platform < {sound, widgets} < {game, result, ranking} < app.
A folder may use itself and the layers below it; the peers on one level never use each other. net
is the protocol library that the ranking server links too, so it knows neither Qt nor any other
folder of ours, and the server uses nothing of the game but net.

The build holds most of this: each folder is a library that links only the folders beneath it, and
sees only their headers (cmake/HakodropLayer.cmake). This script checks what the build cannot see:
that each folder's CMakeLists.txt links along the graph below and nowhere else, and that no file
reaches around the libraries with a relative "../" include.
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


ALLOWED = {folder: reachable(folder) for folder in BELOW}
ALLOWED["server"] = {"net", "server"}
QT_FREE = {"net", "server"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
LINKS = re.compile(r"\bhakodrop_(\w+)\b(?!\()")


def layer_of(path):
    """The layer a source file belongs to, or None for files the rule does not cover."""
    parts = path.relative_to(ROOT).parts
    if parts[0] == "src" and len(parts) > 2 and parts[1] in BELOW:
        return parts[1]
    if parts[:2] == ("server", "src"):
        return "server"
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
    return found


if __name__ == "__main__":
    result = include_problems() + link_problems()
    for line in result:
        print(line)
    print(f"{len(result)} problem(s) against the layer rule" if result else "layers: every include and link points down")
    sys.exit(1 if result else 0)
