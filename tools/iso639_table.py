#!/usr/bin/env python3
"""Writes the ISO 639-1 table (two-letter code, ISO 639-3 code, English reference name) from
Debian's iso-codes as a C++ initializer list, sorted by the two-letter code.

    iso639_table.py <iso_639-3.json> <output.inc>
"""
import json
import sys


def main():
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        entries = json.load(f)["639-3"]
    rows = sorted((e["alpha_2"], e["alpha_3"], e["name"]) for e in entries if "alpha_2" in e)
    if len(rows) < 180:
        sys.exit(f"{source}: only {len(rows)} two-letter codes")

    def literal(text):
        return json.dumps(text, ensure_ascii=False)

    lines = ["// Generated from iso-codes' ISO 639-3 table by tools/iso639_table.py. Do not edit."]
    lines += [f"{{{literal(a)}, {literal(b)}, {literal(c)}}}," for a, b, c in rows]
    text = "\n".join(lines) + "\n"
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
