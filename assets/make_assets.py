#!/usr/bin/python3
"""Draws and synthesises every picture and sound of Hakodrop.

Run with Debian's Python (python3-pil is the only extra package):

    /usr/bin/python3 assets/make_assets.py [output-directory]

The output directory defaults to the directory of this script.  The output is
deterministic: every random choice comes from a seeded generator.

Fonts used (all from Debian packages):
    /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf   (fonts-dejavu-core)
    /usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf     (fonts-ipafont-gothic)
"""

import math
import os
import random
import struct
import sys
import wave

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

FONT_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
FONT_JAPANESE = "/usr/share/fonts/opentype/ipafont-gothic/ipagp.ttf"

BOX_W, BOX_H = 55, 66
TITLE_W, TITLE_H = 600, 250
# The splash draws its version digit here; keep the picture quiet underneath.
VERSION_AREA = (548, 168, 588, 239)

SAMPLE_RATE = 22050
PEAK = 10 ** (-3.0 / 20.0)  # -3 dBFS


# ---------------------------------------------------------------------------
# Pictures
# ---------------------------------------------------------------------------


def font(path, size):
    return ImageFont.truetype(path, size)


def mix(c1, c2, t):
    return tuple(int(round(a + (b - a) * t)) for a, b in zip(c1, c2))


def save_jpeg(img, path):
    # Baseline, no chroma subsampling: the small pictures have thin dark lines
    # that 4:2:0 would smear into coloured fringes.
    img.convert("RGB").save(path, "JPEG", quality=92, subsampling=0, optimize=False, progressive=False)


CARDBOARD = {
    "front_top": (222, 168, 104),
    "front_bottom": (196, 138, 76),
    "top": (240, 196, 132),
    "side": (168, 112, 58),
    "edge": (96, 58, 24),
    "tape": (236, 214, 160),
    "tape_edge": (190, 160, 100),
    "seam": (170, 120, 64),
    "label": (255, 255, 255),
    "mark": (200, 70, 40),
    "label_edge": (150, 96, 48),
}

HIT = {
    "front_top": (255, 214, 64),
    "front_bottom": (255, 170, 30),
    "top": (255, 236, 140),
    "side": (230, 140, 20),
    "edge": (150, 70, 0),
    "tape": (255, 246, 200),
    "tape_edge": (230, 190, 90),
    "seam": (220, 150, 30),
    "label": (230, 30, 40),
    "mark": (255, 255, 255),
    "label_edge": (150, 20, 20),
}


