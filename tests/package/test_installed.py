"""The installed result, not the build tree: `cmake --install` into a staging root with the
prefix /usr, checked with the desktop's own validators, and the .deb that CPack makes of it,
checked with dpkg and lintian."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png  # noqa: E402

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TOLVEX_BUILD_DIR", os.path.join(SOURCE, "build"))
APP_ID = "example.tolvex.Tolvex"
HICOLOR_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(argv, **kwargs)


def version():
    with open(os.path.join(SOURCE, "resources", ".version")) as f:
        return f.read().strip()


def tray_built():
    return os.path.exists(os.path.join(BUILD, "bin", "tolvex"))


def run_path(elf):
    """The entries of an ELF file's RUNPATH (or RPATH), empty ones included; [] without one."""
    dynamic = run(["readelf", "-d", elf], check=True).stdout
    m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r\w*path: \[(.*)\]", dynamic)
    return m.group(1).split(":") if m else []


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvex-install-")
        cls.root = os.path.join(cls.work, "root")
        result = run(["cmake", "--install", BUILD, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=cls.root))
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        cls.usr = os.path.join(cls.root, "usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, relative):
        return os.path.join(self.usr, relative)

    def test_layout_under_the_prefix(self):
        assets = "share/tolvex/tolvex/assets/"
        pngs = {assets + "icon.png": 256,
                assets + "menu_light.png": 22, assets + "menu_light_large.png": 44,
                assets + "menu_dark.png": 22, assets + "menu_dark_large.png": 44}
        pngs.update({f"share/icons/hicolor/{s}x{s}/apps/tolvex.png": s for s in HICOLOR_SIZES})
        files = [
            "share/tolvex/.version",
            "share/tolvex/tolvex/xml/Description.xml",
            "share/tolvex/tolvex/xml/setting.html",
            assets + "icon.ico",
            "share/icons/hicolor/scalable/apps/tolvex.svg",
            "share/applications/tolvex.desktop",
            f"share/metainfo/{APP_ID}.metainfo.xml",
            "share/man/man1/tolvex-cli.1.gz",
            "lib/systemd/user/tolvex-cli.service",
            "share/doc/tolvex/copyright",
            "share/doc/tolvex/changelog.gz",
        ]
        for relative in files + list(pngs):
            with self.subTest(relative):
                self.assertTrue(os.path.isfile(self.path(relative)), relative + " is not installed")
        for relative, side in pngs.items():
            with self.subTest(relative):
                self.assertEqual(png.size(self.path(relative)), (side, side))
        with self.subTest("programs"):
            self.assertTrue(os.access(self.path("bin/tolvex-cli"), os.X_OK))
            # The tray's program and its page come together, or neither does.
            for relative in ("bin/tolvex", "share/man/man1/tolvex.1.gz"):
                self.assertEqual(os.path.exists(self.path(relative)), tray_built(), relative)
        with self.subTest("nothing outside the prefix"):
            self.assertEqual(os.listdir(self.root), ["usr"])

    def test_run_paths_lead_only_to_the_programs_libraries(self):
        # An empty run path entry means the current directory: started from anywhere else, the
        # program would take whatever libraries lie there. Both trees are checked, as the
        # installed files are not rewritten on installation.
        for tree in (BUILD, self.usr):
            programs = [os.path.join(tree, "bin", name) for name in ("tolvex-cli", "tolvex")]
            libraries = glob.glob(os.path.join(tree, "lib", "tolvex", "**", "*.so*"), recursive=True)
            for path in [p for p in programs if os.path.exists(p)] + libraries:
                with self.subTest(path):
                    entries = run_path(path)
                    for entry in entries:
                        self.assertTrue(entry.startswith("$ORIGIN/"), f"run path entry {entry!r}")
                    if path in programs:
                        found = [e.replace("$ORIGIN", os.path.dirname(path)) for e in entries]
                        self.assertTrue(any(os.path.isfile(os.path.join(d, "libtolvex-core.so")) for d in found),
                                        f"{entries} does not lead to libtolvex-core.so")

    def test_windows_icon_holds_every_size(self):
        listing = run(["icotool", "--list", self.path("share/tolvex/tolvex/assets/icon.ico")], check=True).stdout
        sizes = sorted(int(w) for w in re.findall(r"--width=(\d+)", listing))
        self.assertEqual(sizes, [16, 24, 32, 48, 64, 128, 256])

    def test_tray_patterns_read_on_their_panels(self):
        # A pattern that lost its colour (or its drawing, when the shared mark is not found)
        # vanishes on the panel it is meant for.
        cases = [("menu_light.png", (0xEC, 0xEC, 0xEC)), ("menu_light_large.png", (0xFF, 0xFF, 0xFF)),
                 ("menu_dark.png", (0x26, 0x26, 0x26)), ("menu_dark_large.png", (0x00, 0x00, 0x00))]
        for name, panel in cases:
            with self.subTest(name):
                rows = png.pixels(self.path("share/tolvex/tolvex/assets/" + name))
                ink = [p for row in rows for p in row if p[3] >= 192]
                total = sum(len(row) for row in rows)
                self.assertGreater(len(ink) / total, 0.15, "the mark is (nearly) empty")
                self.assertLess(len(ink) / total, 0.6, "the pattern is a filled block, not a mark")
                for pixel in ink:
                    self.assertGreaterEqual(contrast(pixel[:3], panel), 7.0, f"{pixel} on {panel}")

    def test_desktop_entry_validates(self):
        result = run(["desktop-file-validate", self.path("share/applications/tolvex.desktop")])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_metainfo_validates(self):
        result = run(["appstreamcli", "validate", "--no-net", "--explain",
                      self.path(f"share/metainfo/{APP_ID}.metainfo.xml")])
        print(result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_man_pages(self):
        # Both pages as built; the tray's page is installed only with the tray.
        pages = sorted(glob.glob(os.path.join(BUILD, "share", "man", "man1", "*.1.gz")))
        self.assertEqual([os.path.basename(p) for p in pages], ["tolvex-cli.1.gz", "tolvex.1.gz"])
        for page in pages:
            name = os.path.basename(page)[:-len(".1.gz")]
            with self.subTest(name):
                rendered = run(["man", "--warnings", "-l", page], env=dict(os.environ, MANWIDTH="80"))
                self.assertEqual(rendered.returncode, 0)
                self.assertEqual(rendered.stderr, "", "groff warnings")
                for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "SEE ALSO"):
                    self.assertRegex(rendered.stdout, rf"(?m)^{section}$")
                for option in ("--help", "--version", "--name", "--port", "--interface", "--config-dir",
                               "--verbose", "--quiet"):
                    self.assertIn(option, rendered.stdout)
                whatis = run(["lexgrog", page])
                self.assertEqual(whatis.returncode, 0, whatis.stdout + whatis.stderr)
                self.assertRegex(whatis.stdout, rf': "{re.escape(name)} - \S')

    def test_user_unit_verifies(self):
        unit = self.path("lib/systemd/user/tolvex-cli.service")
        with open(unit) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/tolvex-cli\n", text)
        # systemd-analyze looks for the program and the Documentation= page on this machine (a
        # user manager takes no --root): a copy of the unit names the staged program, and
        # MANPATH the staged pages.
        staged = os.path.join(self.work, "unit", "tolvex-cli.service")
        os.makedirs(os.path.dirname(staged))
        with open(staged, "w") as f:
            f.write(text.replace("ExecStart=/usr/bin/", f"ExecStart={self.usr}/bin/"))
        runtime = tempfile.mkdtemp(dir=self.work)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=self.path("share/man") + ":")
        result = run(["systemd-analyze", "--user", "verify", staged], env=env)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        security = run(["systemd-analyze", "--user", "security", "--offline=true", staged], env=env)
        print((security.stdout.strip().splitlines() or [security.stderr])[-1])

    def test_unit_names_the_program_where_it_is_installed(self):
        # The prefix is known only when installing: a unit written at build time would name the
        # build's default prefix in every package.
        for prefix in ("/usr", "/opt/tolvex", "/usr/local"):
            with self.subTest(prefix):
                staging = tempfile.mkdtemp(dir=self.work)
                result = run(["cmake", "--install", BUILD, "--prefix", prefix],
                             env=dict(os.environ, DESTDIR=staging))
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(os.path.join(staging, prefix.lstrip("/"), "lib/systemd/user/tolvex-cli.service")) as f:
                    self.assertIn(f"ExecStart={prefix}/bin/tolvex-cli\n", f.read())

    def test_every_release_note_names_the_version(self):
        # Bumping .version without a changelog and an AppStream release misleads packages and
        # software centres alike.
        with gzip.open(self.path("share/doc/tolvex/changelog.gz"), "rt") as f:
            changelog = re.match(r"tolvex \(([^)]+)\)", f.readline()).group(1)
        releases = ET.parse(self.path(f"share/metainfo/{APP_ID}.metainfo.xml")).getroot().find("releases")
        with open(self.path("share/tolvex/.version")) as f:
            installed = f.read().strip()
        self.assertEqual({"changelog": changelog, "metainfo": releases[0].get("version"), "installed": installed},
                         {"changelog": version(), "metainfo": version(), "installed": version()})


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvex-deb-")
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.work])
        if result.returncode != 0:
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        cls.deb = os.path.join(cls.work, f"tolvex_{version()}_{arch}.deb")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "--field", self.deb, name], check=True).stdout.strip()

    def test_control_fields(self):
        expected = {"Package": "tolvex", "Version": version(), "Section": "video", "Priority": "optional",
                    "Homepage": os.environ.get("TOLVEX_HOMEPAGE", "https://tolvex.example/")}
        self.assertEqual({k: self.field(k) for k in expected}, expected)
        self.assertRegex(self.field("Maintainer"), r"^[^<]+ <[^@>]+@[^>]+>$")
        self.assertRegex(self.field("Description"), r"^\S.*\n \S")

    def test_dependencies_are_computed_and_name_the_player(self):
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        for package in ("mpv", "libc6", "libstdc++6", "libmicrohttpd12", "libxml2", "libcurl4"):
            with self.subTest(package):
                self.assertIn(package, depends)

    def test_contents_owned_by_root_under_usr(self):
        listing = run(["dpkg-deb", "--contents", self.deb], check=True).stdout.splitlines()
        paths = [line.split(" -> ")[0].split()[-1] for line in listing]  # a link: its own path, not its target
        self.assertIn("./usr/bin/tolvex-cli", paths)
        self.assertIn("./usr/lib/systemd/user/tolvex-cli.service", paths)
        self.assertEqual([p for p in paths if not p.startswith("./usr/")], [])
        self.assertEqual([line for line in listing if line.split()[1] != "root/root"], [])

    def test_lintian_finds_no_error(self):
        result = run(["lintian", "--no-tag-display-limit", self.deb])
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
        print("lintian:\n" + "\n".join(tags))
        self.assertEqual([t for t in tags if t.startswith("E: ")], [], result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
