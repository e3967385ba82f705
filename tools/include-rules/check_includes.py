#!/usr/bin/python3
"""Include rules: a library file may include only headers of its own area and of the areas its
area declares in DEPENDS (kestro_area in cmake/Kestro.cmake); a dependency it uses must be
declared, being reachable through another area is not enough.

The manifest is written at configure time by cmake/IncludeRules.cmake:

  {
    "areas": {"<area>": {"folders": [...], "depends": [...], "sources": [...]}, ...},
    "restricted": {"<header>": ["<area>", ...]},
    "providers": {"<include prefix>": "<target>"}
  }

Folders and sources are relative to the source tree. A file belongs to the area owning the
deepest folder above it. "depends" holds areas and other CMake targets alike; a restricted header
may be included by its own area and by the listed areas only; an include matching a provider's
prefix is generated or shipped by that target and needs the target in DEPENDS.

usage: check_includes.py --manifest <build>/include_rules.json --root <source tree>
"""

import argparse
import json
import os
import posixpath
import re
import sys

CHECKED_TOPS = {"base", "framework", "native", "src", "ui", "tests"}
SCANNED_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_key(path):
    """A repo-relative folder as the ownership table keys it: normalised, the root as ""."""
    path = posixpath.normpath(path)
    return "" if path == "." else path


def is_test_path(path):
    return path == "tests" or path.startswith("tests/")


class Rules:
    def __init__(self, manifest):
        self.areas = manifest["areas"]
        self.restricted = {posixpath.normpath(h): set(a) for h, a in manifest.get("restricted", {}).items()}
        self.providers = manifest.get("providers", {})
        self.problems = []
        self.owners = {}
        for area, info in self.areas.items():
            for folder in info.get("folders", []):
                folder = folder_key(folder)
                if folder in self.owners and self.owners[folder] != area:
                    first = self.owners[folder]
                    self.problems.append(f"{folder or '.'}/: owned by both {first} and {area}, "
                                         f"a folder has one owner (its files are checked as {first}'s)")
                else:
                    self.owners.setdefault(folder, area)

    def owner(self, path):
        """The area owning the deepest folder above the repo-relative path, or None."""
        folder = posixpath.dirname(path)
        while True:
            if folder in self.owners:
                return self.owners[folder]
            if not folder:
                return None
            folder = posixpath.dirname(folder)

    def depends(self, area):
        return self.areas[area].get("depends", [])

    def area_depends(self, area):
        return [d for d in self.depends(area) if d in self.areas]

    def provider(self, header):
        for prefix, target in self.providers.items():
            stem = prefix.rstrip("/")
            if header == stem or header.startswith(stem + "/"):
                return target
        return None


def scanned_files(rules, root):
    """Repo-relative paths of the files to check: everything below an owned folder, less tests/,
    node_modules, hidden folders and build folders."""
    found = set()
    for folder in rules.owners:
        if folder.startswith("../") or folder == ".." or is_test_path(folder):
            continue
        top = os.path.join(root, folder)
        for here, dirs, files in os.walk(top):
            rel_here = folder_key(os.path.relpath(here, root).replace(os.sep, "/"))
            dirs[:] = [d for d in dirs
                       if d != "node_modules" and not d.startswith(".")
                       and not is_test_path(posixpath.join(rel_here, d))
                       and not os.path.exists(os.path.join(here, d, "CMakeCache.txt"))]
            for name in files:
                if name.endswith(SCANNED_SUFFIXES):
                    found.add(posixpath.join(rel_here, name))
    return sorted(found)


def deps_text(deps):
    return ", ".join(deps) if deps else "(none)"


def check_include(rules, root, area, header):
    """The violations (messages without location) of one quoted include in a file of `area`."""
    if header.split("/", 1)[0] not in CHECKED_TOPS:
        return []
    if is_test_path(header):
        return [f"{area} includes {header}, but library code never includes tests/"]
    target = rules.provider(header)
    if target is not None:
        if target in rules.depends(area):
            return []
        return [f"{area} includes {header} (provided by {target}), which is not among its declared "
                f"dependencies: {deps_text(rules.depends(area))}"]
    path = posixpath.normpath(header)
    if path.startswith("../") or not os.path.isfile(os.path.join(root, path)):
        return [f"{area} includes {header}, which does not exist"]
    owner = rules.owner(path)
    if owner is None:
        return [f"{area} includes {header}, which lies in no area's folders"]
    found = []
    if owner != area and owner not in rules.area_depends(area):
        found.append(f"{area} includes {header} (owned by {owner}), which is not among its declared "
                     f"dependencies: {deps_text(rules.area_depends(area))}")
    allowed = rules.restricted.get(path)
    if allowed is not None and area != owner and area not in allowed:
        may = " and ".join([owner] + sorted(allowed))
        found.append(f"{area} includes {header}, which only {may} may include")
    return found


def check_sources(rules, root):
    """Each library source must lie in its own area's folders, or it would be judged as another's."""
    found = []
    for area, info in rules.areas.items():
        for source in info.get("sources", []):
            source = posixpath.normpath(source)
            if not os.path.isfile(os.path.join(root, source)):
                continue
            owner = rules.owner(source)
            if owner != area:
                where = f"{owner}'s folders" if owner else "no area's folders"
                found.append(f"{source}: a source of {area}, but it lies in {where}")
    return found


def main(argv):
    parser = argparse.ArgumentParser(description="Checks the include rules of the area libraries.")
    parser.add_argument("--manifest", required=True, help="include_rules.json from the build folder")
    parser.add_argument("--root", required=True, help="the source tree")
    args = parser.parse_args(argv)
    with open(args.manifest, encoding="utf-8") as f:
        rules = Rules(json.load(f))
    root = os.path.abspath(args.root)

    violations = list(rules.problems) + check_sources(rules, root)
    files = scanned_files(rules, root)
    for path in files:
        area = rules.owner(path)
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if match:
                    for message in check_include(rules, root, area, match.group(1)):
                        violations.append(f"{path}:{number}: {message}")

    for violation in violations:
        print(violation)
    if violations:
        print(f"include rules: {len(files)} files checked, {len(violations)} violations")
        return 1
    print(f"include rules: {len(files)} files checked, no violations")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
