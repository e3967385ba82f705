#!/usr/bin/python3
"""Runner dependencies: a test runner must not link the libraries its area is kept free of, neither
directly nor through another shared library. The table of areas and libraries is in
cmake/RunnerDependencies.cmake, which has ctest run this script as build.runner_dependencies.

Each argument is a runner and the starts of the library names it must not link:

  check_runner_dependencies.py <runner>=<prefix>[,<prefix>...] ...

e.g. build/storage_tests=libgtk,libgdk. The shared libraries a runner loads are the ones `ldd`
resolves; `readelf -d` tells which of them asks for which, so that a finding names the path.
"""

import os
import re
import subprocess
import sys

LDD_LINE = re.compile(r"^\s*(\S+)\s+=>\s+(\S+)\s+\(")
NEEDED = re.compile(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]")


def needed(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return NEEDED.findall(out)


def resolved(runner):
    """The shared libraries the loader finds for `runner`: soname -> path."""
    out = subprocess.run(["ldd", runner], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = LDD_LINE.match(line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def chains(runner):
    """Each library the runner loads, with the chain of libraries that brings it in."""
    paths = resolved(runner)
    via = {}
    queue = [(runner, [])]
    while queue:
        path, chain = queue.pop(0)
        for name in needed(path):
            if name in via:
                continue
            via[name] = chain + [name]
            if name in paths:
                queue.append((paths[name], via[name]))
    return via


def check(runner, prefixes):
    """The findings (texts) for one runner."""
    name = os.path.basename(runner)
    if not os.path.isfile(runner):
        return [f"{runner}: not built"]
    loaded = chains(runner)
    if not any(lib.startswith("libc.so") for lib in loaded):
        return [f"{name}: no libc among its libraries; the output of readelf or ldd was not understood"]
    found = []
    for lib, chain in sorted(loaded.items()):
        if any(lib.lower().startswith(p.lower()) for p in prefixes):
            through = f" (through {' -> '.join(chain[:-1])})" if len(chain) > 1 else ""
            found.append(f"{name} links {lib}{through}, which it must not (forbidden: {', '.join(prefixes)})")
    return found


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    problems = []
    for arg in argv:
        runner, _, forbidden = arg.rpartition("=")
        prefixes = [p for p in forbidden.split(",") if p]
        if not runner or not prefixes:
            print(f"not <runner>=<prefix>[,<prefix>...]: {arg}", file=sys.stderr)
            return 2
        problems += check(runner, prefixes)
    for problem in problems:
        print(problem)
    print(f"{len(argv)} runners checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
