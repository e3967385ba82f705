#!/usr/bin/env bash
# Renders Kestro's drawings (ui/artwork/) into the files the program ships: the illustrations and
# sign-in marks the pages load from /images/, the application icons and the upgrade button's
# texture that the pages import, the desktop's icon theme files (packaging/icons/) and the
# program's own window and tray icons. Run it after changing a drawing and commit what it writes;
# the build itself only uses the rendered files. Needs rsvg-convert (librsvg2-bin), cwebp (webp)
# and python3.
set -euo pipefail
ui="$(cd "$(dirname "$0")/.." && pwd)"
root="$(dirname "$ui")"
art="$ui/artwork"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# fill TEMPLATE OUT NAME=VALUE...: the template with each @NAME@ replaced.
fill() {
  local template="$1" out="$2" expr=()
  shift 2
  for pair in "$@"; do expr+=(-e "s|@${pair%%=*}@|${pair#*=}|g"); done
  sed "${expr[@]}" "$template" >"$out"
  if grep -q '@[A-Z_]*@' "$out"; then
    echo "render-artwork: unfilled token in $out" >&2
    exit 1
  fi
}

# Illustrations: portrait 2:3, a light and a dark (charcoal) version of each.
light=(BG_TOP='#f3f8ff' BG_BOTTOM='#d4e6ff' ORB_A='#7fbaff' ORB_B='#b7dbff' GLASS='#ffffff'
  GLASS_OPACITY=0.6 GLASS_RIM='#ffffff' RIM_OPACITY=0.95 LINE='#a8c1e1' ACCENT='#0a84ff'
  ACCENT_LIGHT='#5cb8ff' ACCENT_SOFT='#d3e8ff' INK='#27466e' SHADOW='#1d4f8f')
dark=(BG_TOP='#252a31' BG_BOTTOM='#141619' ORB_A='#1d5fae' ORB_B='#173a63' GLASS='#ffffff'
  GLASS_OPACITY=0.07 GLASS_RIM='#ffffff' RIM_OPACITY=0.16 LINE='#4c5c73' ACCENT='#2da6ff'
  ACCENT_LIGHT='#7cc8ff' ACCENT_SOFT='#1c3a5b' INK='#cfe2ff' SHADOW='#000000')
images="$ui/public/images"
mkdir -p "$images/providers"
illustration() {  # NAME LIGHT-OUT DARK-OUT
  fill "$art/$1.svg.in" "$tmp/$1-light.svg" "${light[@]}"
  fill "$art/$1.svg.in" "$tmp/$1-dark.svg" "${dark[@]}"
  for variant in light dark; do
    rsvg-convert -w 800 -h 1200 "$tmp/$1-$variant.svg" -o "$tmp/$1-$variant.png"
  done
  cwebp -quiet -q 82 -m 6 "$tmp/$1-light.png" -o "$images/$2.webp"
  cwebp -quiet -q 82 -m 6 "$tmp/$1-dark.png" -o "$images/$3.webp"
}
illustration onboarding-permissions onboarding-permissions onboarding-permissions-dark
illustration onboarding-stealth onboarding-stealth onboarding-stealth-dark
illustration sign-in-art sign-in-art sign-in-art-dark-charcoal

# Sign-in marks: drawn for 16 to 20 px; the PNG one at 4x.
rsvg-convert -w 80 -h 80 "$art/providers/google.svg" -o "$images/providers/google.png"
cp "$art/providers/apple.svg" "$art/providers/microsoft.svg" "$images/providers/"

# The application icon: light and dark for the pages, the brand plate for the desktop.
fill "$art/app-icon.svg.in" "$tmp/icon-light.svg" PLATE_TOP='#ffffff' PLATE_BOTTOM='#e8edf4' \
  RIM='#000000' RIM_OPACITY=0.1 MARK='#1d1d1f' DOT='#0088ff'
fill "$art/app-icon.svg.in" "$tmp/icon-dark.svg" PLATE_TOP='#333336' PLATE_BOTTOM='#1c1c1e' \
  RIM='#ffffff' RIM_OPACITY=0.14 MARK='#f5f5f7' DOT='#2da6ff'
fill "$art/app-icon.svg.in" "$tmp/icon-brand.svg" PLATE_TOP='#3fb0ff' PLATE_BOTTOM='#0a6fe0' \
  RIM='#ffffff' RIM_OPACITY=0.25 MARK='#ffffff' DOT='#cfe8ff'
rsvg-convert -w 192 -h 192 "$tmp/icon-light.svg" -o "$ui/src/controls/app-icon-light.png"
rsvg-convert -w 192 -h 192 "$tmp/icon-dark.svg" -o "$ui/src/controls/app-icon-dark.png"

hicolor="$root/packaging/icons/hicolor"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$tmp/icon-brand.svg" -o "$hicolor/${size}x${size}/apps/app.kestro.desktop.png"
done
mkdir -p "$hicolor/scalable/apps"
grep -v '^  <!--' "$tmp/icon-brand.svg" >"$hicolor/scalable/apps/app.kestro.desktop.svg"

# The upgrade button's texture.
rsvg-convert -w 640 -h 160 "$art/upgrade-wave.svg" -o "$tmp/upgrade-wave.png"
cwebp -quiet -q 80 -exact -alpha_q 100 "$tmp/upgrade-wave.png" -o "$ui/src/workspace/upgrade/upgrade-wave.webp"

# The program's own icons: the window icon as 32 x 32 RGBA pixels, the tray icon as a 36 x 36 PNG.
rsvg-convert -w 32 -h 32 "$tmp/icon-brand.svg" -o "$tmp/window-icon.png"
rsvg-convert -w 36 -h 36 "$tmp/icon-brand.svg" -o "$tmp/tray-icon.png"
python3 - "$tmp/window-icon.png" "$tmp/tray-icon.png" "$root/src/appconfig/window_icon.inc" "$root/src/windows/tray_icon.inc" <<'PY'
import struct, sys, zlib

def rgba(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour == 6 and interlace == 0, header
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if kind == 1: line[x] = (line[x] + a) & 255
            elif kind == 2: line[x] = (line[x] + b) & 255
            elif kind == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return (width, height), b"".join(rows)

def write(path, comment, data):
    lines = [", ".join(f"0x{byte:02x}" for byte in data[i:i + 16]) for i in range(0, len(data), 16)]
    with open(path, "w") as out:
        out.write(f"// {comment} Written by ui/scripts/render-artwork.sh.\n")
        out.write(",\n".join(lines) + "\n")

size, pixels = rgba(sys.argv[1])
assert size == (32, 32)
write(sys.argv[3], "The window icon: 32 x 32 pixels, RGBA, rows from the top.", pixels)
write(sys.argv[4], "The tray icon: a 36 x 36 PNG.", open(sys.argv[2], "rb").read())
PY
echo "render-artwork: done"
