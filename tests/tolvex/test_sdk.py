"""A plugin built outside the tree against an installed Tolvex: `cmake --install` to a fresh
prefix, then the two example plugins installed there are configured and built as projects of
their own with find_package(Tolvex), every installed header compiles alone, and the installed
tolvex-cli (in a network namespace of its own) loads the plugins built that way."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ["TOLVEX_BUILD"]


def run(*argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed:\n{result.stdout}\n{result.stderr}")
    return result


class PluginAgainstTheInstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tolvex-sdk-")
        cls.prefix = os.path.join(cls.work, "prefix")
        run("cmake", "--install", BUILD, "--prefix", cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def build_project(self, source, name):
        build = os.path.join(self.work, "build-" + name)
        run("cmake", "-S", source, "-B", build, f"-DCMAKE_PREFIX_PATH={self.prefix}")
        run("cmake", "--build", build, "-j", "2")
        return build

    def test_every_installed_header_compiles_alone(self):
        build = self.build_project(os.path.join(HERE, "sdk_headers"), "headers")
        self.assertTrue(os.path.isdir(build))

    def test_examples_built_outside_load_into_the_installed_program(self):
        examples = os.path.join(self.prefix, "share", "tolvex", "plugins", "examples")
        home = os.path.join(self.work, "home")
        config = os.path.join(home, "Tolvex")
        for kind, name in (("renderer", "recording_renderer"), ("protocol", "volume_limit")):
            source = os.path.join(self.work, "src-" + name)
            shutil.copytree(os.path.join(examples, kind), source,
                            ignore=shutil.ignore_patterns("*.so"))  # only the sources a reader gets
            build = self.build_project(source, name)
            os.makedirs(os.path.join(config, kind), exist_ok=True)
            shutil.copy(os.path.join(build, name + ".so"), os.path.join(config, kind))
        with open(os.path.join(config, "tolvex_setting.json"), "w") as f:
            json.dump({"Tolvex_Renderer": "Recording Renderer", "Tolvex_Protocol": "DLNA with Volume Limit"}, f)

        program = os.path.join(self.prefix, "bin", "tolvex-cli")
        env = dict(os.environ, XDG_CONFIG_HOME=home)
        env.pop("XDG_RUNTIME_DIR", None)
        # A namespace with only loopback: the service reaches no network.
        proc = subprocess.Popen(["unshare", "-n", program], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(line.rstrip("\n") for line in proc.stdout), daemon=True)
        reader.start()
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not any("Server current run on port" in l for l in list(lines)):
                time.sleep(0.1)
            maps = ""
            if proc.poll() is None:
                with open(f"/proc/{proc.pid}/maps") as f:
                    maps = f.read()
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=15)
            reader.join(timeout=5)
            proc.stdout.close()
        log = "\n".join(lines)
        self.assertEqual(code, 0, log)
        self.assertIn("using plugin: Recording Renderer", log)
        self.assertIn("using plugin: DLNA with Volume Limit", log)
        self.assertIn("INFO:RecordingRenderer:started", log)
        self.assertIn("INFO:RecordingRenderer:stopped", log)
        self.assertIn(os.path.join(self.prefix, "lib", "tolvex", "libtolvex-core.so"), maps,
                      "the installed program runs on the installed core")


if __name__ == "__main__":
    unittest.main(verbosity=2)
