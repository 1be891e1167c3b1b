"""tolvex-cli's options against the built program: help, version and bad options print, exit and
leave nothing behind (each run in a network namespace of its own, so a fault could not announce
anything); the run-only options take effect in test namespaces without reaching the settings
file."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from device import BUILD_BIN, Device, make_config_home  # noqa: E402
from netns import Topology, wait_until  # noqa: E402
from test_cli_lifecycle import MSEARCH, SEARCH_SCRIPT  # noqa: E402

PROGRAM = os.path.join(BUILD_BIN, "tolvex-cli")


def version():
    with open(os.path.join(BUILD_BIN, "..", "share", "tolvex", ".version")) as f:
        return f.read().strip()


def files_under(path):
    return sorted(os.path.relpath(os.path.join(d, f), path) for d, _, fs in os.walk(path) for f in fs)


class WithoutStarting(unittest.TestCase):
    """Argument lists that must print, exit and write nothing."""

    CASES = [
        # args, exit status, standard output (regex), standard error (regex)
        (["--help"], 0, r"\nUsage: tolvex-cli \[OPTIONS\]\n", r"^$"),
        (["-h", "--name", "x"], 0, r"--config-dir DIR.*never change the settings file", r"^$"),
        (["--version"], 0, None, r"^$"),
        (["-V"], 0, None, r"^$"),
        (["--bogus"], 2, r"^$", r"^tolvex-cli: .*--bogus.*--help\)\n$"),
        (["--name"], 2, r"^$", r"^tolvex-cli: .*--name.*--help\)\n$"),
        (["--port"], 2, r"^$", r"^tolvex-cli: .*--port.*--help\)\n$"),
        (["--port", "0"], 2, r"^$", r"^tolvex-cli: --port: .*0 not in range 1 to 65535.*--help\)\n$"),
        (["--port", "65536"], 2, r"^$", r"^tolvex-cli: --port: .*65536.*--help\)\n$"),
        (["--port", "http"], 2, r"^$", r"^tolvex-cli: --port: .*http.*--help\)\n$"),
        (["--interface"], 2, r"^$", r"^tolvex-cli: .*--interface.*--help\)\n$"),
        (["--config-dir"], 2, r"^$", r"^tolvex-cli: .*--config-dir.*--help\)\n$"),
        (["--verbose", "--quiet"], 2, r"^$", r"^tolvex-cli: .*--quiet.*--help\)\n$"),
        (["stray"], 2, r"^$", r"^tolvex-cli: .*stray.*--help\)\n$"),
    ]

    def run_cli(self, args, config_home):
        env = dict(os.environ, XDG_CONFIG_HOME=config_home)
        return subprocess.run(["unshare", "-n", PROGRAM, *args], env=env, capture_output=True, text=True, timeout=10,
                              stdin=subprocess.DEVNULL)

    def test_table(self):
        expected_version = f"tolvex-cli {version()}\n"
        for args, status, out, err in self.CASES:
            with self.subTest(args=args):
                home = tempfile.mkdtemp(prefix="tolvex-opts-")
                try:
                    # A configuration directory is named too: not even it may be made.
                    elsewhere = os.path.join(home, "chosen")
                    done = self.run_cli(["--config-dir", elsewhere, *args], home)
                    self.assertEqual(done.returncode, status, done.stderr)
                    if out is None:
                        self.assertEqual(done.stdout, expected_version)
                    else:
                        self.assertRegex(done.stdout, re.compile(out, re.S))
                    self.assertRegex(done.stderr, re.compile(err, re.S))
                    self.assertEqual(files_under(home), [], "something was written")
                    self.assertFalse(os.path.exists(elsewhere), "the configuration directory was made")
                finally:
                    shutil.rmtree(home, ignore_errors=True)


class RunOnlyOptions(unittest.TestCase):
    def setUp(self):
        self.home = make_config_home()
        self.chosen = os.path.join(self.home, "kitchen")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def search(self, net):
        return net.run_controller(["/usr/bin/python3", "-c", SEARCH_SCRIPT, MSEARCH]).stdout

    def test_name_port_interface_and_config_dir_serve_without_being_saved(self):
        with Topology() as net:
            device = Device(net, config_home=self.home,
                            argv=[PROGRAM, "--name", "Kitchen radio", "--port", "49321", "--interface", net.device_if,
                                  "--config-dir", self.chosen])
            try:
                self.assertEqual(device.wait_port(), 49321)
                description = net.run_controller(
                    ["curl", "-s", "-m", "5", f"http://{net.device_ip}:49321/description.xml"]).stdout
                self.assertIn("<friendlyName>Kitchen radio</friendlyName>", description)
                self.assertIn(f"LOCATION: http://{net.device_ip}:49321/description.xml", self.search(net))

                settings_file = os.path.join(self.chosen, "tolvex_setting.json")
                self.assertTrue(wait_until(lambda: os.path.exists(settings_file), 5), files_under(self.home))
                with open(settings_file) as f:
                    text = f.read()
                saved = json.loads(text)
                self.assertIn("USN", saved)
                self.assertNotIn("Kitchen radio", text)
                self.assertNotEqual(saved.get("ApplicationPort"), 49321)
                self.assertNotIn(net.device_if, text)
                self.assertTrue(os.path.exists(os.path.join(self.chosen, "tolvex.log")))
                self.assertFalse(os.path.exists(os.path.join(self.home, "Tolvex")), files_under(self.home))
                # A port given for this run keeps the device's identity.
                self.assertEqual(device.count("Change usn to"), 0, device.log())

                # Saving from the settings page restarts the program with the same options.
                form = urllib.parse.urlencode({"save-launch-param": json.dumps(saved)})
                net.run_device(["curl", "-s", "-m", "5", "-d", form, "http://127.0.0.1:49321/"])
                self.assertEqual(device.wait_port(occurrence=2, timeout=20), 49321)
                self.assertIsNone(device.proc.poll(), "the program ended instead of restarting")
                description = net.run_controller(
                    ["curl", "-s", "-m", "5", f"http://{net.device_ip}:49321/description.xml"]).stdout
                self.assertIn("<friendlyName>Kitchen radio</friendlyName>", description)
                self.assertFalse(os.path.exists(os.path.join(self.home, "Tolvex")), files_under(self.home))
                _, code = device.terminate()
                self.assertEqual(code, 0)
            finally:
                device.kill()

    def test_interface_choice_and_verbose_log(self):
        with Topology() as net:
            device = Device(net, config_home=self.home, argv=[PROGRAM, "--interface", "lo", "--verbose"])
            try:
                device.wait_port()
                device.wait_for_line(r"^DEBUG:Utils:interfaces: \[lo\]$")
                self.assertNotIn("LOCATION:", self.search(net))
                _, code = device.terminate()
                self.assertEqual(code, 0)
            finally:
                device.kill()

    def test_a_taken_port_fails_instead_of_moving(self):
        with Topology() as net:
            holder = net.popen_device(["/usr/bin/python3", "-c",
                                       "import socket, time\ns = socket.socket()\n"
                                       "s.bind(('0.0.0.0', 49321))\ns.listen()\nprint('ready', flush=True)\n"
                                       "time.sleep(60)"], stdout=subprocess.PIPE, text=True)
            device = None
            try:
                self.assertEqual(holder.stdout.readline().strip(), "ready")
                device = Device(net, config_home=self.home, argv=[PROGRAM, "--port", "49321"])
                code = device.proc.wait(timeout=20)
                log = "\n".join(device.log())
                self.assertNotEqual(code, 0, log)
                self.assertRegex(log, r"ERROR:server:Service cannot start: .*49321.*in use")
                self.assertNotIn("Server current run on port", log)
            finally:
                if device:
                    device.kill()
                holder.kill()
                holder.wait()
                holder.stdout.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
