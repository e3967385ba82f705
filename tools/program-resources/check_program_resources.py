#!/usr/bin/python3
"""Program resources: the program brings the data files it reads at run time. packaging/CMakeLists.txt
has ctest run this script as build.program_resources on the test build:

  check_program_resources.py --ninja <ninja> --cmake <cmake> --build <build folder> --program <target>
                             --prefix <install prefix> --resource <path> [--resource <path> ...]

Each resource is a path below the build's "resources" folder, where the program finds it beside
itself, and below "share/kestro" of an install, where the installed program finds it.

1. Building the program target alone, as scripts/run does, builds every resource: each is a node
   of the target's dependency graph (`ninja -t graph`, which follows order-only dependencies too;
   `ninja -t inputs` lists only what the graph's non-phony edges read, which a custom target's
   output is not). This looks at the build graph only, so a build that `all` completed cannot
   hide a missing dependency.
2. Installing the build succeeds, staged under a temporary DESTDIR (so that the install step's
   desktop-database refresh, and nothing else, stays away from the system), and puts the program
   in bin/ and each resource, byte for byte, in share/kestro/ of the prefix.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


GRAPH_NODE = re.compile(r'^"[^"]*" \[label="(.*)"\]$')


def graph_files(ninja, build, target):
    """Every file in the dependency graph of `target`, as an absolute path."""
    out = subprocess.run([ninja, "-C", build, "-t", "graph", target], check=True, capture_output=True,
                         text=True).stdout
    files = set()
    for line in out.splitlines():
        m = GRAPH_NODE.match(line.strip())
        if m:
            files.add(os.path.normpath(os.path.join(build, m.group(1))))
    return files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--resource", action="append", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    failures = []

    built = graph_files(args.ninja, build, args.program)
    for resource in args.resource:
        path = os.path.normpath(os.path.join(build, "resources", resource))
        if path not in built:
            failures.append(f"building {args.program} alone does not build {path}")

    staging = tempfile.mkdtemp(prefix="kestro-install-")
    try:
        env = dict(os.environ, DESTDIR=staging)
        installed = subprocess.run([args.cmake, "--install", build], env=env, capture_output=True, text=True)
        if installed.returncode != 0:
            failures.append(f"cmake --install {build} failed:\n{installed.stdout}{installed.stderr}")
        else:
            root = staging + os.path.abspath(args.prefix)
            program = os.path.join(root, "bin", args.program)
            if not os.access(program, os.X_OK):
                failures.append(f"the install has no program {program}")
            for resource in args.resource:
                source = os.path.join(build, "resources", resource)
                target = os.path.join(root, "share", "kestro", resource)
                if not os.path.isfile(target):
                    failures.append(f"the install has no {target}")
                elif open(source, "rb").read() != open(target, "rb").read():
                    failures.append(f"{target} differs from {source}")
    finally:
        shutil.rmtree(staging, ignore_errors=True)

    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{args.program} builds and installs {', '.join(args.resource)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
