"""Benchmark (prints figures, asserts nothing): how long from the SOAP Play request until mpv
reports playback, and the service's resident memory while it plays (mpv not counted).

Runs tolvex-cli with real mpv in test namespaces, a GUPnP control point casting a tone served
from the controller namespace, and a second client on mpv's IPC socket that sees when mpv plays.

    TOLVEX_BIN=<build>/bin /usr/bin/python3 bench/mpv_cast_bench.py [RUNS]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from mpv_cast import ControlPoint, MediaServer, MpvObserver, make_tone, mpv_process, rss_kib, runtime_dir, start_device  # noqa: E402
from netns import Topology  # noqa: E402


def pause_is(value):
    return lambda m: m.get("event") == "property-change" and m.get("name") == "pause" and m.get("data") is value


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    media_dir = tempfile.mkdtemp(prefix="tolvex-bench-media-")
    run_dir = runtime_dir()
    make_tone(media_dir, 120)
    play_ms, cast_ms, rss_service, rss_mpv = [], [], [], []
    try:
        with Topology() as net:
            media = MediaServer(net, media_dir)
            device = start_device(net, run_dir)
            cp = ControlPoint(net)
            mpv_pid, ipc_path = mpv_process(device)
            observer = MpvObserver(ipc_path)
            observer.send("observe_property", 1, "pause")
            url = media.url + "tone.wav"
            try:
                for _ in range(runs):
                    cp.call("AVTransport", "Stop")
                    time.sleep(0.3)
                    started = time.monotonic()
                    cp.call("AVTransport", "SetAVTransportURI", CurrentURI=url, CurrentURIMetaData="")
                    cp.call("AVTransport", "Play", Speed="1")
                    at, _ = observer.wait_for(lambda m: m.get("event") == "playback-restart")
                    cast_ms.append((at - started) * 1000)
                    time.sleep(0.5)

                    cp.call("AVTransport", "Pause")
                    observer.wait_for(pause_is(True))
                    time.sleep(0.3)
                    answer = cp.call("AVTransport", "Play", Speed="1")
                    at, _ = observer.wait_for(pause_is(False))
                    play_ms.append((at - answer["sent"]) * 1000)
                    time.sleep(0.5)
                    rss_service.append(rss_kib(device.proc.pid))
                    rss_mpv.append(rss_kib(mpv_pid))
            finally:
                observer.close()
                cp.close()
                device.terminate()
                media.close()
    finally:
        shutil.rmtree(media_dir, ignore_errors=True)
        shutil.rmtree(run_dir, ignore_errors=True)

    print(f"runs: {runs}")
    print(f"SOAP Play (paused) -> mpv reports pause=false: median {statistics.median(play_ms):.1f} ms "
          f"(min {min(play_ms):.1f}, max {max(play_ms):.1f})")
    print(f"SetAVTransportURI + Play -> mpv playback-restart: median {statistics.median(cast_ms):.1f} ms "
          f"(min {min(cast_ms):.1f}, max {max(cast_ms):.1f})")
    print(f"tolvex-cli resident memory while playing: median {statistics.median(rss_service) / 1024:.1f} MiB "
          f"(max {max(rss_service) / 1024:.1f} MiB); mpv itself, not counted: {statistics.median(rss_mpv) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
