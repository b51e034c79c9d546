#!/usr/bin/env python3
"""Writes the seed inputs of tcp_fuzz_reassembly (see fuzz_reassembly.cc for
the input layout): each capture unaltered, each alteration alone and a few
mixes."""
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_reassembly_seeds")
CAPTURES = 6


def op(kind, pos, arg):
    return bytes([kind, (pos >> 8) & 0xFF, pos & 0xFF, arg])


seeds = {}
for c in range(CAPTURES):
    seeds["capture-%d" % c] = bytes([c])
names = ["swap", "late", "overlap", "wrap", "split", "drop", "seq", "flags", "ack"]
for kind, name in enumerate(names):
    c = kind % CAPTURES
    seeds["%s-%d" % (name, c)] = bytes([c]) + op(kind, 7, 3) + op(kind, 21, 200)
seeds["mix-lossless-3"] = bytes([3]) + op(0, 4, 0) + op(1, 9, 0) + op(2, 12, 5) + op(3, 2, 77) + op(4, 30, 9)
seeds["mix-lossy-1"] = bytes([1]) + op(4, 5, 1) + op(5, 40, 0) + op(7, 11, 0x04) + op(0, 3, 0)

os.makedirs(OUT, exist_ok=True)
for name, data in sorted(seeds.items()):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