def draw_box(scale, colours, mark, bursts=False):
    """Returns an RGBA picture of a cardboard box, 55 x 66 units at `scale`.

    The box is drawn in a three-quarter view: front face, top with a taped
    seam, and right side.  `mark` is printed on a round sticker on the front.
    """
    s = scale
    w, h = int(round(BOX_W * s)), int(round(BOX_H * s))
    img = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    d = ImageDraw.Draw(img)

    def p(x, y):
        return (x * s, y * s)

    x0, x1, y0, y1, depth = 6.0, 42.0, 18.0, 60.0, 7.0
    edge_w = max(1, int(round(1.3 * s)))

    # Front face with a gentle vertical gradient.
    grad = Image.new("RGBA", (w, h))
    gd = ImageDraw.Draw(grad)
    for yy in range(h):
        t = min(1.0, max(0.0, (yy / s - y0) / (y1 - y0)))
        gd.line([(0, yy), (w, yy)], fill=mix(colours["front_top"], colours["front_bottom"], t) + (255,))
    mask = Image.new("L", (w, h), 0)
    ImageDraw.Draw(mask).rectangle([p(x0, y0), p(x1, y1)], fill=255)
    img.paste(grad, (0, 0), mask)

    top = [p(x0, y0), p(x0 + depth, y0 - depth), p(x1 + depth, y0 - depth), p(x1, y0)]
    side = [p(x1, y0), p(x1 + depth, y0 - depth), p(x1 + depth, y1 - depth), p(x1, y1)]
    d.polygon(top, fill=colours["top"])
    d.polygon(side, fill=colours["side"])

    # Packing tape over the flaps' seam and folding down the front.
    cx = (x0 + x1) / 2.0
    tw = 4.2
    d.polygon(
        [p(cx - tw, y0), p(cx - tw + depth, y0 - depth), p(cx + tw + depth, y0 - depth), p(cx + tw, y0)],
        fill=colours["tape"],
    )
    d.rectangle([p(cx - tw, y0), p(cx + tw, y0 + 7)], fill=colours["tape"])
    tape_line = max(1, int(round(0.6 * s)))
    d.line([p(cx - tw, y0), p(cx - tw, y0 + 7), p(cx + tw, y0 + 7), p(cx + tw, y0)], fill=colours["tape_edge"], width=tape_line)

    # Outlines of the three faces.
    d.line([p(x0, y0), p(x0, y1), p(x1, y1), p(x1 + depth, y1 - depth), p(x1 + depth, y0 - depth),
            p(x0 + depth, y0 - depth), p(x0, y0)], fill=colours["edge"], width=edge_w, joint="curve")
    d.line([p(x0, y0), p(x1, y0), p(x1 + depth, y0 - depth)], fill=colours["edge"], width=edge_w, joint="curve")
    d.line([p(x1, y0), p(x1, y1)], fill=colours["edge"], width=edge_w)

    # Sticker with the mark.
    scx, scy, r = cx, (y0 + 7 + y1) / 2.0 + 0.5, 14.0
    d.ellipse([p(scx - r, scy - r), p(scx + r, scy + r)], fill=colours["label"], outline=colours["label_edge"],
              width=max(1, int(round(1.0 * s))))
    f = font(FONT_BOLD, int(round(24 * s)))
    d.text(p(scx, scy + 0.5), mark, font=f, fill=colours["mark"], anchor="mm")

    if bursts:
        # Short rays around the box: the "hit" flash.
        ray = (235, 40, 30)
        rw = max(1, int(round(1.6 * s)))
        bx, by = (x0 + x1 + depth) / 2.0, (y0 - depth + y1) / 2.0
        for ang_deg in (-150, -120, -90, -60, -30, 150, 180, 0, 30, 60, 90, 120):
            a = math.radians(ang_deg)
            ux, uy = math.cos(a), math.sin(a)
            # Find where the ray leaves the box's bounding rectangle, then go a bit further.
            hw, hh = (x1 + depth - x0) / 2.0 + 1.5, (y1 - y0 + depth) / 2.0 + 1.5
            tx = hw / abs(ux) if abs(ux) > 1e-6 else 1e9
            ty = hh / abs(uy) if abs(uy) > 1e-6 else 1e9
            t0 = min(tx, ty)
            sx, sy = bx + ux * t0, by + uy * t0
            ex, ey = sx + ux * 5.0, sy + uy * 5.0
            sx, sy = max(0.8, min(BOX_W - 0.8, sx)), max(0.8, min(BOX_H - 0.8, sy))
            ex, ey = max(0.8, min(BOX_W - 0.8, ex)), max(0.8, min(BOX_H - 0.8, ey))
            if abs(ex - sx) + abs(ey - sy) > 1.5:
                d.line([p(sx, sy), p(ex, ey)], fill=ray, width=rw)
    return img


def small_box(colours, mark, bursts):
    ss = 8
    big = draw_box(ss, colours, mark, bursts)
    bg = Image.new("RGBA", big.size, (255, 255, 255, 255))
    bg.alpha_composite(big)
    return bg.convert("RGB").resize((BOX_W, BOX_H), Image.LANCZOS)


def make_falling(out):
    save_jpeg(small_box(CARDBOARD, "?", False), os.path.join(out, "falling.jpg"))


def make_clicking(out):
    save_jpeg(small_box(HIT, "!", True), os.path.join(out, "clicking.jpg"))


