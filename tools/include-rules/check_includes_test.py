#!/usr/bin/python3
"""Tests of check_includes.py on throwaway source trees.

The first groups use a small made-up set of areas. With --manifest <build>/include_rules.json the
last group also plants includes in a tree laid out like the build's own areas, so that the check
ctest runs is known to catch a wrong include with the manifest the build wrote.

usage: check_includes_test.py [--manifest <include_rules.json>] [unittest options]
"""

import contextlib
import io
import json
import os
import posixpath
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_includes.py")
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import check_includes  # noqa: E402

BUILD_MANIFEST = None
if "--manifest" in sys.argv:
    _at = sys.argv.index("--manifest")
    BUILD_MANIFEST = os.path.abspath(sys.argv[_at + 1])
    del sys.argv[_at:_at + 2]

# base <- framework <- settings: settings reaches base only through framework. vault owns a folder
# inside storage's.
AREAS = {
    "base": {"folders": ["base"], "depends": ["Threads::Threads"]},
    "framework": {"folders": ["framework"], "depends": ["base", "PkgConfig::KESTRO_GTK"]},
    "storage": {"folders": ["src/storage"], "depends": ["base"]},
    "vault": {"folders": ["src/storage/vault"], "depends": ["base"]},
    "settings": {"folders": ["src/settings"], "depends": ["framework"]},
    "shell": {"folders": ["src/shell"], "depends": ["base", "framework", "storage", "kestro_ui_assets"]},
}
MANIFEST = {
    "areas": AREAS,
    "restricted": {"framework/app.h": ["shell"]},
    "providers": {"ui/embedded_assets.h": "kestro_ui_assets"},
}
HEADERS = [
    "base/core/clock.h",
    "framework/app.h",
    "framework/window.h",
    "src/storage/store.h",
    "src/storage/vault/vault.h",
    "src/orphan/orphan.h",
    "tests/support/fake_server.h",
]


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def planted(*includes):
    """A source whose includes start on line 3."""
    return "// Planted by the include-rules tests.\n\n" + "".join(f"{line}\n" for line in includes)


class TreeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="include-rules-")
        self.root = os.path.join(self.scratch.name, "tree")
        os.makedirs(self.root)
        self.manifest = MANIFEST

    def tearDown(self):
        self.scratch.cleanup()

    def check(self):
        """Runs the checker; returns its exit code, its violation lines and its summary line.

        It runs in this process: an interpreter started for each of the many cases cost most of
        the suite's time (the command line itself is run by the layer-table tests)."""
        manifest = os.path.join(self.scratch.name, "include_rules.json")
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump(self.manifest, f)
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            code = check_includes.main(["--manifest", manifest, "--root", self.root])
        self.assertEqual(err.getvalue(), "")
        lines = out.getvalue().splitlines()
        self.assertTrue(lines and lines[-1].startswith("include rules: "), out.getvalue())
        return code, lines[:-1], lines[-1]

    def check_each(self, cases):
        """For each (file, include line, expected message or None): the file alone with that line
        is accepted, or refused with exactly that message at its line."""
        for path, include, expected in cases:
            with self.subTest(path=path, include=include):
                write(self.root, path, planted(include))
                code, violations, _ = self.check()
                os.remove(os.path.join(self.root, path))
                if expected is None:
                    self.assertEqual((code, violations), (0, []))
                else:
                    self.assertEqual((code, violations), (1, [f"{path}:3: {expected}"]))


