"""The SSDP driver program in the device namespace, and the control-point peer in the controller
namespace, for the integration tests."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from netns import Topology, wait_until  # noqa: E402,F401

PEER = os.path.join(HERE, "ssdp_peer.py")
DEVICE_ID = "3f2b1c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
HTTP_PORT = 49152
TARGETS = [
    "upnp:rootdevice",
    None,  # the identifier itself
    "urn:schemas-upnp-org:device:MediaRenderer:1",
    "urn:schemas-upnp-org:service:RenderingControl:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
    "urn:schemas-upnp-org:service:AVTransport:1",
]


def advertisements(device_id):
    """(USN, search target) of the six advertisements, in order."""
    uuid = "uuid:" + device_id
    return [(uuid, uuid) if t is None else (f"{uuid}::{t}", t) for t in TARGETS]


class Device:
    """The driver with a settings directory of its own; stderr goes to a file (a flood logs a lot)."""

    def __init__(self, net, driver):
        self.config = tempfile.mkdtemp(prefix="tolvex-ssdp-")
        os.makedirs(os.path.join(self.config, "Tolvex"))
        with open(os.path.join(self.config, "Tolvex", "tolvex_setting.json"), "w") as f:
            json.dump({"ApplicationPort": HTTP_PORT, "USN": DEVICE_ID}, f)
        self.log = open(os.path.join(self.config, "driver.log"), "w+")
        env = {"XDG_CONFIG_HOME": self.config, "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.proc = net.popen_device([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, env=env)
        self.net = net
        started = self.proc.stdout.readline().split()
        if not started or started[0] != "started":
            raise RuntimeError("driver did not start: " + " ".join(started) + self.log_text())
        if not wait_until(lambda: search(net, "upnp:rootdevice", 0, wait=0.5), 10):
            raise RuntimeError("the responder never answered" + self.log_text())

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().split()

    def log_lines(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read().splitlines()

    def log_text(self):
        return "\n--- driver log (end) ---\n" + "\n".join(self.log_lines()[-40:])

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()
        shutil.rmtree(self.config, ignore_errors=True)


def peer(net, *args, timeout=60):
    """Runs the peer in the controller namespace; its JSON lines as dicts."""
    done = net.run_controller([sys.executable, PEER, *map(str, args)], timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"peer {args} failed: {done.stderr}")
    return [json.loads(line) for line in done.stdout.splitlines() if line.strip()]


def search(net, st, mx, wait=4.0, bind=None, garbage_first=False):
    args = ["search", st, mx, "--wait", wait]
    if bind:
        args += ["--bind", bind]
    if garbage_first:
        args.append("--garbage-first")
    return peer(net, *args)


class Listener:
    """Collects the multicast notifications the controller sees during a with-block."""

    def __init__(self, net, seconds):
        self.proc = net.popen_controller([sys.executable, PEER, "listen", net.controller_ip, str(seconds)],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        if "listening" not in ready:
            raise RuntimeError("listener did not start: " + self.proc.stderr.read())
        self.messages = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        out, _ = self.proc.communicate(timeout=60)
        self.messages = [json.loads(line) for line in out.splitlines() if line.strip()]
        return False

    def with_nts(self, nts):
        return [m for m in self.messages if m["headers"].get("nts") == nts]
