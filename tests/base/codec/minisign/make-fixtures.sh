#!/usr/bin/env bash
# Regenerates the minisign fixtures of minisign_test.cpp with the real minisign tool (Debian
# package "minisign", 0.11). The secret keys live only in a temporary directory; only the public
# keys, the signed data and the signatures are kept.
#
#   tests/base/codec/minisign/make-fixtures.sh
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two key pairs without a password: "key" signs everything, "other" is the wrong key.
minisign -G -W -p key.pub -s "$work/key.key" -f
minisign -G -W -p other.pub -s "$work/other.key" -f

# The signed data: a few lines of text followed by every byte value.
{
  printf 'kestro update archive stand-in\n'
  for i in $(seq 0 255); do printf "\\x$(printf %02x "$i")"; done
} > data.bin

# Prehashed ("ED") signature, the default.
minisign -S -s "$work/key.key" -m data.bin -x data.bin.minisig \
  -c "signature from the test key" -t "timestamp:1700000000 file:data.bin prehashed"
# Legacy ("Ed") signature over the data itself.
minisign -S -l -s "$work/key.key" -m data.bin -x data.bin.legacy.minisig \
  -c "signature from the test key" -t "timestamp:1700000000 file:data.bin legacy"
# Prehashed signature of the same data with the other key.
minisign -S -s "$work/other.key" -m data.bin -x data.bin.other.minisig \
  -c "signature from the other key" -t "timestamp:1700000000 file:data.bin other key"

# The tool itself accepts what it made.
minisign -V -q -p key.pub -m data.bin -x data.bin.minisig
minisign -V -q -p key.pub -m data.bin -x data.bin.legacy.minisig
minisign -V -q -p other.pub -m data.bin -x data.bin.other.minisig
