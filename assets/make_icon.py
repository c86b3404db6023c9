#!/usr/bin/python3
"""Draws the desktop icon of Hakodrop: the falling box with its "?" sticker.

    /usr/bin/python3 assets/make_icon.py [output-directory]

Writes icon/hakodrop.svg and icon/hakodrop-N.png for the usual hicolor sizes.
Both come from the one shape list below, so the scalable icon and the pictures
cannot drift apart.  The "?" is drawn as strokes, not as text, so the SVG needs
no font on the machine that shows it.  Needs Debian's Python with python3-pil.
"""

import math
import os
import sys

from PIL import Image, ImageDraw

from make_assets import CARDBOARD, mix

CANVAS = 256
SIZES = (16, 32, 48, 64, 128, 256)
SUPERSAMPLE = 8

# A three-quarter view as in falling.jpg, but deeper, so the box reads as a box at 16 pixels.
X0, X1, Y0, Y1, DEPTH = 20.0, 176.0, 80.0, 236.0, 60.0
TAPE_HALF, TAPE_DROP = 17.0, 30.0
EDGE = 7.0
STICKER = (98.0, 166.0, 54.0)  # centre x, centre y, radius
STICKER_EDGE = 5.0
MARK_STROKE = 15.0
# The hook of the "?": an arc from lower left, over the top, to lower right, then the stem.
HOOK = (98.0, 147.0, 19.0, 160.0, 390.0)  # centre x, centre y, radius, start and end angle
STEM = ((98.0, 170.0), (98.0, 178.0))
DOT = (98.0, 198.0, 9.0)


def polar(cx, cy, r, degrees):
    a = math.radians(degrees)
    return (cx + r * math.cos(a), cy + r * math.sin(a))


def faces():
    top = [(X0, Y0), (X0 + DEPTH, Y0 - DEPTH), (X1 + DEPTH, Y0 - DEPTH), (X1, Y0)]
    side = [(X1, Y0), (X1 + DEPTH, Y0 - DEPTH), (X1 + DEPTH, Y1 - DEPTH), (X1, Y1)]
    cx = (X0 + X1) / 2.0
    tape_top = [(cx - TAPE_HALF, Y0), (cx - TAPE_HALF + DEPTH, Y0 - DEPTH),
                (cx + TAPE_HALF + DEPTH, Y0 - DEPTH), (cx + TAPE_HALF, Y0)]
    tape_front = [(cx - TAPE_HALF, Y0), (cx - TAPE_HALF, Y0 + TAPE_DROP),
                  (cx + TAPE_HALF, Y0 + TAPE_DROP), (cx + TAPE_HALF, Y0)]
    outline = [(X0, Y0), (X0, Y1), (X1, Y1), (X1 + DEPTH, Y1 - DEPTH), (X1 + DEPTH, Y0 - DEPTH),
               (X0 + DEPTH, Y0 - DEPTH), (X0, Y0)]
    inner = [(X0, Y0), (X1, Y0), (X1 + DEPTH, Y0 - DEPTH)]
    return top, side, tape_top, tape_front, outline, inner


def hex_colour(rgb):
    return "#%02x%02x%02x" % rgb


def points(pts):
    return " ".join("%g,%g" % p for p in pts)


