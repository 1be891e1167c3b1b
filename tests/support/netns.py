"""Two network namespaces joined by a veth pair, for tests that put the service on a network.

"device" holds the program under test and has a default route (so the program sees a gateway
interface and serves it); "controller" holds the control points. Nothing leaves the machine:
the namespaces have no link to the host's network. Torn down on exit, also when a test fails.

    with Topology() as net:
        device = net.popen_device(["bin/tolvex-cli"], env=...)
        out = net.run_controller(["/usr/bin/python3", "peer.py"])
"""

import atexit
import itertools
import os
import signal
import subprocess
import time

SUBNET_PREFIX = "10.77.0"
DEVICE_IP = SUBNET_PREFIX + ".1"
CONTROLLER_IP = SUBNET_PREFIX + ".2"
# An address on the controller side that lies outside the device's subnet.
OUTSIDE_IP = "10.78.0.2"

_counter = itertools.count()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def _remove_stale():
    """Removes namespaces left by test processes that no longer exist."""
    listing = _ip("netns", "list", check=False).stdout.split("\n")
    for line in listing:
        name = line.split(" ")[0]
        if not name.startswith("tvx"):
            continue
        try:
            pid = int(name.split("-")[1])
        except (IndexError, ValueError):
            continue
        if not os.path.exists(f"/proc/{pid}"):
            _kill_all_in(name)
            _ip("netns", "del", name, check=False)


def _kill_all_in(namespace):
    pids = _ip("netns", "pids", namespace, check=False).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


class Topology:
    def __init__(self):
        n = next(_counter)
        tag = f"{os.getpid()}-{n}"
        self.device = f"tvxd-{tag}"
        self.controller = f"tvxc-{tag}"
        self.device_if = f"tvd{os.getpid() % 100000}{n}"[:15]
        self.controller_if = f"tvc{os.getpid() % 100000}{n}"[:15]
        self.device_ip = DEVICE_IP
        self.controller_ip = CONTROLLER_IP
        self.outside_ip = OUTSIDE_IP
        self._up = False

    def __enter__(self):
        _remove_stale()
        try:
            self._create()
        except BaseException:
            self.close()
            raise
        atexit.register(self.close)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _create(self):
        self._up = True
        _ip("netns", "add", self.device)
        _ip("netns", "add", self.controller)
        _ip("link", "add", self.device_if, "type", "veth", "peer", "name", self.controller_if)
        _ip("link", "set", self.device_if, "netns", self.device)
        _ip("link", "set", self.controller_if, "netns", self.controller)
        d = ["-n", self.device]
        c = ["-n", self.controller]
        _ip(*d, "link", "set", "lo", "up")
        _ip(*c, "link", "set", "lo", "up")
        _ip(*d, "addr", "add", f"{DEVICE_IP}/24", "dev", self.device_if)
        _ip(*c, "addr", "add", f"{CONTROLLER_IP}/24", "dev", self.controller_if)
        _ip(*c, "addr", "add", f"{OUTSIDE_IP}/24", "dev", self.controller_if)
        _ip(*d, "link", "set", self.device_if, "up", "multicast", "on")
        _ip(*c, "link", "set", self.controller_if, "up", "multicast", "on")
        # The device's gateway route makes its interface one the program serves.
        _ip(*d, "route", "add", "default", "via", CONTROLLER_IP)
        _ip(*c, "route", "add", "224.0.0.0/4", "dev", self.controller_if)
        # The outside address must reach the device without a subnet of its own there.
        _ip(*d, "route", "add", "10.78.0.0/24", "dev", self.device_if)

    def close(self):
        if not self._up:
            return
        self._up = False
        for ns in (self.device, self.controller):
            _kill_all_in(ns)
            _ip("netns", "del", ns, check=False)

    def add_device_interface(self, name, address):
        """An interface with an address but no gateway route in the device's namespace: one end
        of a veth pair whose other end ("<name>-p", no address) stays there too."""
        _ip("-n", self.device, "link", "add", name, "type", "veth", "peer", "name", name + "-p")
        _ip("-n", self.device, "addr", "add", address, "dev", name)
        _ip("-n", self.device, "link", "set", name + "-p", "up")
        _ip("-n", self.device, "link", "set", name, "up")

    def device_cmd(self, argv):
        return ["ip", "netns", "exec", self.device, *argv]

    def controller_cmd(self, argv):
        return ["ip", "netns", "exec", self.controller, *argv]

    def popen_device(self, argv, **kwargs):
        return subprocess.Popen(self.device_cmd(argv), **kwargs)

    def popen_controller(self, argv, **kwargs):
        return subprocess.Popen(self.controller_cmd(argv), **kwargs)

    def run_device(self, argv, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(self.device_cmd(argv), **kwargs)

    def run_controller(self, argv, **kwargs):
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        return subprocess.run(self.controller_cmd(argv), **kwargs)


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it is true or timeout seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