def make_title(out):
    ss = 2  # drawn at twice the size, then reduced for smooth edges
    W, H = TITLE_W * ss, TITLE_H * ss
    img = Image.new("RGBA", (W, H))
    d = ImageDraw.Draw(img)
    sky_top, sky_bottom = (198, 232, 255), (255, 255, 255)
    for y in range(H):
        t = min(1.0, y / (H * 0.75))
        d.line([(0, y), (W, y)], fill=mix(sky_top, sky_bottom, t * t * (3 - 2 * t)) + (255,))

    # Round clouds: white puffs with a faint blue underside.
    for cx, cy, puffs in ((95, 46, ((-34, 6, 18), (-12, -4, 24), (14, -10, 27), (40, 4, 18))),
                          (330, 30, ((-28, 4, 15), (-6, -6, 20), (18, -2, 17), (36, 6, 12))),
                          (505, 58, ((-30, 4, 16), (-8, -8, 22), (16, -4, 20), (36, 6, 13)))):
        cloud = Image.new("L", (W, H), 0)
        cd = ImageDraw.Draw(cloud)
        for dx, dy, r in puffs:
            x, y = cx + dx, cy + dy
            cd.ellipse([(x - r) * ss, (y - r) * ss, (x + r) * ss, (y + r) * ss], fill=255)
        left = min(cx + dx - r for dx, dy, r in puffs)
        right = max(cx + dx + r for dx, dy, r in puffs)
        cd.rectangle([left * ss, cy * ss, right * ss, (cy + 12) * ss], fill=0)
        cd.rounded_rectangle([(left + 6) * ss, (cy - 6) * ss, (right - 6) * ss, (cy + 12) * ss], radius=9 * ss, fill=255)
        cloud = cloud.filter(ImageFilter.GaussianBlur(0.8 * ss))
        underside = Image.new("RGBA", (W, H), (222, 238, 252, 0))
        underside.putalpha(cloud.point(lambda a: a * 235 // 255))
        img.alpha_composite(underside)
        top_part = cloud.transform(cloud.size, Image.AFFINE, (1, 0, 0, 0, 1, 3 * ss))
        body = Image.new("RGBA", (W, H), (255, 255, 255, 0))
        body.putalpha(ImageChops.multiply(cloud, top_part).point(lambda a: a * 235 // 255))
        img.alpha_composite(body)

    # Falling boxes, each with a few speed lines fading out above it:
    # (left, top, scale, angle).  None of them comes near the version digit.
    boxes = [
        (22, 36, 0.78, 8),
        (150, -8, 0.95, -10),
        (262, 62, 0.70, 14),
        (396, 6, 0.90, -6),
        (470, 96, 0.62, 10),
        (536, 20, 0.80, -12),
    ]
    for bx, by, sc, ang in boxes:
        box = draw_box(ss * sc, CARDBOARD, "?")
        box = box.rotate(ang, resample=Image.BICUBIC, expand=True)
        alpha = box.getchannel("A")
        lines = Image.new("RGBA", (W, H), (0, 0, 0, 0))
        ld = ImageDraw.Draw(lines)
        cxp = bx * ss + box.width / 2
        for k, off in enumerate((-0.22, 0.04, 0.28)):
            lx = cxp + off * box.width
            length = (26 + 10 * ((k + bx) % 3)) * ss * sc
            y_end = by * ss + box.height * 0.18
            steps = 24
            for j in range(steps):
                ya = y_end - length * (j + 1) / steps
                yb = y_end - length * j / steps
                ld.line([(lx, ya), (lx, yb)], fill=(110, 160, 205, int(170 * (1 - j / steps))), width=int(1.5 * ss))
        img.alpha_composite(lines)
        shadow = Image.new("RGBA", box.size, (40, 80, 120, 0))
        shadow.putalpha(alpha.point(lambda a: a * 60 // 255))
        img.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(2 * ss)), (int(bx * ss + 4 * ss), int(by * ss + 5 * ss)))
        img.alpha_composite(box, (int(bx * ss), int(by * ss)))

    # The name.  Its baseline lines up with the version digit's.
    name = "Hakodrop"
    size = 92
    f = font(FONT_BOLD, size * ss)
    left, baseline = 28, 218
    ascent = f.getmetrics()[0]
    pos = (left * ss, baseline * ss - ascent)

    layer_mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(layer_mask).text(pos, name, font=f, fill=255)
    outline_mask = Image.new("L", (W, H), 0)
    ImageDraw.Draw(outline_mask).text(pos, name, font=f, fill=255, stroke_width=7 * ss)
    inner_outline = Image.new("L", (W, H), 0)
    ImageDraw.Draw(inner_outline).text(pos, name, font=f, fill=255, stroke_width=3 * ss)

    shadow = Image.new("RGBA", (W, H), (20, 50, 90, 0))
    shadow.putalpha(outline_mask.point(lambda a: a * 110 // 255))
    shadow = shadow.filter(ImageFilter.GaussianBlur(4 * ss))
    img.alpha_composite(shadow, (4 * ss, 6 * ss))

    img.paste((92, 48, 16, 255), (0, 0), outline_mask)
    img.paste((255, 255, 255, 255), (0, 0), inner_outline)

    # Letters filled with a warm gradient, each letter a shade apart.
    fill = Image.new("RGBA", (W, H))
    fd = ImageDraw.Draw(fill)
    top_y, bot_y = (baseline - 72) * ss, (baseline + 20) * ss
    for y in range(H):
        t = min(1.0, max(0.0, (y - top_y) / (bot_y - top_y)))
        fd.line([(0, y), (W, y)], fill=mix((255, 196, 40), (236, 84, 24), t) + (255,))
    img.paste(fill, (0, 0), layer_mask)

    # A glossy highlight on the upper half of the letters.
    gloss = Image.new("L", (W, H), 0)
    gd = ImageDraw.Draw(gloss)
    for y in range(H):
        t = (y - top_y) / ((bot_y - top_y) * 0.42)
        if 0 <= t <= 1:
            gd.line([(0, y), (W, y)], fill=int(110 * (1 - t)))
    img.paste((255, 255, 255, 255), (0, 0), ImageChops.multiply(gloss, layer_mask))

    # Japanese reading, small, under the clouds on the right.
    jf = font(FONT_JAPANESE, 22 * ss)
    jtext = "ハコドロップ"
    jx, jy = 34 * ss, 116 * ss
    d = ImageDraw.Draw(img)
    d.text((jx, jy), jtext, font=jf, fill=(40, 96, 150, 255), stroke_width=3 * ss, stroke_fill=(255, 255, 255, 255))

    title = img.convert("RGB").resize((TITLE_W, TITLE_H), Image.LANCZOS)
    x0, y0, x1, y1 = VERSION_AREA
    low, high = title.convert("L").crop((x0, y0, x1 + 1, y1 + 1)).getextrema()
    if high - low > 24:
        raise SystemExit("title.jpg: the version digit's corner is not plain enough")
    save_jpeg(title, os.path.join(out, "title.jpg"))


# ---------------------------------------------------------------------------
# Sounds
# ---------------------------------------------------------------------------


def write_wav(path, samples, fade_in=0.004, fade_out=0.02):
    n = len(samples)
    fi, fo = int(fade_in * SAMPLE_RATE), int(fade_out * SAMPLE_RATE)
    for i in range(min(fi, n)):
        samples[i] *= i / fi
    for i in range(min(fo, n)):
        samples[n - 1 - i] *= i / fo
    # Remove any DC offset, then normalise to the target peak.
    mean = sum(samples) / n
    samples = [v - mean for v in samples]
    samples[0] = samples[-1] = 0.0
    peak = max(abs(v) for v in samples) or 1.0
    gain = PEAK / peak
    data = b"".join(struct.pack("<h", int(round(v * gain * 32767))) for v in samples)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(data)


def note_freq(name):
    names = {"C": -9, "D": -7, "E": -5, "F": -4, "G": -2, "A": 0, "B": 2}
    semis = names[name[0]] + (1 if "#" in name else 0) + 12 * (int(name[-1]) - 4)
    return 440.0 * 2 ** (semis / 12.0)


def one_pole_lowpass(x, cutoff):
    a = math.exp(-2 * math.pi * cutoff / SAMPLE_RATE)
    y, out = 0.0, []
    for v in x:
        y = (1 - a) * v + a * y
        out.append(y)
    return out


class Resonator:
    """Two-pole band-pass (unity gain at the centre)."""

    def __init__(self, freq, bandwidth):
        w0 = 2 * math.pi * freq / SAMPLE_RATE
        q = freq / bandwidth
        alpha = math.sin(w0) / (2 * q)
        a0 = 1 + alpha
        self.b0, self.b2 = alpha / a0, -alpha / a0
        self.a1, self.a2 = -2 * math.cos(w0) / a0, (1 - alpha) / a0
        self.x1 = self.x2 = self.y1 = self.y2 = 0.0

    def __call__(self, x):
        y = self.b0 * x + self.b2 * self.x2 - self.a1 * self.y1 - self.a2 * self.y2
        self.x2, self.x1 = self.x1, x
        self.y2, self.y1 = self.y1, y
        return y


def make_good(out):
    # A two-step "ping" rising a fourth, bright and short.
    dur = 0.22
    n = int(dur * SAMPLE_RATE)
    f1, f2, step = note_freq("B5"), note_freq("E6"), 0.055
    s, phase = [], 0.0
    for i in range(n):
        t = i / SAMPLE_RATE
        f = f1 if t < step else f2
        phase += 2 * math.pi * f / SAMPLE_RATE
        tt = t if t < step else t - step
        env = math.exp(-tt * (30 if t < step else 14))
        tone = math.sin(phase) + 0.35 * math.sin(2 * phase) + 0.15 * math.sin(3 * phase)
        s.append(tone * env)
    write_wav(os.path.join(out, "good.wav"), s, fade_in=0.002, fade_out=0.015)


def make_bad(out):
    # Two slightly detuned low saws: a dull, beating buzz that sags a little.
    dur = 0.30
    n = int(dur * SAMPLE_RATE)
    raw, p1, p2 = [], 0.0, 0.0
    for i in range(n):
        t = i / SAMPLE_RATE
        sag = 1.0 - 0.12 * t / dur
        p1 = (p1 + 110.0 * sag / SAMPLE_RATE) % 1.0
        p2 = (p2 + 116.5 * sag / SAMPLE_RATE) % 1.0
        raw.append((2 * p1 - 1) + (2 * p2 - 1))
    s = one_pole_lowpass(one_pole_lowpass(raw, 900), 1400)
    for i in range(n):
        t = i / SAMPLE_RATE
        env = min(1.0, t / 0.01) * (1.0 if t < dur - 0.08 else max(0.0, (dur - t) / 0.08))
        s[i] *= env
    write_wav(os.path.join(out, "bad.wav"), s, fade_in=0.003, fade_out=0.02)


def brass_note(buf, start, length, freq, level, vibrato=0.0):
    """Adds a bright, brassy note (a few harmonics, a quick swell) to `buf`."""
    i0 = int(start * SAMPLE_RATE)
    n = int(length * SAMPLE_RATE)
    release = min(0.08, length * 0.4)
    phase = 0.0
    for i in range(n):
        if i0 + i >= len(buf):
            break
        t = i / SAMPLE_RATE
        f = freq * (1 + vibrato * math.sin(2 * math.pi * 5.5 * t) * min(1.0, t / 0.3))
        phase += 2 * math.pi * f / SAMPLE_RATE
        att = min(1.0, t / 0.018)
        env = att * (0.75 + 0.25 * math.exp(-t * 12))
        if t > length - release:
            env *= max(0.0, (length - t) / release)
        bright = 0.55 + 0.45 * math.exp(-t * 6)
        v = 0.0
        for h in range(1, 7):
            v += (bright ** (h - 1)) / h * math.sin(h * phase)
        buf[i0 + i] += level * env * v


def make_gameover(out):
    # A short rising fanfare ending on a held C major chord.
    dur = 2.2
    buf = [0.0] * int(dur * SAMPLE_RATE)
    seq = [(0.00, 0.12, "C5"), (0.13, 0.12, "E5"), (0.26, 0.12, "G5"), (0.39, 0.20, "C6"), (0.62, 0.12, "G5")]
    for start, length, name in seq:
        brass_note(buf, start, length, note_freq(name), 1.0)
    chord_start, chord_len = 0.76, 1.40
    for name, level in (("C4", 0.45), ("C5", 0.6), ("E5", 0.55), ("G5", 0.55), ("C6", 0.7)):
        brass_note(buf, chord_start, chord_len, note_freq(name), level, vibrato=0.006)
    # A long, smooth tail on the chord.
    i0 = int((chord_start + 0.5) * SAMPLE_RATE)
    for i in range(i0, len(buf)):
        buf[i] *= math.exp(-(i - i0) / SAMPLE_RATE * 1.6)
    write_wav(os.path.join(out, "gameover.wav"), buf, fade_in=0.003, fade_out=0.05)


def make_gameover_u50(out):
    # A crowd booing: several voices singing a low "boo" (the "u" vowel's
    # formants) with their own pitch, vibrato and breath, over a murmur.
    rng = random.Random(20240611)
    dur = 2.6
    n = int(dur * SAMPLE_RATE)
    mixbuf = [0.0] * n
    voices = 9
    for v in range(voices):
        f0 = rng.uniform(95, 175) if v % 3 else rng.uniform(160, 230)
        start = rng.uniform(0.0, 0.3)
        vib_rate = rng.uniform(4.5, 6.5)
        vib_depth = rng.uniform(0.015, 0.03)
        drop = rng.uniform(0.08, 0.2)
        k = rng.uniform(0.92, 1.1)
        formants = [(Resonator(320 * k, 90), 1.0), (Resonator(760 * k, 110), 0.45), (Resonator(2300 * k, 200), 0.08)]
        breath = rng.uniform(0.25, 0.45)
        level = rng.uniform(0.7, 1.0)
        wobble_phase = rng.uniform(0, 2 * math.pi)
        swell_rate, swell_phase = rng.uniform(0.6, 1.4), rng.uniform(0, 2 * math.pi)
        phase = 0.0
        lp = 0.0
        i0 = int(start * SAMPLE_RATE)
        for i in range(i0, n):
            t = (i - i0) / SAMPLE_RATE
            f = f0 * (1 - drop * min(1.0, t / 2.0)) * (1 + vib_depth * math.sin(2 * math.pi * vib_rate * t + wobble_phase))
            phase = (phase + f / SAMPLE_RATE) % 1.0
            # Glottal pulse: a saw softened by a low-pass, plus breath noise.
            lp += 0.25 * ((2 * phase - 1) - lp)
            src = lp + breath * rng.uniform(-1, 1)
            y = 0.0
            for res, gain in formants:
                y += gain * res(src)
            # The "b": a quick swell, then a slow sag as breath runs out.
            env = min(1.0, t / 0.12) * (1.0 - 0.35 * min(1.0, t / 2.3))
            env *= 0.8 + 0.2 * math.sin(2 * math.pi * swell_rate * t + swell_phase)
            mixbuf[i] += level * env * y
    # Crowd murmur underneath.
    noise = one_pole_lowpass([rng.uniform(-1, 1) for _ in range(n)], 500)
    peak_voice = max(abs(x) for x in mixbuf) or 1.0
    peak_noise = max(abs(x) for x in noise) or 1.0
    for i in range(n):
        mixbuf[i] += 0.12 * peak_voice / peak_noise * noise[i]
    # Fade the whole crowd out over the last second.
    fade_start = dur - 1.1
    for i in range(n):
        t = i / SAMPLE_RATE
        if t > fade_start:
            x = (t - fade_start) / (dur - fade_start)
            mixbuf[i] *= (1 - x) ** 1.5
    write_wav(os.path.join(out, "gameover_u50.wav"), mixbuf, fade_in=0.01, fade_out=0.05)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    make_falling(out)
    make_clicking(out)
    make_title(out)
    make_good(out)
    make_bad(out)
    make_gameover(out)
    make_gameover_u50(out)


if __name__ == "__main__":
    main()
