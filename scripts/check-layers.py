#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own.

The game's layers, lowest first: net < common < {game, result, ranking} < app. A folder may include
from itself and from the layers below it; game, result and ranking are peers and never include
each other. net is the protocol library that the ranking server links too, so it knows neither Qt
nor any other folder of ours, and the server includes nothing of the game but net.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
# For each folder: the folders its files may include from (itself included).
ALLOWED = {
    "net": {"net"},
    "common": {"net", "common"},
    "game": {"net", "common", "game"},
    "result": {"net", "common", "result"},
    "ranking": {"net", "common", "ranking"},
    "app": {"net", "common", "game", "result", "ranking", "app"},
}
QT_FREE = {"net", "server"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    """The layer a source file belongs to, or None for files the rule does not cover."""
    parts = path.relative_to(ROOT).parts
    if parts[0] == "src" and len(parts) > 2 and parts[1] in ALLOWED:
        return parts[1]
    if parts[:2] == ("server", "src"):
        return "server"
    return None


def problems():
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
            if "/" not in name:
                continue  # the folder's own headers and its generated ui_*.h
            target = name.split("/", 1)[0]
            if layer == "server":
                if target != "net":
                    found.append(f"{where}: the server includes nothing of the game but net/: \"{name}\"")
            elif target in ALLOWED and target not in ALLOWED[layer]:
                found.append(f"{where}: {layer}/ may not include from {target}/: \"{name}\"")
    return found


if __name__ == "__main__":
    result = problems()
    for line in result:
        print(line)
    print(f"{len(result)} include(s) against the layer rule" if result else "layers: every include points down")
    sys.exit(1 if result else 0)
