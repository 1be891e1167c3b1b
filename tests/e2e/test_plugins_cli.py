"""The example plugins in tolvex-cli, in test namespaces: with the recording renderer and the
volume-limit protocol copied into the configuration directory and chosen in the settings, a
real GUPnP control point's commands reach the renderer plugin through the protocol plugin, and
the settings API lists both plugins beside the built-in ones."""

import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from device import BUILD_BIN, Device, make_config_home  # noqa: E402
from netns import Topology, wait_until  # noqa: E402

EXAMPLES = os.path.join(BUILD_BIN, "..", "share", "tolvex", "plugins", "examples")
MEDIA_URL = "http://10.77.0.2:8765/tone.wav"

SET_VOLUME = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
              's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
              '<u:SetVolume xmlns:u="urn:schemas-upnp-org:service:RenderingControl:1"><InstanceID>0</InstanceID>'
              '<Channel>Master</Channel><DesiredVolume>{}</DesiredVolume></u:SetVolume></s:Body></s:Envelope>')


class ExamplePluginsInTheHeadlessService(unittest.TestCase):
    def setUp(self):
        self.home = make_config_home()
        config = os.path.join(self.home, "Tolvex")
        for kind, name in (("renderer", "recording_renderer.so"), ("protocol", "volume_limit.so")):
            os.makedirs(os.path.join(config, kind), exist_ok=True)
            shutil.copy(os.path.join(EXAMPLES, kind, name), os.path.join(config, kind, name))
        with open(os.path.join(config, "tolvex_setting.json"), "w") as f:
            json.dump({"Tolvex_Renderer": "Recording Renderer", "Tolvex_Protocol": "DLNA with Volume Limit",
                       "VolumeLimit": 50}, f)

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def recorded(self, device):
        prefix = "INFO:RecordingRenderer:"
        return [line[len(prefix):] for line in device.log() if line.startswith(prefix)]

    def test_control_point_drives_the_plugins(self):
        with Topology() as net:
            device = Device(net, config_home=self.home)
            try:
                port = device.wait_port()
                self.assertEqual(self.recorded(device), ["started"], "\n".join(device.log()))

                cp = net.run_controller(["/usr/bin/python3", os.path.join(HERE, "gupnp_session.py"),
                                         net.controller_if, net.controller_ip, MEDIA_URL], timeout=90)
                print("control point transcript:\n" + cp.stdout + cp.stderr)
                self.assertEqual(cp.returncode, 0, "device log:\n" + "\n".join(device.log()))

                # Above the limit: the protocol plugin sets its ceiling, and says so to control points.
                base = f"http://{net.device_ip}:{port}"
                soap = net.run_controller([
                    "curl", "-s", "-m", "5", "-H", 'Content-Type: text/xml; charset="utf-8"',
                    "-H", 'SOAPACTION: "urn:schemas-upnp-org:service:RenderingControl:1#SetVolume"',
                    "--data-binary", SET_VOLUME.format(95), f"{base}/RenderingControl/action"])
                self.assertIn("SetVolumeResponse", soap.stdout)
                self.assertTrue(wait_until(lambda: "set_media_volume 50" in self.recorded(device), 5))
                self.assertEqual(self.recorded(device), [
                    "started",
                    "set_media_volume 35",
                    f"set_media_url {MEDIA_URL} from 0",
                    "set_media_title Tolvex Test Tone",
                    "set_media_resume",
                    "set_media_resume",
                    "set_media_pause",
                    "set_media_stop",
                    "set_media_volume 50",
                ])

                # The settings API, asked from this computer, lists the defaults and the plugins.
                answer = net.run_device(["curl", "-s", "-m", "5", f"http://127.0.0.1:{port}/api?query=plugin-info"])
                plugins = json.loads(answer.stdout)["plugins"]
                self.assertEqual([(p["title"], p["default"], p.get("type")) for p in plugins], [
                    ("MPV Renderer", True, None),
                    ("Recording Renderer", False, "renderer"),
                    ("DLNA Protocol", True, None),
                    ("DLNA with Volume Limit", False, "protocol"),
                ])
                self.assertEqual(plugins[1]["renderer"], "RecordingRenderer")
                self.assertEqual(plugins[3]["protocol"], "VolumeLimitProtocol")

                # What the renderer recorded is on the settings page's log too.
                log = json.loads(net.run_device(
                    ["curl", "-s", "-m", "5", f"http://127.0.0.1:{port}/api?query=log"]).stdout)["logs"]
                self.assertIn(f"RecordingRenderer set_media_url {MEDIA_URL} from 0", log)
            finally:
                elapsed, code = device.terminate()
                print(f"tolvex-cli ended {elapsed:.2f}s after SIGTERM with code {code}")
            self.assertEqual(code, 0)
            self.assertEqual(self.recorded(device)[-1], "stopped")


if __name__ == "__main__":
    unittest.main(verbosity=2)