class IncludeRulesTest(TreeTest):
    def setUp(self):
        super().setUp()
        for header in HEADERS:
            write(self.root, header, "#pragma once\n")

    def test_includes_are_judged_by_the_including_files_area(self):
        deps_msg = "which is not among its declared dependencies"
        cases = [
            # (file, include line, expected message or None)
            ("src/storage/a.cpp", '#include "src/storage/store.h"', None),
            ("src/shell/a.cpp", '#include "framework/window.h"', None),
            ("framework/detail/a.cpp", '#include "base/core/clock.h"', None),
            ("src/storage/a.cpp", '#include "framework/window.h"',
             f"storage includes framework/window.h (owned by framework), {deps_msg}: base"),
            ("base/core/a.cpp", '#  include  "framework/window.h"',
             f"base includes framework/window.h (owned by framework), {deps_msg}: (none)"),
            ("src/settings/a.h", '#include "base/core/clock.h"',
             f"settings includes base/core/clock.h (owned by base), {deps_msg}: framework"),
            ("src/storage/a.cpp", '#include "src/storage/vault/vault.h"',
             f"storage includes src/storage/vault/vault.h (owned by vault), {deps_msg}: base"),
            ("src/storage/vault/a.cpp", '#include "src/storage/store.h"',
             f"vault includes src/storage/store.h (owned by storage), {deps_msg}: base"),
            ("src/shell/a.cpp", '#include "tests/support/fake_server.h"',
             "shell includes tests/support/fake_server.h, but library code never includes tests/"),
            ("src/storage/a.cpp", '#include "src/storage/gone.h"',
             "storage includes src/storage/gone.h, which does not exist"),
            ("src/storage/a.cpp", '#include "src/storage/../../framework/window.h"',
             f"storage includes src/storage/../../framework/window.h (owned by framework), {deps_msg}: base"),
            ("src/storage/a.cpp", '#include "src/orphan/orphan.h"',
             "storage includes src/orphan/orphan.h, which lies in no area's folders"),
            ("src/shell/a.cpp", '#include "ui/embedded_assets.h"', None),
            ("src/storage/a.cpp", '#include "ui/embedded_assets.h"',
             f"storage includes ui/embedded_assets.h (provided by kestro_ui_assets), {deps_msg}: base"),
            ("src/shell/a.cpp", '#include "framework/app.h"', None),
            ("framework/window.cpp", '#include "framework/app.h"', None),
            ("src/settings/a.cpp", '#include "framework/app.h"',
             "settings includes framework/app.h, which only framework and shell may include"),
            ("base/core/a.cpp", "#include <framework/window.h>", None),
            ("base/core/a.cpp", '#include "clock_detail.h"', None),
            ("base/core/a.cpp", '#include "third_party/x.h"', None),
        ]
        self.check_each(cases)

    def test_a_restricted_header_also_needs_the_dependency(self):
        self.manifest = json.loads(json.dumps(MANIFEST))
        self.manifest["restricted"]["framework/app.h"].append("storage")
        write(self.root, "src/storage/a.cpp", planted('#include "framework/app.h"'))
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(violations, ["src/storage/a.cpp:3: storage includes framework/app.h (owned by framework), "
                                      "which is not among its declared dependencies: base"])

    def test_every_violation_of_a_file_is_reported_with_its_line(self):
        write(self.root, "src/settings/a.cpp", planted(
            '#include "framework/window.h"', '#include "framework/app.h"', "", '#include "src/storage/store.h"'))
        code, violations, summary = self.check()
        self.assertEqual(code, 1)
        self.assertEqual([v.split(": ", 1)[0] for v in violations],
                         ["src/settings/a.cpp:4", "src/settings/a.cpp:6"])
        self.assertEqual(summary, "include rules: 6 files checked, 2 violations")

    def test_what_is_scanned(self):
        wrong = planted('#include "src/storage/store.h"')
        cases = [
            # (file with a wrong include, reported)
            ("base/a.h", True),
            ("base/a.hpp", True),
            ("base/a.cc", True),
            ("base/values.cpp.in", True),
            ("base/deep/er/a.cpp", True),
            ("base/a.txt", False),
            ("base/a.mm", False),
            ("base/node_modules/pkg/a.h", False),
            ("base/.cache/a.h", False),
            ("base/build-debug/a.h", False),
            ("src/orphan/a.cpp", False),
            ("tests/base/a.cpp", False),
        ]
        write(self.root, "base/build-debug/CMakeCache.txt")
        for path, reported in cases:
            with self.subTest(path=path):
                write(self.root, path, wrong)
                code, violations, _ = self.check()
                os.remove(os.path.join(self.root, path))
                self.assertEqual(code, 1 if reported else 0)
                self.assertEqual([v.split(":", 1)[0] for v in violations], [path] if reported else [])

    def test_a_clean_tree_passes_with_the_count_of_files(self):
        write(self.root, "src/shell/a.cpp", planted('#include "framework/app.h"', '#include "src/storage/store.h"'))
        self.assertEqual(self.check(), (0, [], "include rules: 6 files checked, no violations"))

    def test_tests_folders_are_not_scanned(self):
        # An area registered from a tests/ folder (one with only a test runner) has nothing to check,
        # and tests/ is left out even below a folder that an area owns.
        write(self.root, "tests/base/http/client_test.cpp", planted('#include "tests/support/fake_server.h"'))
        for extra in ({}, {"everything": {"folders": ["."], "depends": []}}):
            with self.subTest(extra=extra):
                self.manifest = dict(MANIFEST, areas=dict(AREAS, **extra))
                self.manifest["areas"]["http_client"] = {"folders": ["tests/base/http"], "depends": ["base"]}
                self.assertEqual(self.check()[:2], (0, []))


