#!/usr/bin/python3
"""Writes the oracle table for the JSON writers, using Python's json module as the reference.

    /usr/bin/python3 tools/json-oracle/generate.py > tests/base/json/writer_oracle.txt

Each case is one header line "@ <kind> <input>" followed by the compact form on one line and the
pretty form on the lines after it, up to the next header:

    uint / int   a decimal integer (read as an unsigned / signed JSON integer)
    float        the IEEE-754 bits of a double as 16 hexadecimal digits
    string       the UTF-8 bytes of a string in hexadecimal
    document     a compact JSON text (read with the kit's own reader)

The compact form is json.dumps(v, ensure_ascii=False, separators=(',', ':')), the pretty form
json.dumps(v, ensure_ascii=False, indent=2). Python and our writers agree on everything but the
exponent form of floats, which Python writes with a sign and at least two digits ("1e+16",
"1.5e-07") where ours has neither ("1e16", "1.5e-7"), and numbers from 0.00001 up to 0.0001,
which Python writes with an exponent ("1e-05") and ours as decimals ("0.00001"). normalise_float
rewrites exactly those; document cases hold no floats that need it.
"""

import io
import json
import struct
import sys


def normalise_float(text):
    if "e" not in text:
        return text
    mantissa, exponent = text.split("e")
    exponent = int(exponent)
    if exponent == -5:
        sign = "-" if mantissa.startswith("-") else ""
        digits = mantissa.lstrip("-").replace(".", "")
        return sign + "0.0000" + digits
    return mantissa + "e" + str(exponent)


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def pretty(value):
    return json.dumps(value, ensure_ascii=False, indent=2)


INTEGERS = [
    0, 1, 7, 42, 1168, 4294967295, 4294967296, 2**53, 2**53 + 1,
    2**63 - 1, 2**63, 2**64 - 1,
]
SIGNED = [-1, -42, -(2**31), -(2**53) - 1, -(2**63) + 1, -(2**63), 5]

FLOATS = [
    0.0, -0.0, 1.0, -1.0, 0.5, 0.1, 0.2, 0.3, 1.5, -1.5, 2 / 3, 3.141592653589793, 4.35,
    100.0, 304.0, 1168.0, 599.5, 12345678.9, 1234567890123456.7,
    1e15, 1e16, 1e17, 1e21, 1e22, 1e23, 1e100, 6.02214076e23, -1.5e300,
    float(2**53), float(2**53 + 1), float(2**64), 123456789012345680000.0,
    0.001, 0.000123, 1e-4, 9.99e-5, 1.5e-5, 1e-5, -1e-5, 1e-6, 1e-7, 1.5e-7, 1e-10,
    2.220446049250313e-16, 2.2250738585072014e-308, 5e-324, 1.7976931348623157e308,
    -1.7976931348623157e308,
]

STRINGS = [
    "",
    "plain text",
    'quote " inside',
    "back\\slash",
    "slash / stays",
    "".join(chr(c) for c in range(0x20)),
    "line\nbreak\ttab\rreturn\bback\fform",
    "delete \x7f stays",
    "caf\u00e9 \u65e5\u672c\u8a9e",
    "separators \u2028 and \u2029",
    "astral \U0001F600 \U0010FFFF",
    "nul \x00 inside",
    "\u00ff\u0100\u07ff\u0800\uffff",
]

DOCUMENTS = [
    "[]",
    "{}",
    "[[]]",
    '{"a":{}}',
    '[1,-1,1.5,0.1,"x",true,false,null]',
    '{"b":1,"a":2,"c":[{"d":"e"},[]]}',
    '{"focusMode":{"transparency":30.0,"positionX":null},"shortcuts":{}}',
    '[[[[["deep"]]]],{"k\\"ey":"v\\\\al\\n"}]',
    '{"text":"caf\u00e9 \u2028","n":18446744073709551615,"m":-9223372036854775808}',
]


def emit(kind, argument, value, out):
    out.write("@ %s %s\n" % (kind, argument))
    c, p = compact(value), pretty(value)
    if kind == "float":
        c, p = normalise_float(c), normalise_float(p)
    out.write(c + "\n")
    out.write(p + "\n")


def main(out):
    out.write("# Oracle table for the JSON writers, made by\n")
    out.write("#   /usr/bin/python3 tools/json-oracle/generate.py > tests/base/json/writer_oracle.txt\n")
    out.write("# (Python %d.%d). See that script for the format.\n" % sys.version_info[:2])
    for n in INTEGERS:
        emit("uint", str(n), n, out)
    for n in SIGNED:
        emit("int", str(n), n, out)
    for f in FLOATS:
        emit("float", struct.pack(">d", f).hex(), f, out)
    for s in STRINGS:
        emit("string", s.encode("utf-8").hex() or "-", s, out)
    for d in DOCUMENTS:
        emit("document", d, json.loads(d), out)


if __name__ == "__main__":
    main(io.TextIOWrapper(sys.stdout.buffer, encoding="utf-8", newline="\n"))
