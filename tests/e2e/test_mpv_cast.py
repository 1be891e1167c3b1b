"""Casting to tolvex-cli with real mpv, inside test namespaces: a GUPnP control point plays a
tone served from the controller namespace and follows it through play, position, pause, seek,
volume, stop and the end of the media; then mpv is killed mid-play and a cast sent before the
player is back waits for it and plays."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mpv_cast import (ActionError, ControlPoint, MediaServer, MpvObserver, make_tone, mpv_process,  # noqa: E402
                      runtime_dir, start_device)
from netns import Topology, wait_until  # noqa: E402

TONE_SECONDS = 6


def didl(title, extra=""):
    return ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
            'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" '
            'xmlns:sec="http://www.sec.co.kr/">'
            f'<item id="1" parentID="0" restricted="1"><dc:title>{title}</dc:title>'
            f'<upnp:class>object.item.audioItem.musicTrack</upnp:class>{extra}</item></DIDL-Lite>')


def make_clip(directory, seconds):
    """A small test-pattern video, encoded by mpv itself (no network, no configuration)."""
    path = os.path.join(directory, "clip.mkv")
    subprocess.run(["mpv", "--no-config", "--really-quiet",
                    f"av://lavfi:testsrc=size=160x120:rate=10:duration={seconds}",
                    f"--o={path}", "--of=matroska", "--ovc=mpeg4"], check=True, capture_output=True, timeout=60)
    with open(os.path.join(directory, "words.srt"), "w") as f:
        f.write(f"1\n00:00:00,000 --> 00:00:{seconds:02d},000\nHello from the cast\n")
    return path


def seconds(text):
    h, m, s = (int(x) for x in text.split(":"))
    return h * 3600 + m * 60 + s


class MpvCast(unittest.TestCase):
    def setUp(self):
        self.media_dir = tempfile.mkdtemp(prefix="tolvex-media-")
        make_tone(self.media_dir, TONE_SECONDS)
        self.run_dir = runtime_dir()
        self.steps = []

    def tearDown(self):
        shutil.rmtree(self.media_dir, ignore_errors=True)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        print("\n".join(self.steps))

    def step(self, text):
        self.steps.append(f"{time.monotonic() - self.t0:6.2f}s  {text}")

    def cast(self, cp, url):
        since = time.monotonic()
        cp.call("AVTransport", "SetAVTransportURI", CurrentURI=url, CurrentURIMetaData="")
        cp.call("AVTransport", "Play", Speed="1")
        cp.wait_event("TransportState", "PLAYING", since=since)
        return since

    @contextlib.contextmanager
    def casting(self):
        """A media server in the controller namespace, tolvex-cli with real mpv in the device namespace and
        a subscribed control point; on leaving, the receiver is stopped and must end with status 0."""
        with Topology() as net:
            media = MediaServer(net, self.media_dir)
            device = start_device(net, self.run_dir)
            cp = None
            try:
                self.t0 = time.monotonic()
                cp = ControlPoint(net)
                yield media, device, cp
            finally:
                if os.environ.get("DUMP_LOG"):
                    print("\n".join(device.log()))
                if cp:
                    cp.close()
                code = device.terminate()[1]
                media.close()
            self.assertEqual(code, 0)

    def position(self, cp):
        return cp.call("AVTransport", "GetPositionInfo", out=("RelTime", "TrackDuration", "TrackURI"))["result"]

    def test_cast_play_pause_seek_volume_stop_end_and_crash(self):
        with self.casting() as (media, device, cp):
            self.step("control point found the renderer and subscribed")
            pid, ipc_path = mpv_process(device)
            self.assertTrue(ipc_path.startswith(self.run_dir + "/tolvex_mpvsocket"), ipc_path)
            url = media.url + "tone.wav"

            self.cast(cp, url)
            self.step(f"SetAVTransportURI {url} + Play -> TransportState PLAYING event")
            first = self.position(cp)
            time.sleep(1.5)
            second = self.position(cp)
            self.step(f"GetPositionInfo {first['RelTime']} then {second['RelTime']}, duration "
                      f"{second['TrackDuration']}, URI {second['TrackURI']}")
            self.assertGreater(seconds(second["RelTime"]), seconds(first["RelTime"]))
            self.assertEqual(second["TrackDuration"], "0:00:06")
            self.assertEqual(second["TrackURI"], url)

            since = time.monotonic()
            cp.call("AVTransport", "Pause")
            cp.wait_event("TransportState", "PAUSED_PLAYBACK", since=since)
            self.step("Pause -> PAUSED_PLAYBACK event")

            cp.call("AVTransport", "Seek", Unit="REL_TIME", Target="0:00:04")
            self.assertTrue(wait_until(lambda: self.position(cp)["RelTime"] == "0:00:04", 5),
                            self.position(cp))
            self.step("Seek REL_TIME 0:00:04 -> GetPositionInfo 0:00:04")

            cp.call("RenderingControl", "SetVolume", Channel="Master", DesiredVolume=42)
            observer = MpvObserver(ipc_path)
            self.assertTrue(wait_until(lambda: observer.get_property("volume") == 42, 5))
            volume = cp.call("RenderingControl", "GetVolume", out=("CurrentVolume",), Channel="Master")
            self.assertEqual(volume["result"]["CurrentVolume"], "42")
            self.step("SetVolume 42 -> mpv's volume property reads 42 over its IPC; GetVolume 42")

            since = time.monotonic()
            cp.call("AVTransport", "Stop")
            cp.wait_event("TransportState", "STOPPED", since=since)
            self.assertIsNone(observer.get_property("path"))
            self.step("Stop -> STOPPED event; mpv has nothing loaded")

            since = self.cast(cp, url)
            end = cp.wait_event("TransportState", "NO_MEDIA_PRESENT", since=since, timeout=TONE_SECONDS + 10)
            time.sleep(2.5)
            states = [v for v, at in cp.event_values("TransportState", since=end)]
            info = cp.call("AVTransport", "GetTransportInfo", out=("CurrentTransportState",))["result"]
            self.assertEqual(info["CurrentTransportState"], "NO_MEDIA_PRESENT", states)
            self.step(f"played to the end -> NO_MEDIA_PRESENT event, still {info['CurrentTransportState']} "
                      "2.5 s later")

            for refused in ("file:///etc/passwd", "lavfi://sine", "/etc/passwd"):
                with self.assertRaises(ActionError) as refusal:
                    cp.call("AVTransport", "SetAVTransportURI", CurrentURI=refused, CurrentURIMetaData="")
                self.assertEqual(refusal.exception.code, 716)
            self.assertIsNone(observer.get_property("path"))
            self.step("SetAVTransportURI file:///etc/passwd, lavfi://sine, /etc/passwd -> UPnP error 716, "
                      "nothing loaded")
            observer.close()

            self.cast(cp, url)
            connections = device.count('"name":"volume"')
            os.kill(pid, signal.SIGKILL)
            self.step(f"cast again, then kill -9 mpv (pid {pid}) during playback")
            # A cast sent at once, before the player is back, waits for it instead of being lost.
            since = self.cast(cp, url)
            playing = time.monotonic() - since
            new_pid, new_path = mpv_process(device)
            self.assertNotEqual(new_pid, pid)
            self.assertEqual(new_path, ipc_path)
            device.wait_for_line(r'MPVRenderer:.*"name":"volume"', occurrence=connections + 1, timeout=20)
            time.sleep(1.5)
            self.assertGreater(seconds(self.position(cp)["RelTime"]), 0)
            self.step(f"a cast sent right after the kill -> PLAYING event {playing:.2f}s later on the relaunched "
                      f"mpv (pid {new_pid}), position advancing")
            self.assertEqual([line for line in device.log() if line.startswith("ERROR:Protocol:cannot read")], [])
        self.assertIsNone(mpv_process(device))

    def test_next_media_starts_without_a_gap(self):
        """SetNextAVTransportURI while the first of two short tones plays: mpv starts the second
        within a second of the first's end, and the control point's events and queries follow it. The
        first lasts long enough for the queued next to show in an event of its own (events come at
        most once a second)."""
        for name, frequency, length in (("one.wav", 440, 4), ("two.wav", 660, 2)):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", os.path.join(self.media_dir, name), "synth",
                            str(length), "sine", str(frequency)], check=True, capture_output=True)
        with self.casting() as (media, device, cp):
            observer = MpvObserver(mpv_process(device)[1])
            one, two = media.url + "one.wav", media.url + "two.wav"

            since = time.monotonic()
            cp.call("AVTransport", "SetAVTransportURI", CurrentURI=one, CurrentURIMetaData=didl("One"))
            cp.call("AVTransport", "Play", Speed="1")
            cp.wait_event("TransportState", "PLAYING", since=since)
            cp.call("AVTransport", "SetNextAVTransportURI", NextURI=two, NextURIMetaData=didl("Two"))
            cp.wait_event("NextAVTransportURI", two, since=since)
            cp.wait_event("CurrentTransportActions", "Pause,Stop,Seek,Next", since=since)
            self.step(f"SetAVTransportURI {one} + Play + SetNextAVTransportURI {two} -> events NextAVTransportURI, "
                      "CurrentTransportActions Pause,Stop,Seek,Next")

            ended, message = observer.wait_for(lambda m: m.get("event") == "end-file", timeout=10)
            self.assertEqual(message.get("reason"), "eof", message)
            started, _ = observer.wait_for(lambda m: m.get("event") == "playback-restart", timeout=5)
            self.step(f"mpv: end of the first, the second playing {started - ended:.3f}s later")
            self.assertLess(started - ended, 1.0)

            cp.wait_event("CurrentTrackURI", two, since=since)
            cp.wait_event("AVTransportURI", two, since=since)
            cp.wait_event("NextAVTransportURI", "", since=ended - 0.5)
            media_info = cp.call("AVTransport", "GetMediaInfo", out=("CurrentURI", "NextURI"))["result"]
            position = cp.call("AVTransport", "GetPositionInfo",
                               out=("TrackURI", "TrackMetaData", "TrackDuration"))["result"]
            self.assertEqual(media_info, {"CurrentURI": two, "NextURI": ""})
            self.assertEqual(position["TrackURI"], two)
            self.assertIn("<dc:title>Two</dc:title>", position["TrackMetaData"])
            self.assertEqual(position["TrackDuration"], "0:00:02")
            self.assertEqual(observer.get_property("media-title"), "two.wav")
            self.assertEqual(observer.get_property("title"), "Two")
            between = [v for v, at in cp.event_values("TransportState", since=ended - 0.5)]
            self.assertNotIn("NO_MEDIA_PRESENT", between[:1])
            self.assertNotIn("STOPPED", between)
            self.step(f"events CurrentTrackURI, AVTransportURI {two}, NextAVTransportURI empty; GetMediaInfo "
                      f"{media_info}; GetPositionInfo title Two, duration {position['TrackDuration']}; "
                      f"TransportState events since the step {between}")

            cp.wait_event("TransportState", "NO_MEDIA_PRESENT", since=ended, timeout=10)
            self.step("the second ended -> NO_MEDIA_PRESENT event")
            observer.close()

    def test_subtitle_from_the_metadata(self):
        """A video cast with an .srt announced in its DIDL-Lite: mpv's track list shows that external
        subtitle selected. An unreachable or garbage subtitle URL leaves the video playing."""
        make_clip(self.media_dir, 8)
        with self.casting() as (media, device, cp):
            observer = MpvObserver(mpv_process(device)[1])
            clip, words = media.url + "clip.mkv", media.url + "words.srt"

            def external_subtitles():
                tracks = observer.get_property("track-list") or []
                return [(t.get("external-filename"), t.get("selected")) for t in tracks
                        if t.get("type") == "sub" and t.get("external")]

            for what, extra, expected in (
                    ("a text/srt res", f'<res protocolInfo="http-get:*:text/srt:*">{words}</res>', [(words, True)]),
                    ("sec:CaptionInfoEx", f'<sec:CaptionInfoEx sec:type="srt">{words}</sec:CaptionInfoEx>',
                     [(words, True)]),
                    ("an unreachable subtitle",
                     f'<sec:CaptionInfoEx>{media.url}missing.srt</sec:CaptionInfoEx>', []),
                    ("an unanswered subtitle host",
                     '<sec:CaptionInfoEx>http://10.77.0.2:9/words.srt</sec:CaptionInfoEx>', []),
                    ("a garbage subtitle", '<sec:CaptionInfoEx>not a url at all</sec:CaptionInfoEx>', [])):
                since = time.monotonic()
                cp.call("AVTransport", "SetAVTransportURI", CurrentURI=clip,
                        CurrentURIMetaData=didl("Clip", '<res protocolInfo="http-get:*:video/x-matroska:*">'
                                                f"{clip}</res>{extra}"))
                cp.call("AVTransport", "Play", Speed="1")
                cp.wait_event("TransportState", "PLAYING", since=since)
                if expected:
                    self.assertTrue(wait_until(lambda: external_subtitles() == expected, 10),
                                    external_subtitles())
                time.sleep(1.5)
                self.assertEqual(external_subtitles(), expected)
                self.assertEqual(observer.get_property("path"), clip)
                position = observer.get_property("time-pos") or 0
                self.assertGreater(position, 0.5)
                self.step(f"cast with {what} -> PLAYING, mpv at {position:.1f}s, external subtitles "
                          f"{external_subtitles()}")
            observer.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