class NamespaceRulesTest(TreeTest):
    """Namespaces are owned by the areas whose files declare them."""

    def setUp(self):
        super().setUp()
        write(self.root, "framework/window.h", "#pragma once\nnamespace kestro::framework { class Window; }\n"
                                               "namespace kestro::framework::updater { struct Options; }\n")
        write(self.root, "src/storage/store.h", "#pragma once\nnamespace kestro::storage {}\n"
                                                "namespace kestro::settings { struct Shared; }\n")
        write(self.root, "src/settings/a.h", "#pragma once\nnamespace kestro::settings {}\n")
        write(self.root, "src/shell/a.h", "#pragma once\nnamespace kestro::updater {}\n")

    def test_a_namespace_needs_an_area_that_declares_it(self):
        msg = "which is not among its declared dependencies"
        cases = [
            # (file, line 3, expected message or None)
            ("src/settings/b.cpp", "framework::Window* w;", None),
            ("src/settings/b.cpp", "void f(kestro::framework::Window&);", None),
            ("src/storage/b.cpp", "storage::Thing t; settings::Shared s;", None),
            ("src/settings/b.cpp", "settings::Shared s;", None),
            ("framework/b.cpp", "updater::Options o;", None),
            ("src/storage/b.cpp", "std::string s; asio::awaitable<void> a; tray::Menu m;", None),
            ("src/storage/b.cpp", '// framework::Window\nconst char* s = "framework::Window"; char c = \':\';', None),
            ("src/storage/b.cpp", 'auto s = R"x(framework::Window)x"; /* using namespace framework; */', None),
            ("src/storage/b.cpp", "namespace kestro::framework::x {}", None),
            ("src/storage/b.cpp", "int n = framework::kLimit;",
             f"storage uses namespace framework (declared by framework), {msg}: base"),
            ("src/storage/b.cpp", "void f(::kestro::framework::Window&);",
             f"storage uses namespace framework (declared by framework), {msg}: base"),
            ("src/storage/b.cpp", "using namespace kestro::framework;",
             f"storage uses namespace framework (declared by framework), {msg}: base"),
            ("src/storage/b.cpp", "namespace fw = kestro::framework;",
             f"storage uses namespace framework (declared by framework), {msg}: base"),
            ("src/storage/b.cpp", "updater::Options o;",
             f"storage uses namespace updater (declared by shell), {msg}: base"),
            ("src/storage/vault/b.cpp", "settings::Shared s;",
             f"vault uses namespace settings (declared by settings, storage), {msg}: base"),
        ]
        for path, code, expected in cases:
            with self.subTest(path=path, code=code):
                write(self.root, path, planted(code))
                code_, violations, _ = self.check()
                os.remove(os.path.join(self.root, path))
                if expected is None:
                    self.assertEqual((code_, violations), (0, []))
                else:
                    self.assertEqual((code_, violations), (1, [f"{path}:3: {expected}"]))

    def test_the_first_use_of_each_namespace_is_reported(self):
        write(self.root, "src/storage/b.cpp", planted("int a;", "framework::Window* w;", "updater::Options o;",
                                                       "framework::Window* x;"))
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        self.assertEqual([v.split(": ", 1)[0] for v in violations], ["src/storage/b.cpp:4", "src/storage/b.cpp:5"])


