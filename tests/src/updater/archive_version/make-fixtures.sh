#!/usr/bin/env bash
# Regenerates the binary property list of archive_version_test.cpp with Python's plistlib, a
# writer independent of the reader under test.
#
#   tests/src/updater/archive_version/make-fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"

python3 - <<'PY'
import plistlib

info = {
    "CFBundleIdentifier": "app.kestro.desktop",
    "CFBundleName": "Kestro",
    "CFBundleShortVersionString": "2.4.1",
    "CFBundleVersion": "2041",
    "LSMinimumSystemVersion": "10.15",
    "NSHighResolutionCapable": True,
    "CFBundleURLTypes": [{"CFBundleURLSchemes": ["kestro"]}],
}
with open("Info.binary.plist", "wb") as f:
    plistlib.dump(info, f, fmt=plistlib.FMT_BINARY)
PY
