#!/usr/bin/env python3
"""Builds seed inputs for the machine fuzzer from BIOS images and guest
programs: each seed is a 16-bit length, the image, then a little low memory."""
import os
import struct
import sys


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for i, path in enumerate(sys.argv[2:]):
        with open(path, "rb") as f:
            image = f.read()[:0xFFFF]
        # Vectors 0-8 pointing into the image, so interrupts land in real code.
        vectors = b"".join(struct.pack("<HH", 0x0100, 0xF000) for _ in range(16))
        with open(os.path.join(out, "seed-%02d-%s" % (i, os.path.basename(path))), "wb") as f:
            f.write(struct.pack("<H", len(image)) + image + vectors + b"dir\r")


if __name__ == "__main__":
    main()