class RestrictedThroughAHeaderTest(TreeTest):
    def test_a_restricted_header_is_refused_through_another_header(self):
        write(self.root, "framework/app.h", "#pragma once\n")
        write(self.root, "framework/window.h", "#pragma once\n")
        write(self.root, "framework/addons/tray.h", planted('#include "framework/app.h"'))
        write(self.root, "framework/menu.h", planted('#include "framework/addons/tray.h"'))
        write(self.root, "src/settings/a.cpp", planted('#include "framework/window.h"', '#include "framework/menu.h"'))
        write(self.root, "src/shell/a.cpp", planted('#include "framework/menu.h"'))
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        self.assertEqual(violations, [
            "src/settings/a.cpp:4: settings includes framework/menu.h, which brings in framework/app.h through "
            "framework/addons/tray.h; only framework and shell may include it"])


ROOMS_AREAS = {
    "base": {"folders": ["base"], "depends": []},
    "voice": {"folders": ["src/voice"], "depends": ["base"], "rooms": {
        "transcripts": {"folder": "src/voice/transcripts", "depends": []},
        "audio": {"folder": "src/voice/audio", "depends": ["transcripts"]},
        "session": {"folder": "src/voice/session", "depends": ["audio", "transcripts"]}}},
    "shell": {"folders": ["src/shell"], "depends": ["base", "voice"]},
}


class RoomRulesTest(TreeTest):
    """A room of an area includes the headers of the area's other rooms only when it lists them."""

    def setUp(self):
        super().setUp()
        self.manifest = {"areas": json.loads(json.dumps(ROOMS_AREAS))}
        for header in ("base/clock.h", "src/voice/common.h", "src/voice/transcripts/records.h",
                       "src/voice/audio/capture.h", "src/voice/session/store.h"):
            write(self.root, header, "#pragma once\n")

    def test_includes_between_rooms(self):
        rooms_msg = "which is not among the rooms it may include"
        cases = [
            # (file, include, expected message or None)
            ("src/voice/audio/a.cpp", "src/voice/transcripts/records.h", None),
            ("src/voice/audio/a.cpp", "src/voice/audio/capture.h", None),
            ("src/voice/session/a.cpp", "src/voice/audio/capture.h", None),
            ("src/voice/audio/a.cpp", "src/voice/common.h", None),
            ("src/voice/a.cpp", "src/voice/session/store.h", None),
            ("src/shell/a.cpp", "src/voice/session/store.h", None),
            ("src/voice/audio/a.cpp", "src/voice/session/store.h",
             f"voice/audio includes src/voice/session/store.h (room session), {rooms_msg}: transcripts"),
            ("src/voice/audio/deeper/a.h", "src/voice/session/store.h",
             f"voice/audio includes src/voice/session/store.h (room session), {rooms_msg}: transcripts"),
            ("src/voice/transcripts/a.cpp", "src/voice/audio/capture.h",
             f"voice/transcripts includes src/voice/audio/capture.h (room audio), {rooms_msg}: (none)"),
            ("src/voice/transcripts/a.cpp", "src/voice/audio/../session/store.h",
             f"voice/transcripts includes src/voice/audio/../session/store.h (room session), {rooms_msg}: (none)"),
        ]
        self.check_each([(path, f'#include "{header}"', expected) for path, header, expected in cases])

    def test_a_room_lies_in_its_area_and_lists_only_its_siblings(self):
        cases = [
            ("folder", "src/shell/audio", "src/shell/audio/: room audio of voice lies outside voice's folders"),
            ("depends", ["transcripts", "shell"],
             "src/voice/audio/: room audio of voice may include room shell, which is not another room of voice"),
        ]
        for key, value, expected in cases:
            with self.subTest(key=key):
                self.manifest = {"areas": json.loads(json.dumps(ROOMS_AREAS))}
                self.manifest["areas"]["voice"]["rooms"]["audio"][key] = value
                code, violations, _ = self.check()
                self.assertEqual((code, violations), (1, [expected]))


