#!/usr/bin/env python3
"""Writes the seed inputs of wav_fuzz: one small WAV file of each kind the decoder reads, and a few
it refuses. Usage: fuzz/wav_seeds.py DIRECTORY"""
import struct
import sys
from pathlib import Path

# The fourteen bytes an extensible header's sub-format GUID ends in, after its format tag.
GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def chunk(name, body, size=None):
    size = len(body) if size is None else size
    return name + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag, channels, rate, bits):
    block = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits))


def extensible(tag, channels, rate, bits):
    block = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHHHHIH", 0xFFFE, channels, rate, rate * block, block,
                                      bits, 22, bits, 3, tag) + GUID_TAIL)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ints(width, values):
    return b"".join(v.to_bytes(width, "little", signed=True) for v in values)


SEEDS = {
    "pcm8-mono": riff(fmt(1, 1, 8000, 8), chunk(b"data", bytes([128, 255, 0, 64]))),
    "pcm16-stereo": riff(fmt(1, 2, 44100, 16), chunk(b"data", ints(2, [1, -2, 32767, -32768]))),
    "pcm16-half-rate": riff(fmt(1, 1, 22050, 16), chunk(b"data", ints(2, [0, 1000, 2000]))),
    "pcm24-stereo": riff(fmt(1, 2, 48000, 24), chunk(b"data", ints(3, [0x123456, -0x123456]))),
    "pcm32-mono": riff(fmt(1, 1, 96000, 32), chunk(b"data", ints(4, [2**31 - 1, -2**31, 65536]))),
    "float32-stereo": riff(fmt(3, 2, 44100, 32),
                           chunk(b"data", struct.pack("<6f", 0.5, -0.25, 1.5, -3.0, 0.0, 1.0))),
    "extensible-pcm24": riff(extensible(1, 2, 44100, 24), chunk(b"data", ints(3, [7, -7]))),
    "extensible-pcm32": riff(extensible(1, 1, 44100, 32), chunk(b"data", ints(4, [-65536]))),
    "extensible-float": riff(extensible(3, 2, 44100, 32),
                             chunk(b"data", struct.pack("<2f", -0.5, 0.75))),
    "odd-chunks": riff(chunk(b"LIST", b"abc"), fmt(1, 1, 44100, 16), chunk(b"fact", b"x"),
                       chunk(b"data", ints(2, [11])), chunk(b"LIST", b"after")),
    "data-cut-short": riff(fmt(1, 2, 44100, 24), chunk(b"data", ints(3, [1, 2, 3]), 400)),
    "adpcm": riff(fmt(2, 2, 44100, 4), chunk(b"data", b"\x01\x02")),
    "float64": riff(fmt(3, 1, 44100, 64), chunk(b"data", struct.pack("<d", 0.5))),
}

if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (out / name).write_bytes(data)