def svg():
    c = {k: hex_colour(v) for k, v in CARDBOARD.items()}
    top, side, tape_top, tape_front, outline, inner = faces()
    hx, hy, hr, a0, a1 = HOOK
    start, end = polar(hx, hy, hr, a0), polar(hx, hy, hr, a1)
    large = 1 if a1 - a0 > 180 else 0
    hook = "M %g,%g A %g,%g 0 %d 1 %g,%g L %g,%g L %g,%g" % (
        start + (hr, hr, large) + end + STEM[0] + STEM[1])
    sx, sy, sr = STICKER
    dx, dy, dr = DOT
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{CANVAS}" height="{CANVAS}" viewBox="0 0 {CANVAS} {CANVAS}">
  <title>Hakodrop</title>
  <defs>
    <linearGradient id="front" x1="0" y1="{Y0:g}" x2="0" y2="{Y1:g}" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="{c['front_top']}"/>
      <stop offset="1" stop-color="{c['front_bottom']}"/>
    </linearGradient>
  </defs>
  <rect x="{X0:g}" y="{Y0:g}" width="{X1 - X0:g}" height="{Y1 - Y0:g}" fill="url(#front)"/>
  <polygon points="{points(top)}" fill="{c['top']}"/>
  <polygon points="{points(side)}" fill="{c['side']}"/>
  <polygon points="{points(tape_top)}" fill="{c['tape']}"/>
  <polygon points="{points(tape_front)}" fill="{c['tape']}" stroke="{c['tape_edge']}" stroke-width="2"/>
  <g fill="none" stroke="{c['edge']}" stroke-width="{EDGE:g}" stroke-linejoin="round" stroke-linecap="round">
    <polyline points="{points(outline)}"/>
    <polyline points="{points(inner)}"/>
    <line x1="{X1:g}" y1="{Y0:g}" x2="{X1:g}" y2="{Y1:g}"/>
  </g>
  <circle cx="{sx:g}" cy="{sy:g}" r="{sr:g}" fill="{c['label']}" stroke="{c['label_edge']}" stroke-width="{STICKER_EDGE:g}"/>
  <path d="{hook}" fill="none" stroke="{c['mark']}" stroke-width="{MARK_STROKE:g}" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="{dx:g}" cy="{dy:g}" r="{dr:g}" fill="{c['mark']}"/>
</svg>
"""


def png(size):
    s = size * SUPERSAMPLE / CANVAS
    big = CANVAS * s
    img = Image.new("RGBA", (round(big), round(big)), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    def sc(pts):
        return [(x * s, y * s) for x, y in pts]

    def dot(x, y, r, fill):
        d.ellipse([(x - r) * s, (y - r) * s, (x + r) * s, (y + r) * s], fill=fill)

    def stroke(pts, width, fill):
        # Pillow's lines have square ends; round caps and joints keep them like the SVG's.
        d.line(sc(pts), fill=fill, width=round(width * s), joint="curve")
        for x, y in pts:
            dot(x, y, width / 2, fill)

    top, side, tape_top, tape_front, outline, inner = faces()
    for y in range(round(Y0 * s), round(Y1 * s) + 1):
        t = (y / s - Y0) / (Y1 - Y0)
        d.line([(X0 * s, y), (X1 * s, y)], fill=mix(CARDBOARD["front_top"], CARDBOARD["front_bottom"], t))
    d.polygon(sc(top), fill=CARDBOARD["top"])
    d.polygon(sc(side), fill=CARDBOARD["side"])
    d.polygon(sc(tape_top), fill=CARDBOARD["tape"])
    d.polygon(sc(tape_front), fill=CARDBOARD["tape"], outline=CARDBOARD["tape_edge"], width=round(2 * s))
    stroke(outline, EDGE, CARDBOARD["edge"])
    stroke(inner, EDGE, CARDBOARD["edge"])
    stroke([(X1, Y0), (X1, Y1)], EDGE, CARDBOARD["edge"])

    sx, sy, sr = STICKER
    half = STICKER_EDGE / 2
    dot(sx, sy, sr + half, CARDBOARD["label_edge"])
    dot(sx, sy, sr - half, CARDBOARD["label"])
    hx, hy, hr, a0, a1 = HOOK
    # Pillow's arc grows inwards from its box: widen the box by half a stroke to centre it.
    ar = hr + MARK_STROKE / 2
    d.arc([(hx - ar) * s, (hy - ar) * s, (hx + ar) * s, (hy + ar) * s], a0, a1,
          fill=CARDBOARD["mark"], width=round(MARK_STROKE * s))
    for a in (a0, a1):
        dot(*polar(hx, hy, hr, a), MARK_STROKE / 2, CARDBOARD["mark"])
    stroke([polar(hx, hy, hr, a1), STEM[0], STEM[1]], MARK_STROKE, CARDBOARD["mark"])
    dot(*DOT, CARDBOARD["mark"])
    return img.resize((size, size), Image.LANCZOS)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    folder = os.path.join(out, "icon")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "hakodrop.svg"), "w", encoding="utf-8") as f:
        f.write(svg())
    for size in SIZES:
        # No time stamp or other text chunk: the same script gives the same bytes.
        png(size).save(os.path.join(folder, "hakodrop-%d.png" % size), optimize=True)


if __name__ == "__main__":
    main()
