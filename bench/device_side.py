"""The device namespace's side of the side-by-side benchmark: a renderer process with its standard
error followed line by line, what /proc says about it, and the three renderers measured: how each
is started, and how its player is seen playing."""

import glob
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass

from client_side import ns_argv, own_session

GMR_PORT = 49494
RYGEL_PORT = 49495
GMR_UUID = "5f3a0c7e-8a41-4d0e-9c55-0b1e2a6f7d10"

# ---------------------------------------------------------------------------------------------
# The device side: a renderer process in the device namespace, its standard error followed with
# arrival times, and what /proc says about it.


class Device:
    """One renderer process started in the device namespace; `started` is just before its exec."""

    def __init__(self, net, argv, env):
        self.lines = []
        self._lock = threading.Lock()
        self.started = time.monotonic()
        # A session of its own: a Ctrl+C at the terminal reaches the benchmark, which stops
        # everything itself.
        self.proc = subprocess.Popen(ns_argv(net.device, argv), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=own_session)
        self.pid = self.proc.pid
        self._reader = threading.Thread(target=self._read, name="bench-stderr", daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            at = time.monotonic()
            with self._lock:
                self.lines.append((at, raw.decode("utf-8", "replace").rstrip("\n")))

    def wait_line(self, pattern, since=0.0, timeout=15.0):
        """(time, match) of the first standard error line after since matching pattern."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                for at, line in self.lines:
                    if at >= since:
                        m = regex.search(line)
                        if m:
                            return at, m
            if time.monotonic() >= deadline:
                return None, None
            time.sleep(0.005)

    def terminate(self, timeout=15.0):
        """Seconds from SIGTERM until the process has ended, or None when it had to be killed."""
        return self.terminate_timed(None, timeout)[0]

    def terminate_timed(self, child, timeout=15.0):
        """(seconds from SIGTERM until the process has ended, until the process child had ended);
        None for one that did not end, and for a child that is None."""
        if self.proc.poll() is not None:
            return None, None
        # Popen.wait(timeout) polls at doubling intervals (1, 3, 7, 15, 31 ms ...), which would
        # round an exit up to the next of them; a pidfd becomes readable the moment its process
        # has ended.
        pidfd = os.pidfd_open(self.pid)
        childfd = _pidfd_or_none(child)
        ended = {}
        try:
            started = time.monotonic()
            deadline = started + timeout
            self.proc.send_signal(signal.SIGTERM)
            waiting = [fd for fd in (pidfd, childfd) if fd is not None]
            while waiting and time.monotonic() < deadline:
                for fd in select.select(waiting, [], [], max(0.0, deadline - time.monotonic()))[0]:
                    ended[fd] = time.monotonic() - started
                    waiting.remove(fd)
        finally:
            for fd in (pidfd, childfd):
                if fd is not None:
                    os.close(fd)
        took = ended.get(pidfd)
        if took is None:
            self.proc.kill()
        self.proc.wait()
        self._reader.join(2)
        return took, ended.get(childfd)


def _pidfd_or_none(pid):
    if pid is None:
        return None
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def children(pid):
    """Process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, ValueError, IndexError):
                continue
    return found


@dataclass
class ProcSample:
    rss_kib: int
    pss_kib: int
    threads: int


