#!/usr/bin/env python3
"""The installed desktop entry's icon: every hicolor size folder holds it as an RGBA PNG of that
size, the common sizes are all there, a scalable drawing is there too, and nothing else is.

usage: check_desktop_icons.py <desktop entry> <packaging/icons/hicolor>"""
import pathlib
import re
import struct
import sys

REQUIRED = {16, 24, 32, 48, 64, 128, 256}


def main(entry_path, hicolor):
    entry = pathlib.Path(entry_path).read_text()
    match = re.search(r"^Icon=(.+)$", entry, re.M)
    if not match:
        return ["the desktop entry names no icon"]
    name = match.group(1)
    problems, sizes = [], set()
    root = pathlib.Path(hicolor)
    for path in sorted(p for p in root.rglob("*") if p.is_file()):
        relative = path.relative_to(root).as_posix()
        folder = re.fullmatch(r"(\d+)x(\d+)/apps/" + re.escape(name) + r"\.png", relative)
        if relative == f"scalable/apps/{name}.svg":
            if b"<svg" not in path.read_bytes():
                problems.append(f"{relative} is no SVG drawing")
            continue
        if not folder or folder.group(1) != folder.group(2):
            problems.append(f"{relative} is not the entry's icon in a size folder")
            continue
        size = int(folder.group(1))
        data = path.read_bytes()
        if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
            problems.append(f"{relative} is not a PNG")
            continue
        width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
        if (width, height) != (size, size) or (depth, colour) != (8, 6):
            problems.append(f"{relative} is {width}x{height}, depth {depth}, colour type {colour}")
        sizes.add(size)
    if not (root / "scalable/apps" / f"{name}.svg").is_file():
        problems.append("no scalable drawing")
    for size in sorted(REQUIRED - sizes):
        problems.append(f"no {size}x{size} icon")
    return problems


if __name__ == "__main__":
    found = main(*sys.argv[1:3])
    for problem in found:
        print(problem)
    sys.exit(1 if found else 0)
