"""The settings page in a real browser: tolvex-cli runs in test namespaces with a known settings
file and a second interface without a gateway; Debian's chromium, driven by playwright-core
(settings_page.test.mjs), runs inside the device's namespace against http://127.0.0.1:<port>/.
Screenshots go to TOLVEX_ARTIFACTS."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from device import Device, make_config_home  # noqa: E402
from netns import Topology  # noqa: E402

ARTIFACTS = os.environ.get("TOLVEX_ARTIFACTS", os.path.join(tempfile.gettempdir(), "tolvex-settings-page"))
EXTRA_IF = "tvx-extra"
EXTRA_ADDRESS = "10.79.0.1/24"

# What the page must show on first load; Unknown_Key must come back unchanged from every save.
INITIAL_SETTINGS = {
    "DLNA_FriendlyName": "Wohnzimmer <b>TV</b>",
    "PlayerSize": 2,
    "PlayerPosition": 0,
    "PlayerOntop": 0,
    "PlayerDefaultVolume": 40,
    "Unknown_Key": {"kept": [1, "zwei"]},
}


class SettingsPageInBrowser(unittest.TestCase):
    def test_settings_page(self):
        modules = os.path.join(HERE, "node_modules", "playwright-core")
        self.assertTrue(os.path.isdir(modules), "playwright-core is missing: run scripts/install-deps")
        self.assertTrue(os.path.exists("/usr/bin/chromium"), "chromium is missing: run scripts/install-deps")
        shutil.rmtree(ARTIFACTS, ignore_errors=True)
        os.makedirs(ARTIFACTS)

        with Topology() as net:
            net.add_device_interface(EXTRA_IF, EXTRA_ADDRESS)
            config_home = make_config_home()
            os.makedirs(os.path.join(config_home, "Tolvex"))
            settings_file = os.path.join(config_home, "Tolvex", "tolvex_setting.json")
            with open(settings_file, "w") as f:
                json.dump(INITIAL_SETTINGS, f)
            device = Device(net, config_home=config_home)
            profile_dir = tempfile.mkdtemp(prefix="tolvex-chromium-")
            try:
                port = device.wait_port()
                env = dict(os.environ, TOLVEX_URL=f"http://127.0.0.1:{port}", TOLVEX_SETTINGS=settings_file,
                           TOLVEX_ARTIFACTS=ARTIFACTS, TOLVEX_GATEWAY_IF=net.device_if, TOLVEX_EXTRA_IF=EXTRA_IF,
                           TMPDIR=profile_dir, HOME=profile_dir)
                run = net.run_device(["node", "--test", "--test-reporter=spec",
                                      os.path.join(HERE, "settings_page.test.mjs")],
                                     env=env, cwd=HERE, timeout=600)
                print(run.stdout)
                print(run.stderr, file=sys.stderr)
                self.assertEqual(run.returncode, 0, "browser cases failed; program log:\n" + "\n".join(device.log()))
                self.assertIsNone(device.proc.poll(), "the program ended instead of restarting")
                print("screenshots in " + ARTIFACTS)
                _, code = device.terminate()
                self.assertEqual(code, 0)
            finally:
                device.kill()
                shutil.rmtree(profile_dir, ignore_errors=True)
                shutil.rmtree(config_home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
