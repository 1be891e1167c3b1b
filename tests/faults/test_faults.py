"""Faults tolvex-cli must survive, one test per row, each inside test namespaces of its own: the
player killed during playback, ports taken, an unwritable or full configuration directory, a
corrupted settings file, misbehaving subscribers, slow connections and a flood of SUBSCRIBEs.

    /usr/bin/python3 tests/faults/test_faults.py [FaultTable.test_...]

Figures (latencies, memory) are printed; the assertions are about surviving, with generous
bounds where a time or a size must be named at all.
"""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from device import Device, make_config_home  # noqa: E402
from mpv_cast import ControlPoint, MediaServer, make_tone, mpv_process, rss_kib, runtime_dir  # noqa: E402
from netns import Topology, wait_until  # noqa: E402
from sanitizers import address_sanitized  # noqa: E402

PEERS = os.path.join(HERE, "fault_peers.py")
USN = "5b1f3e6c-0000-4000-8000-00000000fa17"
SOAP_ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                 's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                 '<u:{action} xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>'
                 '</u:{action}></s:Body></s:Envelope>')


def settings_path(config_home):
    return os.path.join(config_home, "Tolvex", "tolvex_setting.json")


def write_settings(config_home, text):
    os.makedirs(os.path.dirname(settings_path(config_home)), exist_ok=True)
    with open(settings_path(config_home), "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def free_port(net):
    """A TCP port nothing listens on in the device namespace."""
    script = "import socket; s = socket.socket(); s.bind(('0.0.0.0', 0)); print(s.getsockname()[1])"
    return int(net.run_device(["/usr/bin/python3", "-c", script]).stdout)


def curl(net, url, *extra, in_device=False, limit=5):
    """(status, seconds, body) of one request made with curl in the controller (or device) namespace."""
    argv = ["curl", "-s", "-m", str(limit), "-w", "\n%{http_code} %{time_total}", *extra, url]
    out = (net.run_device if in_device else net.run_controller)(argv).stdout
    body, _, tail = out.rpartition("\n")
    status, seconds = tail.split()
    return int(status), float(seconds), body


def soap(net, port, action):
    return curl(net, f"http://{net.device_ip}:{port}/AVTransport/action", "-H", 'Content-Type: text/xml; charset="utf-8"',
                "--data-binary", SOAP_ENVELOPE.format(action=action))


def save_settings_from_page(net, port, settings):
    """The settings page's save, from this computer; the API's JSON answer."""
    form = urllib.parse.urlencode({"save-launch-param": json.dumps(settings)})
    status, _, body = curl(net, f"http://127.0.0.1:{port}/", "-d", form, in_device=True)
    return status, json.loads(body) if body else None


class FaultTable(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for undo in reversed(self.cleanup):
            undo()

    def start(self, net, config_home=None, **kwargs):
        device = Device(net, config_home=config_home, **kwargs)
        self.cleanup.append(device.kill)
        return device

    def holder(self, net, script):
        """A program holding a socket in the device namespace until the test ends."""
        proc = net.popen_device(["/usr/bin/python3", "-c", script], stdout=subprocess.PIPE, text=True)
        self.cleanup.append(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc

    def assert_serves_and_ends_cleanly(self, net, device, port):
        status, _, _ = curl(net, f"http://{net.device_ip}:{port}/description.xml")
        self.assertEqual(status, 200)
        self.assertEqual(device.terminate()[1], 0)

    def test_player_killed_during_playback_twenty_times(self):
        media_dir = tempfile.mkdtemp(prefix="tolvex-media-")
        run_dir = runtime_dir()
        self.cleanup += [lambda: shutil.rmtree(media_dir), lambda: shutil.rmtree(run_dir)]
        make_tone(media_dir, 8)
        with Topology() as net:
            media = MediaServer(net, media_dir)
            self.cleanup.append(media.close)
            device = self.start(net, extra_env={"XDG_RUNTIME_DIR": run_dir})
            device.wait_port()
            device.wait_for_line(r'MPVRenderer:.*"name":"volume"', timeout=20)
            cp = ControlPoint(net)
            self.cleanup.append(cp.close)
            url = media.url + "tone.wav"
            relaunch_seconds = []
            for round_ in range(20):
                since = time.monotonic()
                cp.call("AVTransport", "SetAVTransportURI", CurrentURI=url, CurrentURIMetaData="")
                cp.call("AVTransport", "Play", Speed="1")
                cp.wait_event("TransportState", "PLAYING", since=since)
                pid, _ = mpv_process(device)
                connections = device.count('"name":"volume"')
                killed = time.monotonic()
                os.kill(pid, signal.SIGKILL)
                self.assertTrue(wait_until(lambda: (mpv_process(device) or (pid,))[0] != pid, 15),
                                f"round {round_}: mpv was not relaunched")
                device.wait_for_line(r'MPVRenderer:.*"name":"volume"', occurrence=connections + 1, timeout=20)
                relaunch_seconds.append(time.monotonic() - killed)
            since = time.monotonic()
            cp.call("AVTransport", "SetAVTransportURI", CurrentURI=url, CurrentURIMetaData="")
            cp.call("AVTransport", "Play", Speed="1")
            cp.wait_event("TransportState", "PLAYING", since=since)
            print(f"20 kills: mpv back with its IPC in median {statistics.median(relaunch_seconds):.2f} s, "
                  f"max {max(relaunch_seconds):.2f} s; a cast played after each")
            self.assertEqual(device.terminate()[1], 0)
            self.assertIsNone(mpv_process(device))

    def test_saved_port_taken_by_another_program(self):
        with Topology() as net:
            taken = free_port(net)
            home = make_config_home()
            write_settings(home, json.dumps({"ApplicationPort": taken, "USN": USN, "DLNA_FriendlyName": "Den"}))
            self.holder(net, "import socket, time\ns = socket.socket()\n"
                             f"s.bind(('0.0.0.0', {taken}))\ns.listen()\nprint('ready', flush=True)\ntime.sleep(600)")
            device = self.start(net, config_home=home)
            port = device.wait_port()
            self.assertNotEqual(port, taken)
            self.assertIn(f"Address already in use (0.0.0.0:{taken})", read(os.path.join(home, "Tolvex", "tolvex.log")))
            self.assertTrue(wait_until(lambda: json.loads(read(settings_path(home)))["ApplicationPort"] == port, 5))
            saved = json.loads(read(settings_path(home)))
            self.assertNotEqual(saved["USN"], USN)
            _, _, description = curl(net, f"http://{net.device_ip}:{port}/description.xml")
            self.assertRegex(description, r"<friendlyName>Tolvex\(\d{4}\)</friendlyName>")
            self.assertIn("uuid:" + saved["USN"], description)
            self.assert_serves_and_ends_cleanly(net, device, port)

    def test_ssdp_port_taken_without_reuseport(self):
        with Topology() as net:
            self.holder(net, "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                             "s.bind(('0.0.0.0', 1900))\nprint('ready', flush=True)\ntime.sleep(600)")
            device = self.start(net)
            device.wait_for_line(r"SSDP cannot bind port 1900: Address already in use")
            self.assertTrue(wait_until(lambda: device.proc.poll() is not None, 15), "the service did not stop")
            self.assertEqual(device.proc.returncode, 0)
            self.assertIn("Service stopped", "\n".join(device.log()))

    def test_configuration_directory_read_only(self):
        with Topology() as net:
            home = make_config_home()
            port = free_port(net)
            before = json.dumps({"ApplicationPort": port, "USN": USN, "DLNA_FriendlyName": "Den"})
            write_settings(home, before)
            config_dir = os.path.join(home, "Tolvex")
            read_only = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                         'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"', "sh", config_dir]
            device = self.start(net, config_home=home, wrapper=read_only)
            self.assertEqual(device.wait_port(), port)
            status, answer = save_settings_from_page(net, port, {"ApplicationPort": port, "USN": USN,
                                                                 "DLNA_FriendlyName": "Living room"})
            self.assertEqual((status, answer), (200, {"code": 1, "message": "The settings could not be saved"}))
            device.wait_for_line(r"ERROR:Utils:Cannot save the settings: .*Read-only file system")
            self.assertEqual(read(settings_path(home)), before)
            time.sleep(1)
            self.assertEqual(device.count("Server current run on port"), 1, "the program restarted")
            self.assert_serves_and_ends_cleanly(net, device, port)

    def test_configuration_directory_full_during_a_save(self):
        with Topology() as net:
            home = make_config_home()
            port = free_port(net)
            before = json.dumps({"ApplicationPort": port, "USN": USN, "DLNA_FriendlyName": "Den"})
            source = os.path.join(home, "settings-before.json")
            with open(source, "w") as f:
                f.write(before)
            config_dir = os.path.join(home, "Tolvex")
            os.makedirs(config_dir)
            small_disk = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                          'mount -t tmpfs -o size=256k tmpfs "$1" && cp "$2" "$1/tolvex_setting.json" && exec "$3"',
                          "sh", config_dir, source]
            device = self.start(net, config_home=home, wrapper=small_disk)
            self.assertEqual(device.wait_port(), port)
            # The program's own view of the directory: the small disk, filled to the last block.
            seen = f"/proc/{device.proc.pid}/root{config_dir}"
            with open(os.path.join(seen, "filler"), "wb", buffering=0) as filler:
                try:
                    while True:
                        filler.write(b"f" * 4096)
                except OSError:
                    pass
            # The start may have saved defaults of its own: the file as it stands is what must last.
            kept = read(os.path.join(seen, "tolvex_setting.json"))
            self.assertIn('"DLNA_FriendlyName": "Den"', kept)
            status, answer = save_settings_from_page(net, port, {"ApplicationPort": port, "USN": USN,
                                                                 "DLNA_FriendlyName": "Living room"})
            self.assertEqual((status, answer), (200, {"code": 1, "message": "The settings could not be saved"}))
            device.wait_for_line(r"ERROR:Utils:Cannot save the settings: .*No space left on device")
            self.assertEqual(read(os.path.join(seen, "tolvex_setting.json")), kept)
            self.assertEqual(sorted(n for n in os.listdir(seen) if n.startswith(".")), [], "a temporary file was left")
            time.sleep(1)
            self.assertEqual(device.count("Server current run on port"), 1, "the program restarted")
            self.assert_serves_and_ends_cleanly(net, device, port)

    def test_corrupted_settings_file(self):
        deep = '{"a":' + "[" * 20000 + "]" * 20000 + "}"
        for name, bad in (("malformed", '{"ApplicationPort": 5'), ("binary", "\x00\xff\xfe garbage"),
                          ("nested 20000 deep", deep)):
            with self.subTest(name), Topology() as net:
                home = make_config_home()
                write_settings(home, bad)
                device = self.start(net, config_home=home)
                port = device.wait_port()
                self.assertTrue(wait_until(lambda: os.path.exists(settings_path(home) + ".bad"), 5))
                with open(settings_path(home) + ".bad", "rb") as f:
                    self.assertEqual(f.read(), bad.encode("utf-8", "surrogateescape"))
                saved_port = lambda: json.loads(read(settings_path(home))).get("ApplicationPort") == port
                self.assertTrue(wait_until(saved_port, 5), read(settings_path(home)))
                self.assertLess(os.path.getsize(settings_path(home)), 4096)
                self.assert_serves_and_ends_cleanly(net, device, port)

    def bad_subscriber(self, behaviour):
        """A subscriber that misbehaves beside one that answers: the good one keeps getting its
        events, and the receiver keeps serving and stops cleanly."""
        seconds = 16
        with Topology() as net:
            device = self.start(net)
            port = device.wait_port()
            peers = net.popen_controller(["/usr/bin/python3", PEERS, "subscribers", net.controller_ip, "4100", behaviour,
                                          "4101", str(seconds + 6)], stdout=subprocess.PIPE, text=True)
            self.cleanup.append(lambda: (peers.kill(), peers.wait(), peers.stdout.close()))
            self.assertEqual(json.loads(peers.stdout.readline()), {"ready": True})
            sids = {}
            for callback_port in (4100, 4101):
                _, _, head = curl(net, f"http://{net.device_ip}:{port}/AVTransport/event", "-X", "SUBSCRIBE", "-D", "-",
                                  "-H", f"CALLBACK: <http://{net.controller_ip}:{callback_port}/event>",
                                  "-H", "NT: upnp:event", "-H", "TIMEOUT: Second-300")
                sids[callback_port] = re.search(r"(?im)^SID: (\S+)", head).group(1)
            # One change a second: every delivery cycle has something for both.
            answered = []
            for _ in range(seconds):
                status, took, _ = soap(net, port, "Stop")
                self.assertEqual(status, 200)
                answered.append(took)
                time.sleep(1)
            notes = [json.loads(line) for line in peers.communicate(timeout=30)[0].splitlines()]
            good = [n["at"] for n in notes if n.get("port") == 4101 and "at" in n]
            bad = [n for n in notes if n.get("port") == 4100]
            gaps = [b - a for a, b in zip(good, good[1:])]
            print(f"{behaviour} subscriber beside a good one: the good one got {len(good)} NOTIFYs, largest gap "
                  f"{max(gaps):.2f} s; the bad one {len(bad)} attempts; SOAP Stop answered in median "
                  f"{statistics.median(answered) * 1000:.1f} ms, max {max(answered) * 1000:.1f} ms")
            self.assertGreaterEqual(len(good), seconds // 2, notes)
            renew = curl(net, f"http://{net.device_ip}:{port}/AVTransport/event", "-X", "SUBSCRIBE",
                         "-H", f"SID: {sids[4101]}", "-H", "TIMEOUT: Second-300")[0]
            self.assertEqual(renew, 200, "the good subscriber was dropped")
            self.assert_serves_and_ends_cleanly(net, device, port)

    def test_subscriber_that_accepts_and_never_answers(self):
        self.bad_subscriber("silent")

    def test_subscriber_that_answers_500(self):
        self.bad_subscriber("error500")

    def test_subscriber_that_redirects(self):
        self.bad_subscriber("redirect")

    def test_subscriber_that_resets_the_connection(self):
        self.bad_subscriber("reset")

    def test_two_hundred_slow_header_connections(self):
        with Topology() as net:
            device = self.start(net)
            port = device.wait_port()
            sources = [f"10.77.0.{10 + i}" for i in range(7)]  # at most 29 connections from each
            for address in sources:
                subprocess.run(["ip", "-n", net.controller, "addr", "add", address + "/24", "dev", net.controller_if],
                               check=True)
            before = [soap(net, port, "GetTransportInfo")[1] for _ in range(5)]
            slow = net.popen_controller(["/usr/bin/python3", PEERS, "slow-headers", net.device_ip, str(port), "200", "30",
                                         *sources], stdout=subprocess.PIPE, text=True)
            self.cleanup.append(lambda: (slow.kill(), slow.wait(), slow.stdout.close()))
            self.assertEqual(json.loads(slow.stdout.readline()), {"connected": 200})
            time.sleep(3)
            during = []
            for _ in range(10):
                status, took, body = soap(net, port, "GetTransportInfo")
                self.assertEqual(status, 200, "a control point went unanswered beside the slow connections")
                self.assertIn("<CurrentTransportState>", body)
                during.append(took)
                time.sleep(1)
            end = json.loads(slow.communicate(timeout=60)[0].splitlines()[-1])
            print(f"GetTransportInfo before: median {statistics.median(before) * 1000:.1f} ms; beside 200 connections "
                  f"sending a header byte a second: median {statistics.median(during) * 1000:.1f} ms, max "
                  f"{max(during) * 1000:.1f} ms; slow connections still open after 30 s: {end['open']}")
            self.assertLess(max(during), 10)
            self.assert_serves_and_ends_cleanly(net, device, port)

    def test_ten_thousand_subscribes(self):
        with Topology() as net:
            device = self.start(net)
            port = device.wait_port()
            time.sleep(2)
            rss_before = rss_kib(device.proc.pid)
            flood = net.run_controller(["/usr/bin/python3", PEERS, "subscribe-flood", net.device_ip, str(port), "10000",
                                        "4", net.controller_ip], timeout=300)
            result = json.loads(flood.stdout.splitlines()[-1])
            # Deliveries to the accepted ones run once a change comes; one Stop makes a change.
            self.assertEqual(soap(net, port, "Stop")[0], 200)
            time.sleep(3)
            rss_after = rss_kib(device.proc.pid)
            print(f"10000 SUBSCRIBEs in {result['seconds']} s: {result['statuses']}; RSS {rss_before / 1024:.1f} MiB "
                  f"before, {rss_after / 1024:.1f} MiB after ({(rss_after - rss_before) / 1024:+.1f} MiB)")
            self.assertEqual(result["statuses"], {"200": 300, "412": 9700})
            if not address_sanitized(device.proc.pid):
                self.assertLess(rss_after - rss_before, 64 * 1024)
            self.assert_serves_and_ends_cleanly(net, device, port)


if __name__ == "__main__":
    unittest.main(verbosity=2)