def sample(pid):
    """Memory and threads of the process now."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return ProcSample(rss, pss, threads)


def task_counters(pid):
    """Per thread: (voluntary context switches, nanoseconds on a CPU) since it started."""
    counters = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/status") as f:
                voluntary = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
            with open(f"{task}/schedstat") as f:
                cpu = int(f.read().split()[0])
        except (OSError, ValueError, StopIteration):
            continue
        counters[os.path.basename(task)] = (voluntary, cpu)
    return counters


class Activity:
    """Wakeups and CPU time of a process over a window, its threads looked at every poll: a
    thread that ends in the window takes only what it did since the last poll with it, where a
    sum over the live threads at both ends would lose all it did (or count backwards)."""

    def __init__(self, pid, read=task_counters, clock=time.monotonic):
        self.pid = pid
        self._read = read
        self._clock = clock
        self.started = clock()
        self.first = read(pid)
        self.last = dict(self.first)

    def poll(self):
        self.last.update(self._read(self.pid))

    def totals(self):
        """(wakeups per second, CPU milliseconds per second) since the start."""
        self.poll()
        seconds = self._clock() - self.started
        voluntary = sum(v - self.first.get(tid, (0, 0))[0] for tid, (v, _) in self.last.items())
        cpu = sum(c - self.first.get(tid, (0, 0))[1] for tid, (_, c) in self.last.items())
        return voluntary / seconds, cpu / 1e6 / seconds


# ---------------------------------------------------------------------------------------------
# The three renderers: how each is started, where it listens, how its player is seen playing.


class Peer:
    """A renderer as the benchmark starts it: its command line, its environment (a home of its
    own under the run's temporary directory) and how its player is seen playing."""
    name = ""

    def __init__(self, home, net, bin_dir):
        self.home = home
        self.net = net
        self.bin_dir = bin_dir

    @staticmethod
    def available(bin_dir):
        return True

    def argv(self):
        raise NotImplementedError

    def env(self, cast=False):
        env = {k: v for k, v in os.environ.items() if k in ("PATH", "LANG", "LC_ALL", "TERM")}
        env["HOME"] = self.home
        return env

    def version(self):
        return ""

    def child_player(self, device):
        """The pid of a player process of its own beside the renderer, if it runs one."""
        return None

    def prepare_cast(self, device):
        """Readies player_playing for the renderer started as device."""

    def player_playing(self, device, since, timeout):
        """When the player started playing after since, or None."""
        raise NotImplementedError

    def close(self):
        pass


class TolvexPeer(Peer):
    name = "tolvex"
    MPV_CONF = "ao=null\nvo=null\nterminal=no\n"

    def __init__(self, home, net, bin_dir):
        super().__init__(home, net, bin_dir)
        os.makedirs(os.path.join(home, "config", "mpv"), exist_ok=True)
        with open(os.path.join(home, "config", "mpv", "mpv.conf"), "w") as f:
            f.write(self.MPV_CONF)
        self.runtime = os.path.join(home, "run")
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self._observer = None

    @staticmethod
    def available(bin_dir):
        return os.access(os.path.join(bin_dir, "tolvex-cli"), os.X_OK)

    def argv(self):
        return [os.path.join(self.bin_dir, "tolvex-cli")]

    def env(self, cast=False):
        env = super().env(cast)
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        env["XDG_RUNTIME_DIR"] = self.runtime
        return env

    def version(self):
        mpv = subprocess.run(["mpv", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
        return f"tolvex-cli ({self.bin_dir}); {mpv}"

    def child_player(self, device):
        found = self._mpv(device)
        return found[0] if found else None

    def _mpv(self, device):
        """(pid, IPC socket path) of the mpv that tolvex-cli runs now, or None."""
        for pid in children(device.pid):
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

    def prepare_cast(self, device):
        deadline = time.monotonic() + 20
        found = None
        while time.monotonic() < deadline and not found:
            found = self._mpv(device)
            if found and os.path.exists(found[1]):
                break
            found = None
            time.sleep(0.05)
        if not found:
            raise RuntimeError("tolvex-cli runs no mpv with an IPC socket")
        self._observer = MpvObserver(found[1])

    def player_playing(self, device, since, timeout):
        return self._observer.wait_event("playback-restart", since, timeout)

    def close(self):
        if self._observer:
            self._observer.close()
            self._observer = None


class MpvObserver:
    """A second client on mpv's IPC socket that notes when each event arrives."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.events = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, name="bench-mpv", daemon=True)
        self._thread.start()

    def _read(self):
        buffer = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            at = time.monotonic()
            buffer += data
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                with self._lock:
                    self.events.append((at, message.get("event")))

    def wait_event(self, name, since, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for at, event in self.events:
                    if at >= since and event == name:
                        return at
            time.sleep(0.002)
        return None

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(2)


class GStreamerPeer(Peer):
    """Both peers play through a GStreamer playbin; its state change to PLAYING, from
    GStreamer's own state log, is when playback started."""
    PLAYING = r"gst_element_continue_state:<(play|playbin[0-9-]*)> completed state change to PLAYING"

    def env(self, cast=False):
        env = super().env(cast)
        env["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")
        env["XDG_CACHE_HOME"] = os.path.join(self.home, "cache")
        env["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "run")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        if cast:
            env["GST_DEBUG"] = "GST_STATES:4"
            env["GST_DEBUG_NO_COLOR"] = "1"
        return env

    def player_playing(self, device, since, timeout):
        at, _ = device.wait_line(self.PLAYING, since, timeout)
        return at


class GmediarenderPeer(GStreamerPeer):
    name = "gmediarender"

    @staticmethod
    def available(bin_dir):
        return shutil.which("gmediarender") is not None

    def argv(self):
        # fakesink: no sound device in the namespace, and mpv plays to ao=null likewise.
        return ["gmediarender", "-I", self.net.device_if, "-p", str(GMR_PORT), "-u", GMR_UUID,
                "-f", "gmediarender bench", "--gstout-audiosink", "fakesink", "--gstout-videosink", "fakesink"]

    def version(self):
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "gmediarender", "libupnp13"],
                             capture_output=True, text=True).stdout
        return f"gmediarender {out}"


class RygelPeer(GStreamerPeer):
    name = "rygel"
    CONFIG = """[general]
ipv6=false
enable-transcoding=false
upnp-enabled=true
allow-upload=false
allow-deletion=false
acl-fallback-policy=true
log-level=*:3
[Playbin]
enabled=true
title=Rygel bench
[MediaExport]
enabled=false
[Tracker]
enabled=false
[Tracker3]
enabled=false
[LMS]
enabled=false
[MPRIS]
enabled=false
[External]
enabled=false
[GstLaunch]
enabled=false
[Ruih]
enabled=false
"""

    def __init__(self, home, net, bin_dir):
        super().__init__(home, net, bin_dir)
        os.makedirs(os.path.join(home, "config"), exist_ok=True)
        self.config = os.path.join(home, "config", "rygel.conf")
        with open(self.config, "w") as f:
            f.write(self.CONFIG)

    @staticmethod
    def available(bin_dir):
        return shutil.which("rygel") is not None and bool(glob.glob("/usr/lib/*/rygel-2.8/plugins/librygel-playbin.so"))

    def argv(self):
        return ["rygel", "-c", self.config, "-n", self.net.device_if, "-p", str(RYGEL_PORT)]

    def env(self, cast=False):
        env = super().env(cast)
        # No session bus here: settings from memory, no D-Bus activation attempts.
        env["GSETTINGS_BACKEND"] = "memory"
        env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        return env

    def version(self):
        out = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "rygel"], capture_output=True, text=True).stdout
        return f"rygel {out}"


PEER_CLASSES = {"tolvex": TolvexPeer, "gmediarender": GmediarenderPeer, "rygel": RygelPeer}
