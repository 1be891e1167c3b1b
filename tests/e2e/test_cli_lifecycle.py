"""tolvex-cli as a user meets it: starts headless, serves its routes, answers discovery with its
port, ends cleanly on SIGTERM with byebyes, and restarts in place as the same device."""

import json
import os
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
NTS_LISTENER = os.path.join(os.path.dirname(__file__), "..", "support", "ssdp_nts_listener.py")
from device import Device  # noqa: E402
from netns import Topology, wait_until  # noqa: E402

MSEARCH = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
           "MX: 1\r\nST: upnp:rootdevice\r\n\r\n")

# Runs in the controller namespace: one M-SEARCH, prints every answer's LOCATION and USN.
SEARCH_SCRIPT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 0))
s.settimeout(0.5)
s.sendto(sys.argv[1].encode(), ("239.255.255.250", 1900))
end = time.time() + 2.5
while time.time() < end:
    try:
        data, _ = s.recvfrom(2048)
    except socket.timeout:
        continue
    for line in data.decode().split("\r\n"):
        if line.upper().startswith(("LOCATION:", "USN:")):
            print(line)
"""


# Runs in the controller namespace from before the device starts: searches every 10 ms (MX 0,
# answered at once) and listens for notifications, and prints the LOCATION of the first
# datagram that carries one.
FIRST_LOCATION_SCRIPT = r"""
import select, socket, struct, sys, time
search = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
search.bind(("10.77.0.2", 0))
notify = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
notify.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
notify.bind(("", 1900))
notify.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                  struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("10.77.0.2")))
print("ready", flush=True)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    search.sendto(sys.argv[1].encode(), ("239.255.255.250", 1900))
    for s in select.select([search, notify], [], [], 0.01)[0]:
        data, _ = s.recvfrom(2048)
        for line in data.decode(errors="replace").split("\r\n"):
            if line.upper().startswith("LOCATION:"):
                print(line.split(":", 1)[1].strip(), flush=True)
                sys.exit(0)
sys.exit(1)
"""


def read_json(path):
    with open(path) as f:
        return json.load(f)


def curl(net, url, *extra, in_device=False):
    argv = ["curl", "-s", "-m", "5", "-o", "/dev/null", "-w", "%{http_code}", *extra, url]
    run = net.run_device if in_device else net.run_controller
    return run(argv).stdout


class CliLifecycle(unittest.TestCase):
    def test_serves_answers_discovery_and_ends_with_byebyes(self):
        with Topology() as net:
            device = Device(net)
            try:
                port = device.wait_port()
                base = f"http://{net.device_ip}:{port}"
                self.assertEqual(curl(net, base + "/description.xml"), "200")
                self.assertEqual(curl(net, base + "/dlna/AVTransport.xml"), "200")
                self.assertIn(curl(net, base + "/assets/../xml/AVTransport.xml", "--path-as-is"), ("403", "404"))
                # The settings page is for this computer only.
                self.assertEqual(curl(net, base + "/"), "403")
                self.assertEqual(curl(net, f"http://127.0.0.1:{port}/", in_device=True), "200")

                answers = net.run_controller(["/usr/bin/python3", "-c", SEARCH_SCRIPT, MSEARCH]).stdout
                self.assertIn(f"LOCATION: http://{net.device_ip}:{port}/description.xml", answers)

                stop_flag = os.path.join(device.config_home, "stop-listening")
                listener = net.popen_controller(["/usr/bin/python3", NTS_LISTENER, net.controller_ip, stop_flag],
                                                stdout=subprocess.PIPE, text=True)
                self.assertEqual(listener.stdout.readline().strip(), "ready")
                seconds, code = device.terminate()
                time.sleep(0.3)
                open(stop_flag, "w").close()
                heard = listener.communicate(timeout=5)[0]
                print(f"SIGTERM to exit: {seconds:.2f}s, exit code {code}")
                self.assertEqual(code, 0)
                self.assertLess(seconds, 3.0)
                self.assertEqual(heard.count("NTS: ssdp:byebye"), 6, heard)
                self.assertIn("Service stopped", "\n".join(device.log()))
            finally:
                device.kill()

    def test_first_start_advertises_only_the_port_it_serves(self):
        search_now = MSEARCH.replace("MX: 1", "MX: 0").replace("ST: upnp:rootdevice", "ST: ssdp:all")
        with Topology() as net:
            watcher = net.popen_controller(["/usr/bin/python3", "-c", FIRST_LOCATION_SCRIPT, search_now, "20"],
                                           stdout=subprocess.PIPE, text=True)
            self.assertEqual(watcher.stdout.readline().strip(), "ready")
            device = Device(net)
            try:
                first = watcher.communicate(timeout=30)[0].strip()
                port = device.wait_port()
                print(f"first LOCATION heard: {first}; the service runs on port {port}")
                self.assertEqual(first, f"http://{net.device_ip}:{port}/description.xml")
                self.assertEqual(curl(net, first), "200")
            finally:
                watcher.kill()
                device.kill()

    def test_saving_settings_restarts_in_place_as_the_same_device(self):
        with Topology() as net:
            device = Device(net)
            try:
                port = device.wait_port()
                settings_file = os.path.join(device.config_home, "Tolvex", "tolvex_setting.json")
                saved_port = lambda: read_json(settings_file).get("ApplicationPort") == port
                self.assertTrue(wait_until(saved_port, 5), "the bound port was not saved")
                saved = read_json(settings_file)
                saved["DLNA_FriendlyName"] = "Living room"
                form = urllib.parse.urlencode({"save-launch-param": json.dumps(saved)})
                net.run_device(["curl", "-s", "-m", "5", "-d", form, f"http://127.0.0.1:{port}/"])

                second_port = device.wait_port(occurrence=2, timeout=20)
                self.assertIsNone(device.proc.poll(), "the program ended instead of restarting")
                self.assertEqual(second_port, port)
                log = device.log()
                starts = [i for i, line in enumerate(log) if "Server current run on port" in line]
                after_restart = log[starts[1]:]
                self.assertFalse([line for line in after_restart if "Change usn to" in line], after_restart)
                after = read_json(settings_file)
                self.assertEqual(after["USN"], saved["USN"])
                description = net.run_controller(
                    ["curl", "-s", "-m", "5", f"http://{net.device_ip}:{port}/description.xml"]).stdout
                self.assertIn("Living room", description)
                self.assertIn("uuid:" + saved["USN"], description)
                self.assertTrue(wait_until(lambda: device.count("mpv starting") >= 2, 10))
                seconds, code = device.terminate()
                self.assertEqual(code, 0)
            finally:
                device.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
