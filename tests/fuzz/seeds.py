#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz corpus: a small TrueType font and a few WAV files.

Run from anywhere; the files land in corpus/ beside this script. The text seeds are kept by hand.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def font(glyf_len_override=None):
    """Two glyphs (an empty .notdef and a box for 'A'), a Unicode cmap, short loca."""
    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0x000B, 1000,
                       0, 0, 0, 0, 500, 700, 0, 8, 2, 0, 0)
    hhea = struct.pack(">IhhhHhhhhhh5hH", 0x00010000, 800, -200, 0, 600, 0, 0, 500, 1, 0, 0,
                       0, 0, 0, 0, 0, 2)
    maxp = struct.pack(">IHHHHHHHHHHHHHH", 0x00010000, 2, 4, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0)
    hmtx = struct.pack(">HhHh", 500, 0, 600, 100)
    glyph = struct.pack(">hhhhhHH4B4h4h", 1, 100, 0, 500, 700, 3, 0, 1, 1, 1, 1,
                        100, 400, 0, -400, 0, 0, 700, 0)
    glyph += b"\0" * (len(glyph) % 4)
    loca = struct.pack(">HHH", 0, 0, len(glyph) // 2)
    seg = struct.pack(">HHHHHHHHHHHHHHHH", 4, 32, 0, 4, 4, 1, 0, 0x41, 0xFFFF, 0, 0x41, 0xFFFF,
                      (1 - 0x41) & 0xFFFF, 1, 0, 0)
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + seg
    tables = {b"cmap": cmap, b"glyf": glyph, b"head": head, b"hhea": hhea, b"hmtx": hmtx,
              b"loca": loca, b"maxp": maxp}
    n = len(tables)
    out = struct.pack(">IHHHH", 0x00010000, n, 64, 2, n * 16 - 64)
    offset = 12 + 16 * n
    body = b""
    for tag in sorted(tables):
        data = tables[tag]
        length = len(data)
        if tag == b"glyf" and glyf_len_override:
            length = glyf_len_override
        out += struct.pack(">4sIII", tag, 0, offset + len(body), length)
        body += data + b"\0" * (-len(data) % 4)
    return out + body


def wav(channels, bits, frames, tag=1, extra=b"", tail=b""):
    align = channels * bits // 8
    data = bytes((i * 37) & 0xFF for i in range(frames * align))
    fmt = struct.pack("<HHIIHH", tag, channels, 48000, 48000 * align, align, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + extra
    chunks += b"data" + struct.pack("<I", len(data)) + data + (b"\0" if len(data) & 1 else b"")
    chunks += tail
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def fold_input(loop_frames, file_bytes, channels=0, bits=0):
    # The target takes the loop length, then the take's channels and bits, from the first bytes.
    return struct.pack("<IBB", loop_frames, channels, bits) + file_bytes


put("font", "box.ttf", font())
put("font", "glyf_past_end.ttf", font(glyf_len_override=4272))
put("wavfold", "pcm16_stereo", fold_input(5, wav(2, 16, 12)))
put("wavfold", "pcm24_mono_odd", fold_input(3, wav(1, 24, 7)))
put("wavfold", "float32", fold_input(4, wav(1, 32, 9, tag=3)))
put("wavfold", "list_after_data", fold_input(2, wav(1, 16, 5, tail=b"LIST\x04\0\0\0abcd")))
put("wavfold", "chunk_before_fmt", fold_input(2, wav(2, 32, 6, extra=b"junk\x03\0\0\0xyz\0")))
put("wavfold", "shorter_than_loop", fold_input(100, wav(1, 16, 10)))
put("wavfold", "take_matches", fold_input(3, wav(2, 24, 8), channels=2, bits=24))
put("wavfold", "take_says_mono", fold_input(3, wav(2, 16, 8), channels=1))