class LayerTableTest(TreeTest):
    GUIDE = "# Guide\n\nBefore.\n\n{}\n\nAfter.\n"

    def setUp(self):
        super().setUp()
        areas = {
            "shell": {"folders": ["src/shell"], "depends": ["settings", "base", "kestro_ui_assets"],
                      "description": "start-up"},
            "settings": {"folders": ["src/settings"], "depends": ["base"], "description": "settings.json"},
            "base": {"folders": ["base"], "depends": ["Threads::Threads"], "description": "the kit"},
            "http_client": {"folders": ["tests/base/http"], "depends": ["base"], "description": "tests"},
        }
        self.manifest = {"areas": areas, "complete": True}
        self.table = ["base          the kit",
                      "src/settings  settings.json",
                      "              (base)",
                      "src/shell     start-up",
                      "              (settings, base)"]
        self.guide = os.path.join(self.root, "guide.md")

    def write_guide(self, table_lines):
        block = "\n".join([check_includes.GUIDE_BEGIN, "```"] + table_lines + ["```", check_includes.GUIDE_END])
        write(self.root, "guide.md", self.GUIDE.format(block))

    def run_checker(self, *args):
        manifest = os.path.join(self.scratch.name, "include_rules.json")
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump(self.manifest, f)
        return subprocess.run([sys.executable, CHECKER, "--manifest", manifest, *args],
                              capture_output=True, text=True, check=False)

    def test_the_table_lists_areas_bottom_up_without_test_areas(self):
        run = self.run_checker("--layer-table")
        self.assertEqual((run.returncode, run.stdout.splitlines()), (0, self.table))

    def test_rooms_are_listed_under_their_area(self):
        self.manifest["areas"]["settings"]["rooms"] = {
            "files": {"folder": "src/settings/files", "description": "the file"},
            "watch": {"folder": "src/settings/watch", "depends": ["files"], "description": "its watch"}}
        run = self.run_checker("--layer-table")
        self.assertEqual((run.returncode, run.stdout.splitlines()), (0, [
            "base                  the kit",
            "src/settings          settings.json",
            "                      (base)",
            "  src/settings/files  the file",
            "  src/settings/watch  its watch",
            "                      (rooms: files)",
            "src/shell             start-up",
            "                      (settings, base)"]))

    def test_the_check_compares_the_guide_and_update_rewrites_it(self):
        self.write_guide(self.table[:4] + ["              (base)"])
        run = self.run_checker("--root", self.root, "--guide", self.guide)
        self.assertEqual(run.returncode, 1)
        self.assertRegex(run.stdout, r"guide\.md:5: the layer table differs from the areas' kestro_area "
                                     r"declarations; regenerate it with: .*--update-guide .*guide\.md")
        self.assertEqual(self.run_checker("--update-guide", self.guide).returncode, 0)
        with open(self.guide, encoding="utf-8") as f:
            updated = f.read()
        self.write_guide(self.table)
        with open(self.guide, encoding="utf-8") as f:
            self.assertEqual(updated, f.read())
        self.assertEqual(self.run_checker("--root", self.root, "--guide", self.guide).returncode, 0)
        # A build limited to some areas has a partial manifest: the table is not compared.
        self.manifest["complete"] = False
        self.write_guide(["stale"])
        self.assertEqual(self.run_checker("--root", self.root, "--guide", self.guide).returncode, 0)


class ManifestTest(TreeTest):
    def test_ownership_and_sources(self):
        cases = [
            # (extra areas, expected violations)
            ({"app": {"folders": ["src/settings"], "depends": []}},
             ["src/settings/: owned by both settings and app, a folder has one owner "
              "(its files are checked as settings's)"]),
            ({"app": {"folders": ["src/app"], "depends": [], "sources": ["src/app/run.cpp"]}}, []),
            ({"app": {"folders": ["src/app"], "depends": [], "sources": ["src/shell/run.cpp"]}},
             ["src/shell/run.cpp: a source of app, but it lies in shell's folders"]),
            ({"app": {"folders": ["src/app"], "depends": [], "sources": ["src/orphan/run.cpp"]}},
             ["src/orphan/run.cpp: a source of app, but it lies in no area's folders"]),
            # Generated sources are not in the tree.
            ({"app": {"folders": ["src/app"], "depends": [], "sources": ["src/shell/generated.cpp"]}}, []),
        ]
        for source in ("src/app/run.cpp", "src/shell/run.cpp", "src/orphan/run.cpp"):
            write(self.root, source)
        for extra, expected in cases:
            with self.subTest(extra=extra):
                self.manifest = {"areas": dict(AREAS, **extra)}
                code, violations, _ = self.check()
                self.assertEqual((code, violations), (1 if expected else 0, expected))


