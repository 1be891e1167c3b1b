"""The desktop's media controls of tolvex-cli on a private session bus (a dbus-daemon of the
test's own, on a socket path reachable from the test namespaces): a GUPnP control point casts a
tone with title, artist and artwork to real mpv; the desktop reads them over D-Bus, pauses with
`gdbus call`, and the control point sees the pause in GetTransportInfo and in its events. Without
a session bus the receiver serves as before and says once that media keys are not available.

    /usr/bin/python3 tests/mpris/test_mpris_session.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from device import Device  # noqa: E402
from mpv_cast import ControlPoint, MediaServer, make_tone, runtime_dir  # noqa: E402
from netns import Topology, wait_until  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.mpris.MediaPlayer2.tolvex"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"
OFF_LINE = "Media keys are not available"


def mapped_files(pid):
    """The files the process has mapped, by name."""
    with open(f"/proc/{pid}/maps") as f:
        return {os.path.basename(line.split()[-1]) for line in f if "/" in line}


def didl(title, artist, art):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/"><item id="1" parentID="0" restricted="1">'
            f'<dc:title>{escape(title)}</dc:title><upnp:artist>{escape(artist)}</upnp:artist>'
            f'<upnp:albumArtURI>{escape(art)}</upnp:albumArtURI><upnp:class>object.item.audioItem.musicTrack</upnp:class>'
            '</item></DIDL-Lite>')


class SessionBus:
    """dbus-daemon --session on a socket path in a directory of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tolvex-dbus-")
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                      f"--address=unix:path={self.dir}/bus"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise AssertionError("dbus-daemon printed no address")
        self.connection = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def get(self, interface, prop, name=NAME):
        reply = self.connection.call_sync(name, PATH, "org.freedesktop.DBus.Properties", "Get",
                                          GLib.Variant("(ss)", (interface, prop)), None, Gio.DBusCallFlags.NONE,
                                          5000, None)
        return reply.unpack()[0]

    def has_owner(self, name):
        reply = self.connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", GLib.Variant("(s)", (name,)), None,
                                          Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def gdbus(self, method):
        """A method of the Player called as a desktop's media key would, with gdbus."""
        return subprocess.run(["gdbus", "call", "--address", self.address, "--dest", NAME, "--object-path", PATH,
                               "--method", f"{PLAYER}.{method}"], capture_output=True, text=True, timeout=10)

    def close(self):
        self.connection.close_sync(None)
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class DesktopMediaControls(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for undo in reversed(self.cleanup):
            undo()

    def temp_dir(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        self.cleanup.append(lambda: shutil.rmtree(path, ignore_errors=True))
        return path

    def test_cast_shows_on_the_desktop_and_its_pause_reaches_the_control_point(self):
        media_dir = self.temp_dir("tolvex-media-")
        make_tone(media_dir, 60)
        run_dir = runtime_dir()
        self.cleanup.append(lambda: shutil.rmtree(run_dir, ignore_errors=True))
        bus = SessionBus()
        self.cleanup.append(bus.close)
        with Topology() as net:
            media = MediaServer(net, media_dir)
            self.cleanup.append(media.close)
            device = Device(net, extra_env={"XDG_RUNTIME_DIR": run_dir, "DBUS_SESSION_BUS_ADDRESS": bus.address})
            self.cleanup.append(device.kill)
            device.wait_port()
            device.wait_for_line(r"Desktop media controls on the session bus as " + NAME.replace(".", r"\."))
            device.wait_for_line(r'MPVRenderer:.*"name":"volume"', timeout=20)
            self.assertEqual(bus.get(PLAYER, "PlaybackStatus"), "Stopped")
            self.assertEqual(bus.get("org.mpris.MediaPlayer2", "Identity"), "Tolvex")
            self.assertIn("libtolvex-mpris.so", mapped_files(device.proc.pid))

            cp = ControlPoint(net)
            self.cleanup.append(cp.close)
            url = media.url + "tone.wav"
            art = media.url + "cover.jpg"
            since = time.monotonic()
            cp.call("AVTransport", "SetAVTransportURI", CurrentURI=url,
                    CurrentURIMetaData=didl("Sine & Tone", "Ana <Test>", art))
            cp.call("AVTransport", "Play", Speed="1")
            cp.wait_event("TransportState", "PLAYING", since=since)

            self.assertTrue(wait_until(lambda: bus.get(PLAYER, "PlaybackStatus") == "Playing", 10))
            self.assertTrue(wait_until(lambda: bus.get(PLAYER, "Metadata").get("mpris:length", 0) > 0, 10))
            metadata = bus.get(PLAYER, "Metadata")
            self.assertEqual(metadata["xesam:title"], "Sine & Tone")
            self.assertEqual(metadata["xesam:artist"], ["Ana <Test>"])
            self.assertEqual(metadata["mpris:artUrl"], art)
            self.assertEqual(metadata["xesam:url"], url)
            self.assertEqual(metadata["mpris:length"], 60_000_000)
            self.assertTrue(wait_until(lambda: bus.get(PLAYER, "Position") > 0, 10))

            since = time.monotonic()
            answer = bus.gdbus("Pause")
            self.assertEqual(answer.returncode, 0, answer.stderr)
            state = cp.call("AVTransport", "GetTransportInfo", out=("CurrentTransportState",))["result"]
            self.assertEqual(state["CurrentTransportState"], "PAUSED_PLAYBACK")
            cp.wait_event("TransportState", "PAUSED_PLAYBACK", since=since)
            self.assertEqual(bus.get(PLAYER, "PlaybackStatus"), "Paused")

            since = time.monotonic()
            self.assertEqual(bus.gdbus("PlayPause").returncode, 0)
            cp.wait_event("TransportState", "PLAYING", since=since)

            # A control point's stop shows on the desktop.
            cp.call("AVTransport", "Stop")
            self.assertTrue(wait_until(lambda: bus.get(PLAYER, "PlaybackStatus") == "Stopped", 10))

            self.assertEqual(device.terminate()[1], 0)
            self.assertFalse(bus.has_owner(NAME))
            self.assertEqual(device.count(OFF_LINE), 0)

    def test_without_a_session_bus_the_receiver_serves_and_says_so_once(self):
        with Topology() as net:
            device = Device(net, extra_env={"DBUS_SESSION_BUS_ADDRESS": ""})
            self.cleanup.append(device.kill)
            port = device.wait_port()
            device.wait_for_line(OFF_LINE)
            out = net.run_controller(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "5",
                                      f"http://{net.device_ip}:{port}/description.xml"]).stdout
            self.assertEqual(out, "200")
            self.assertEqual(device.count(OFF_LINE), 1)
            # Nothing of the D-Bus side is mapped into a receiver without a desktop session.
            maps = mapped_files(device.proc.pid)
            self.assertNotIn("libtolvex-mpris.so", maps)
            self.assertFalse([name for name in maps if name.startswith(("libsdbus-c++", "libsystemd"))], maps)
            self.assertEqual(device.terminate()[1], 0)


if __name__ == "__main__":
    unittest.main()
