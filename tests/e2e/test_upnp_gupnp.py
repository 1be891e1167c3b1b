"""A real control point (GNOME GUPnP through PyGObject) against tolvex-cli's DLNA protocol with a
recording renderer, in test namespaces: discovery, description, actions, GENA events, and the
refusals that keep the device safe on its network."""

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
from netns import Topology, wait_until  # noqa: E402

MEDIA_URL = "http://10.77.0.2:8765/tone.wav"


class UpnpWithGUPnP(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolvex-upnp-")
        self.record = os.path.join(self.work, "commands.txt")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def commands(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def curl(self, net, *args):
        out = net.run_controller(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5", *args])
        return out.stdout

    def test_control_point_session(self):
        with Topology() as net:
            device = Device(net, program="tolvex-recording-cli", extra_env={"TOLVEX_RECORD_FILE": self.record})
            try:
                port = device.wait_port()
                cp = net.run_controller(["/usr/bin/python3", os.path.join(HERE, "gupnp_session.py"),
                                         net.controller_if, net.controller_ip, MEDIA_URL], timeout=90)
                print("control point transcript:\n" + cp.stdout + cp.stderr)
                self.assertEqual(cp.returncode, 0, "device log:\n" + "\n".join(device.log()))

                self.assertEqual(self.commands(), [
                    "set_media_volume 35",
                    f"set_media_url {MEDIA_URL} 0",
                    "set_media_title Tolvex Test Tone",
                    "set_media_resume",
                    "set_media_resume",
                    "set_media_pause",
                    "set_media_stop",
                ])
                # GUPnP took each first event: it never had to subscribe again.
                self.assertEqual(device.count("SUBSCRIBE ADD"), 3, "\n".join(device.log()))

                base = f"http://{net.device_ip}:{port}"
                third_party = f"<http://{net.outside_ip[:-1]}9:4004/cb>"
                self.assertEqual(self.curl(net, "-X", "SUBSCRIBE", "-H", f"CALLBACK: {third_party}",
                                           "-H", "NT: upnp:event", f"{base}/AVTransport/event"), "412")
                self.assertTrue(wait_until(lambda: device.count("refused: callback host lies outside"), 5))

                laughs = ('<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">'
                          + "".join(f'<!ENTITY {chr(98 + i)} "{("&" + chr(97 + i) + ";") * 10}">' for i in range(9))
                          + ']><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>'
                          '<u:Play xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><Speed>&j;</Speed>'
                          '</u:Play></s:Body></s:Envelope>')
                self.assertEqual(self.curl(net, "-X", "POST", "-H", 'Content-Type: text/xml; charset="utf-8"',
                                           "--data-binary", laughs, f"{base}/AVTransport/action"), "500")
                self.assertEqual(self.commands()[-1], "set_media_stop")
            finally:
                elapsed, code = device.terminate()
                print(f"tolvex-recording-cli ended {elapsed:.2f}s after SIGTERM with code {code}")

    def test_who_may_cast(self):
        """Headless "ask" admits only the listed addresses; a control point not on the list gets 606 for
        its control actions and answers to its queries."""
        with Topology() as net:
            for mode, allowed, expect in (("ask", ["10.77.0.99"], "refused"),
                                          ("listed", [net.controller_ip], "allowed")):
                with self.subTest(mode=mode, expect=expect):
                    home = make_config_home()
                    os.makedirs(os.path.join(home, "Tolvex"))
                    with open(os.path.join(home, "Tolvex", "tolvex_setting.json"), "w") as f:
                        json.dump({"Cast_Access": mode, "Cast_Allowed": allowed}, f)
                    record = os.path.join(self.work, f"{mode}.txt")
                    device = Device(net, program="tolvex-recording-cli", config_home=home,
                                    extra_env={"TOLVEX_RECORD_FILE": record})
                    try:
                        device.wait_port()
                        cp = net.run_controller(["/usr/bin/python3", os.path.join(HERE, "gupnp_access.py"),
                                                 net.controller_if, net.controller_ip, MEDIA_URL, expect], timeout=60)
                        print(f"{mode}: control point transcript:\n" + cp.stdout + cp.stderr)
                        self.assertEqual(cp.returncode, 0, "device log:\n" + "\n".join(device.log()))
                        if expect == "refused":
                            self.assertFalse(os.path.exists(record) and open(record).read())
                            self.assertEqual(device.count("nobody can be asked here"), 1, "\n".join(device.log()))
                    finally:
                        device.terminate()
                        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