@unittest.skipUnless(BUILD_MANIFEST, "needs --manifest <include_rules.json>")
class BuildManifestTest(TreeTest):
    """Plants includes in an empty tree with the build's own areas and compares the checker's
    output with its output on the empty tree (the build's manifest may have faults of its own)."""

    def setUp(self):
        super().setUp()
        with open(BUILD_MANIFEST, encoding="utf-8") as f:
            self.manifest = json.load(f)
        self.rules = check_includes.Rules(self.manifest)
        for folder in self.rules.owners:
            if not folder.startswith(".."):
                os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        _, self.baseline, _ = self.check()

    def folder_of(self, area):
        """A folder of the area whose files are checked and belong to it, or None."""
        for folder in self.manifest["areas"][area].get("folders", []):
            folder = check_includes.folder_key(folder)
            if (folder.split("/", 1)[0] in check_includes.CHECKED_TOPS - {"tests"}
                    and self.rules.owner(folder + "/planted.h") == area):
                return folder
        return None

    def plant(self, area, *includes):
        path = f"{self.folder_of(area)}/include_rules_planted.cpp"
        write(self.root, path, planted(*includes))
        return path

    def test_an_undeclared_dependency_is_reported(self):
        areas = [a for a in self.manifest["areas"] if self.folder_of(a)]
        pairs = [(a, b) for a in areas for b in areas if a != b and b not in self.rules.area_depends(a)]
        if not pairs:
            self.skipTest("every area depends on every other")
        area, other = pairs[0]
        header = f"{self.folder_of(other)}/include_rules_planted.h"
        write(self.root, header, "#pragma once\n")
        path = self.plant(area, f'#include "{header}"')
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        deps = ", ".join(self.rules.area_depends(area)) or "(none)"
        self.assertEqual(violations, self.baseline + [
            f"{path}:3: {area} includes {header} (owned by {other}), which is not among its declared "
            f"dependencies: {deps}"])

    def test_declared_dependencies_pass(self):
        pairs = [(a, d) for a in self.manifest["areas"] for d in self.rules.area_depends(a)
                 if self.folder_of(a) and self.folder_of(d)]
        if not pairs:
            self.skipTest("no area depends on another")
        # One run over a tree where each area includes a header of every area it depends on: a
        # refused pair shows as a violation naming its file and include.
        includes = {}
        for area, dependency in pairs:
            header = f"{self.folder_of(dependency)}/include_rules_planted.h"
            write(self.root, header, "#pragma once\n")
            includes.setdefault(area, []).append(f'#include "{header}"')
        for area, lines in includes.items():
            self.plant(area, *lines)
        self.assertEqual(self.check()[1], self.baseline)

    def test_the_app_object_header_is_restricted(self):
        header = "framework/app.h"
        owner = self.rules.owner(header)
        if owner is None:
            self.skipTest("the framework is not part of this build")
        write(self.root, header, "#pragma once\n")
        allowed = self.manifest["restricted"][header]
        others = [a for a in self.manifest["areas"] if a != owner and a not in allowed and self.folder_of(a)]
        others.sort(key=lambda a: owner not in self.rules.area_depends(a))
        self.assertTrue(others)
        path = self.plant(others[0], f'#include "{header}"')
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        may = " and ".join([owner] + sorted(allowed))
        self.assertIn(f"{path}:3: {others[0]} includes {header}, which only {may} may include", violations)
        os.remove(os.path.join(self.root, path))
        for area in allowed:
            with self.subTest(area=area):
                path = self.plant(area, f'#include "{header}"')
                self.assertEqual(self.check()[1], self.baseline)
                os.remove(os.path.join(self.root, path))

    def test_an_add_on_header_does_not_bring_in_the_app_object(self):
        header = "framework/app.h"
        owner = self.rules.owner(header)
        if owner is None:
            self.skipTest("the framework is not part of this build")
        write(self.root, header, "#pragma once\n")
        addon = f"{posixpath.dirname(header)}/addons/include_rules_planted.h"
        write(self.root, addon, planted(f'#include "{header}"'))
        allowed = self.manifest["restricted"][header]
        # An area that may include the add-on headers (it depends on their area) but not the app object.
        area = next(a for a in self.manifest["areas"] if a != owner and a not in allowed and self.folder_of(a)
                    and owner in self.rules.area_depends(a))
        path = self.plant(area, f'#include "{addon}"')
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        may = " and ".join([owner] + sorted(allowed))
        self.assertEqual(violations, self.baseline + [
            f"{path}:3: {area} includes {addon}, which brings in {header}; only {may} may include it"])

    def test_a_room_including_a_room_it_does_not_list_is_reported(self):
        rooms = [(area, room, info["folder"]) for area in self.manifest["areas"]
                 for room, info in self.manifest["areas"][area].get("rooms", {}).items()]
        pairs = [(a, r, f, other, g) for a, r, f in rooms for b, other, g in rooms
                 if a == b and r != other and other not in self.rules.room_depends(a, r)]
        if not pairs:
            self.skipTest("no area with rooms that a sibling may not include")
        area, room, folder, other, other_folder = pairs[0]
        header = f"{other_folder}/include_rules_planted.h"
        write(self.root, header, "#pragma once\n")
        path = f"{folder}/include_rules_planted.cpp"
        write(self.root, path, planted(f'#include "{header}"'))
        deps = ", ".join(self.rules.room_depends(area, room)) or "(none)"
        self.assertEqual(self.check()[1], self.baseline + [
            f"{path}:3: {area}/{room} includes {header} (room {other}), which is not among the rooms it may "
            f"include: {deps}"])
        # The rooms it lists pass.
        os.remove(os.path.join(self.root, path))
        listed = dict((r, f) for a, r, f in rooms if a == area)
        for sibling in self.rules.room_depends(area, room):
            write(self.root, f"{listed[sibling]}/include_rules_planted.h", "#pragma once\n")
        write(self.root, path, planted(*[f'#include "{listed[s]}/include_rules_planted.h"'
                                         for s in self.rules.room_depends(area, room)]))
        self.assertEqual(self.check()[1], self.baseline)

    def plant_namespace(self, area, name):
        write(self.root, f"{self.folder_of(area)}/include_rules_planted_{name}.h",
              f"#pragma once\nnamespace kestro::{name} {{ struct Planted; }}\n")

    def test_a_framework_type_needs_the_framework_declared(self):
        if not self.folder_of("framework"):
            self.skipTest("the framework is not part of this build")
        self.plant_namespace("framework", "framework")
        areas = [a for a in self.manifest["areas"] if a != "framework" and self.folder_of(a)]
        without = next(a for a in areas if "framework" not in self.rules.area_depends(a))
        path = self.plant(without, "void use(const framework::Planted&);")
        deps = ", ".join(self.rules.area_depends(without)) or "(none)"
        self.assertEqual(self.check()[1], self.baseline + [
            f"{path}:3: {without} uses namespace framework (declared by framework), which is not among its "
            f"declared dependencies: {deps}"])
        os.remove(os.path.join(self.root, path))
        path = self.plant(next(a for a in areas if "framework" in self.rules.area_depends(a)),
                          "void use(const framework::Planted&);")
        self.assertEqual(self.check()[1], self.baseline)

    def test_a_namespace_of_an_undeclared_area_is_reported(self):
        areas = [a for a in self.manifest["areas"] if self.folder_of(a)]
        pairs = [(a, b) for a in areas for b in areas if a != b and b not in self.rules.area_depends(a)]
        declared = [(a, d) for a in areas for d in self.rules.area_depends(a) if d in areas]
        if not pairs or not declared:
            self.skipTest("no pair of areas to try")
        area, other = pairs[0]
        self.plant_namespace(other, "include_rules_planted")
        path = self.plant(area, "using namespace kestro::include_rules_planted;")
        code, violations, _ = self.check()
        self.assertEqual(code, 1)
        deps = ", ".join(self.rules.area_depends(area)) or "(none)"
        self.assertEqual(violations, self.baseline + [
            f"{path}:3: {area} uses namespace include_rules_planted (declared by {other}), which is not among its "
            f"declared dependencies: {deps}"])
        # Declared by a second area too, one that the file's area depends on: the use is allowed.
        user, dependency = next((a, d) for a, d in declared if d != other and a != other)
        os.remove(os.path.join(self.root, path))
        self.plant_namespace(dependency, "include_rules_planted")
        path = self.plant(user, "using namespace kestro::include_rules_planted;")
        self.assertEqual(self.check()[1], self.baseline)


if __name__ == "__main__":
    unittest.main()
