"""Shared by the mpv end-to-end test and benchmark: a short test tone served over HTTP from the
controller namespace, tolvex-cli with real mpv in the device namespace, a GUPnP control point
driving it, and a direct look at mpv over its own IPC socket."""

import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from device import Device  # noqa: E402
from netns import wait_until  # noqa: E402

MEDIA_PORT = 8765
INSTANCE = {"InstanceID": 0}


def make_tone(directory, seconds):
    """A stereo sine tone of the given length as WAV, made with sox."""
    path = os.path.join(directory, "tone.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", path, "synth", str(seconds), "sine", "440"],
                   check=True, capture_output=True)
    return path


class MediaServer:
    """python3 -m http.server in the controller namespace, serving one directory."""

    def __init__(self, net, directory):
        self.url = f"http://{net.controller_ip}:{MEDIA_PORT}/"
        self.proc = net.popen_controller(["/usr/bin/python3", "-m", "http.server", str(MEDIA_PORT), "--bind",
                                          net.controller_ip, "--directory", directory],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "1", self.url]
        if not wait_until(lambda: net.run_controller(probe).stdout == "200", 10):
            raise AssertionError("the media server did not come up")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class ActionError(RuntimeError):
    """An action the device refused; code is the UPnP error code GUPnP read from the fault."""

    def __init__(self, action, answer):
        super().__init__(f"{action}: {answer['error']}")
        self.code = answer.get("code")


class ControlPoint:
    """mpv_control_point.py in the controller namespace, driven over its standard input."""

    def __init__(self, net):
        self.proc = net.popen_controller(
            ["/usr/bin/python3", os.path.join(HERE, "mpv_control_point.py"), net.controller_if, net.controller_ip],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.results = queue.Queue()
        self.events = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if not self._ready.wait(20):
            raise AssertionError("the control point did not find the renderer")

    def _read(self):
        for line in self.proc.stdout:
            message = json.loads(line)
            if "ready" in message:
                self._ready.set()
            elif "event" in message:
                with self._lock:
                    self.events.append(message)
            else:
                self.results.put(message)

    def call(self, service, action, out=(), **args):
        """Invokes the action; returns its result (with "sent" and "at" times) or raises."""
        command = {"service": service, "action": action, "args": {**INSTANCE, **args}, "out": list(out)}
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        answer = self.results.get(timeout=20)
        if "error" in answer:
            raise ActionError(action, answer)
        return answer

    def event_values(self, name, since=0.0):
        with self._lock:
            return [(e["value"], e["at"]) for e in self.events if e.get("name") == name and e["at"] >= since]

    def wait_event(self, name, value, since=0.0, timeout=15):
        """The time of the first event setting name to value after since."""
        def seen():
            return next((at for v, at in self.event_values(name, since) if v == value), None)
        at = wait_until(seen, timeout)
        if at is None:
            raise AssertionError(f"no {name}={value} event; saw {self.event_values(name, since)}")
        return at

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)
        self.proc.stdout.close()


def children(pid):
    """Process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def mpv_process(device):
    """(pid, IPC socket path) of the mpv that tolvex-cli runs now, or None."""
    for pid in children(device.proc.pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode().split("\0")
        except OSError:
            continue
        if argv and os.path.basename(argv[0]) == "mpv":
            for a in argv:
                if a.startswith("--input-ipc-server="):
                    return pid, a.split("=", 1)[1]
    return None


class MpvObserver:
    """A second client of mpv's IPC socket: asks for properties and collects what mpv sends."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.messages = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                self.messages.put((time.monotonic(), json.loads(line)))

    def send(self, *command, request_id=0):
        self.sock.sendall((json.dumps({"command": list(command), "request_id": request_id}) + "\n").encode())

    def get_property(self, name, request_id=7):
        self.send("get_property", name, request_id=request_id)
        return self.wait_for(lambda m: m.get("request_id") == request_id)[1].get("data")

    def wait_for(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("mpv did not send what was awaited")
            try:
                at, message = self.messages.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(message):
                return at, message

    def close(self):
        self.sock.close()


def start_device(net, runtime_dir):
    device = Device(net, extra_env={"XDG_RUNTIME_DIR": runtime_dir})
    device.wait_port()
    # The IPC is up once mpv has reported the volume it was given.
    device.wait_for_line(r'MPVRenderer:.*"name":"volume"', timeout=20)
    return device


def runtime_dir():
    path = tempfile.mkdtemp(prefix="tolvex-run-")
    os.chmod(path, 0o700)
    return path


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
