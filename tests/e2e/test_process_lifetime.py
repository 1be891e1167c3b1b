"""tolvex-cli with real mpv, inside test namespaces: a reader of its standard error that goes away
early does not end it, and however it ends (SIGKILL, a crash) its player goes with it."""

import ctypes
import os
import resource
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from device import BUILD_BIN, make_config_home  # noqa: E402
from mpv_cast import mpv_process, runtime_dir, start_device  # noqa: E402
from netns import Topology, wait_until  # noqa: E402
from test_cli_lifecycle import NTS_LISTENER, curl  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """Orphaned descendants come to this process, so their end can be awaited and seen."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")


def seconds_until_ended(pid, limit):
    """Seconds until the adopted pid ended, or None when it still runs after limit seconds."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        ended, _ = os.waitpid(pid, os.WNOHANG)
        if ended == pid:
            return time.monotonic() - started
        time.sleep(0.01)
    return None


class ProcessLifetime(unittest.TestCase):
    def setUp(self):
        self.run_dir = runtime_dir()
        # The aborted receiver must not leave a core file behind.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        adopt_orphans()

    def test_stderr_reader_gone_early_keeps_it_serving_and_stopping_cleanly(self):
        with Topology() as net:
            env = dict(os.environ, XDG_CONFIG_HOME=make_config_home(), XDG_RUNTIME_DIR=self.run_dir)
            # As `tolvex-cli 2>&1 | head`: the reader takes what it wants and goes.
            proc = net.popen_device([os.path.join(BUILD_BIN, "tolvex-cli")], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                port = None
                for line in proc.stderr:
                    if "Server current run on port:" in line:
                        port = int(line.rsplit(":", 1)[1])
                        break
                proc.stderr.close()
                self.assertIsNotNone(port, "no port line")
                # The settings API logs the fields of a POST: a line written to the closed pipe.
                form = urllib.parse.urlencode({"note": "after the reader left"})
                net.run_device(["curl", "-s", "-m", "5", "-d", form, f"http://127.0.0.1:{port}/"])
                time.sleep(0.5)
                self.assertIsNone(proc.poll(), f"tolvex-cli ended ({proc.returncode}) writing to a closed pipe")
                self.assertEqual(curl(net, f"http://{net.device_ip}:{port}/description.xml"), "200")

                stop_flag = os.path.join(self.run_dir, "stop-listening")
                listener = net.popen_controller(["/usr/bin/python3", NTS_LISTENER, net.controller_ip, stop_flag],
                                                stdout=subprocess.PIPE, text=True)
                self.assertEqual(listener.stdout.readline().strip(), "ready")
                proc.send_signal(signal.SIGTERM)
                code = proc.wait(timeout=10)
                time.sleep(0.3)
                open(stop_flag, "w").close()
                heard = listener.communicate(timeout=5)[0]
                self.assertEqual(code, 0)
                self.assertEqual(heard.count("NTS: ssdp:byebye"), 6, heard)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()

    def test_player_ends_with_the_receiver_however_it_ends(self):
        for how in (signal.SIGKILL, signal.SIGABRT):
            with self.subTest(signal=how.name), Topology() as net:
                device = start_device(net, self.run_dir)
                try:
                    found = wait_until(lambda: mpv_process(device), 10)
                    self.assertTrue(found, "no mpv child")
                    player, _ = found
                    device.proc.send_signal(how)
                    self.assertEqual(device.proc.wait(timeout=10), -how)
                    seconds = seconds_until_ended(player, 1.0)
                    print(f"{how.name} to the receiver: its mpv ended after "
                          f"{'more than 1' if seconds is None else f'{seconds:.3f}'} s")
                    if seconds is None:
                        os.kill(player, signal.SIGKILL)
                        os.waitpid(player, 0)
                    self.assertIsNotNone(seconds, "mpv outlived the receiver")
                finally:
                    device.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
