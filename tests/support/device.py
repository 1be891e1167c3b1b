"""Runs tolvex-cli in the device namespace of a Topology and follows its log lines."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time

from netns import wait_until

BUILD_BIN = os.environ.get("TOLVEX_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))

MPV_TEST_CONF = "ao=null\nvo=null\nterminal=no\n"


def make_config_home():
    """A temporary XDG_CONFIG_HOME with an mpv configuration that plays without audio or video."""
    home = tempfile.mkdtemp(prefix="tolvex-e2e-")
    os.makedirs(os.path.join(home, "mpv"))
    with open(os.path.join(home, "mpv", "mpv.conf"), "w") as f:
        f.write(MPV_TEST_CONF)
    return home


class Device:
    def __init__(self, net, program="tolvex-cli", config_home=None, extra_env=None, argv=None, wrapper=()):
        """argv, when given, replaces the program of the build tree (an installed one, for example);
        wrapper: a command that execs the program given as its last argument (for example to start
        it in a mount namespace of its own)."""
        self.net = net
        self.config_home = config_home or make_config_home()
        env = dict(os.environ, XDG_CONFIG_HOME=self.config_home)
        env.pop("XDG_RUNTIME_DIR", None)
        env.update(extra_env or {})
        self.lines = []
        self._lock = threading.Lock()
        self.proc = net.popen_device([*wrapper, *(argv or [os.path.join(BUILD_BIN, program)])], env=env,
                                     stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def log(self):
        with self._lock:
            return list(self.lines)

    def count(self, text):
        return sum(1 for line in self.log() if text in line)

    def wait_for_line(self, pattern, timeout=15, occurrence=1):
        regex = re.compile(pattern)

        def found():
            matches = [m for m in (regex.search(line) for line in self.log()) if m]
            return matches[occurrence - 1] if len(matches) >= occurrence else None

        match = wait_until(found, timeout)
        if not match:
            raise AssertionError(f"no line matching {pattern!r} within {timeout}s; log:\n" + "\n".join(self.log()))
        return match

    def wait_port(self, occurrence=1, timeout=15):
        return int(self.wait_for_line(r"Server current run on port: (\d+)", timeout, occurrence).group(1))

    def terminate(self, timeout=10):
        """SIGTERM, then the seconds it took to exit and the exit code."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
            raise AssertionError("tolvex-cli did not end within %ss of SIGTERM" % timeout)
        self._reader.join(timeout=2)
        self.proc.stderr.close()
        return time.monotonic() - started, code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=2)
        self.proc.stderr.close()
