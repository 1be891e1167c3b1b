"""tolvex, the tray program, as a person meets it: on a virtual X display (Xvfb) with a tray host
(trayer), inside test namespaces. The icon docks in the tray, a click opens the menu, "Stop Cast"
and "Start Cast" end and start the receiver (byebye, then alive, heard by a listener in the
controller namespace), Quit ends the program with status 0 and byebyes. Screenshots of the tray
and the open menu are kept in <build>/test-artifacts/tray/."""

import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
NTS_LISTENER = os.path.join(os.path.dirname(__file__), "..", "support", "ssdp_nts_listener.py")
from device import BUILD_BIN, Device, make_config_home  # noqa: E402
from netns import Topology, wait_until  # noqa: E402
import xwd_png  # noqa: E402

ARTIFACTS = os.path.join(os.environ.get("TOLVEX_BUILD", os.path.join(BUILD_BIN, "..")), "test-artifacts", "tray")



class Display:
    """Xvfb and, optionally, trayer in the device namespace; ended on close."""

    def __init__(self, net, tray=True):
        self.net = net
        read_end, write_end = os.pipe()
        self.xvfb = net.popen_device(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x400x24",
                                      "-nolisten", "tcp"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            self.name = ":" + f.readline().strip()
        self.env = {"DISPLAY": self.name}
        self.trayer = None
        if tray:
            self.trayer = net.popen_device(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                 "--heighttype", "pixel", "--height", "26", "--tint", "0x2b2b2b", "--transparent", "false",
                 "--SetDockType", "true", "--expand", "false"],
                env=dict(os.environ, **self.env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(lambda: self.windows("--class", "trayer"), 10):
                raise AssertionError("trayer did not map its panel")

    def xdotool(self, *args):
        return self.net.run_device(["xdotool", *args], env=dict(os.environ, **self.env))

    def windows(self, *search):
        out = self.xdotool("search", "--onlyvisible", *search).stdout.split()
        return [int(w) for w in out]

    def geometry(self, window):
        out = self.xdotool("getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def screenshot(self, name, detail=None):
        """The whole screen as <name>.png and, with detail (x, y, w, h), that part three times
        as large as <name>-detail.png, to see the icon and the texts as a person would."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        dump = os.path.join(ARTIFACTS, name + ".xwd")
        with open(dump, "wb") as f:
            self.net.run_device(["xwd", "-root", "-silent", "-display", self.name], stdout=f, capture_output=False,
                                text=False, check=True)
        xwd_png.convert(dump, os.path.join(ARTIFACTS, name + ".png"))
        if detail:
            xwd_png.convert(dump, os.path.join(ARTIFACTS, name + "-detail.png"), detail, 3)
        os.remove(dump)

    def close(self):
        for proc in (self.trayer, self.xvfb):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=5)


class Listener:
    """The SSDP notifications heard in the controller namespace, in order."""

    def __init__(self, net):
        self.proc = net.popen_controller(["/usr/bin/python3", NTS_LISTENER, net.controller_ip],
                                         stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.heard = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.heard.append(line.strip())

    def all(self):
        with self._lock:
            return list(self.heard)

    def count(self, nts, since=0):
        return sum(1 for line in self.all()[since:] if line == f"NTS: ssdp:{nts}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


class TrayProgram(unittest.TestCase):
    def start(self, net, display, extra_env=None):
        env = dict(display.env, **(extra_env or {}))
        # The language comes from the case alone, and the tray from X11 (no session bus).
        for name in ("LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS"):
            os.environ.pop(name, None)
        # No update check: its address is outside the test network.
        home = make_config_home()
        os.makedirs(os.path.join(home, "Tolvex"))
        with open(os.path.join(home, "Tolvex", "tolvex_setting.json"), "w") as f:
            f.write('{"CheckUpdate": 0}')
        device = Device(net, program="tolvex", config_home=home, extra_env=env)
        self.addCleanup(device.kill)
        device.wait_port()
        return device

    def icon(self, display):
        """The docked icon: Tolvex's window inside the tray host's panel."""
        def find():
            _, _, panel_w, panel_h = display.geometry(display.windows("--class", "trayer")[0])
            for window in display.windows("--class", "tolvex"):
                x, y, w, h = display.geometry(window)
                if w <= panel_h + 2 and h <= panel_h + 2:
                    return x, y, w, h
            return None
        icon = wait_until(find, 15, interval=0.1)
        self.assertTrue(icon, "the icon did not dock in the tray")
        return icon

    def wait_for_window(self, display, fits, message):
        """A visible window of Tolvex whose size fits."""
        def find():
            for window in display.windows("--class", "tolvex"):
                if fits(*display.geometry(window)[2:]):
                    return window
            return None
        window = wait_until(find, 10, interval=0.1)
        self.assertTrue(window, message)
        return window

    def open_menu(self, display, icon):
        before = set(display.windows("--class", "tolvex"))
        x, y, w, h = icon
        # Right after a choice from the menu, with the machine under load, a click on the icon
        # has been seen to open nothing; a click that opened nothing is made again.
        opened = set()
        for _ in range(3):
            display.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
            opened = wait_until(lambda: set(display.windows("--class", "tolvex")) - before, 4, interval=0.1)
            if opened:
                break
        self.assertTrue(opened, "three clicks on the icon opened no menu")
        menu = opened.pop()
        # Drawn once it has its size.
        wait_until(lambda: display.geometry(menu)[3] > 40, 5, interval=0.05)
        return menu

    @staticmethod
    def around(display, window):
        x, y, w, h = display.geometry(window)
        return x - 10, 0, w + 20, y + h + 10

    def choose(self, display, menu, keys):
        """Picks a top-level item with the keyboard: Down from the top, Up from the bottom."""
        display.xdotool("key", "--delay", "50", *keys, "Return")
        self.assertTrue(wait_until(lambda: menu not in display.windows("--class", "tolvex"), 5, interval=0.05),
                        "the menu stayed open")

    def test_tray_menu_stops_and_starts_the_receiver_and_quits(self):
        # The language as the log names it: Chinese from its catalogue; French, which has none,
        # falls back to the language alone and then to English.
        cases = (("en", {"LANGUAGE": "en_US"}, ["Tolvex Loading Language: en",
                                                  "Tolvex Loading Default Language en_US"]),
                 ("zh_CN", {"LANGUAGE": "zh_CN"}, ["Tolvex Loading Language: zh_CN"]),
                 ("fr", {"LANG": "fr_FR.UTF-8"}, ["Tolvex Loading Language: fr",
                                                    "Tolvex Loading Default Language en_US"]))
        for language, env, lines in cases:
            with self.subTest(language=language):
                self.run_session(language, env, lines)

    def run_session(self, language, env, language_lines):
        with Topology() as net:
            display = Display(net)
            listener = None
            device = None
            try:
                listener = Listener(net)
                device = self.start(net, display, env)
                self.use_the_menu(language, language_lines, display, listener, device)
            finally:
                if device:
                    device.kill()
                if listener:
                    listener.close()
                display.close()

    def use_the_menu(self, language, language_lines, display, listener, device):
        loading = [line.split(":", 2)[2] for line in device.log() if "Loading" in line]
        self.assertEqual(loading, language_lines)
        icon = self.icon(display)
        self.assertTrue(wait_until(lambda: listener.count("alive") > 0, 10), "no alive before the first click")
        # "Tolvex is hidden" comes 2 s after the start, as a balloon at the icon; a click
        # puts it away.
        notice = self.wait_for_window(display, lambda w, h: w > 100, "no notice after the start")
        display.screenshot(f"notice-{language}", (icon[0] - 200, 0, 220 + icon[2], 110))
        x, y, w, h = display.geometry(notice)
        display.xdotool("mousemove", str(x + w // 2), str(y + h - 10), "click", "1")
        self.assertTrue(wait_until(lambda: notice not in display.windows("--class", "tolvex"), 5, interval=0.05))
        display.screenshot(f"tray-{language}", (icon[0] - 100, 0, 100 + icon[2], 40))

        menu = self.open_menu(display, icon)
        display.screenshot(f"menu-{language}", self.around(display, menu))
        mark = len(listener.all())
        self.choose(display, menu, ["Down"])  # the first item: "Stop Cast"
        device.wait_for_line("INFO:server:Service stopped")
        self.assertTrue(wait_until(lambda: listener.count("byebye", mark) >= 6, 10), listener.all()[mark:])

        mark = len(listener.all())
        menu = self.open_menu(display, icon)
        display.screenshot(f"menu-stopped-{language}", self.around(display, menu))
        self.choose(display, menu, ["Down"])  # now "Start Cast"
        device.wait_port(occurrence=2)
        self.assertTrue(wait_until(lambda: listener.count("alive", mark) > 0, 10), "no alive after Start Cast")

        mark = len(listener.all())
        menu = self.open_menu(display, icon)
        # The setting submenu, opened with the keyboard; from it, back and down to "Quit".
        before = set(display.windows("--class", "tolvex"))
        display.xdotool("key", "--delay", "50", "Down", "Down", "Right")
        submenu = wait_until(lambda: set(display.windows("--class", "tolvex")) - before, 5, interval=0.05)
        self.assertTrue(submenu, "the setting submenu did not open")
        submenu = submenu.pop()
        wait_until(lambda: display.geometry(submenu)[3] > 100, 5, interval=0.05)
        x, y, w, h = display.geometry(submenu)
        mx, my, mw, mh = display.geometry(menu)
        left = min(x, mx)
        display.screenshot(f"settings-{language}", (left - 10, 0, max(x + w, mx + mw) - left + 20, y + h + 10))
        self.choose(display, menu, ["Escape", "Down"])
        self.assertEqual(device.proc.wait(timeout=15), 0)
        self.assertTrue(wait_until(lambda: listener.count("byebye", mark) >= 6, 5), listener.all()[mark:])

    def test_a_second_tolvex_does_not_start_another_receiver(self):
        with Topology() as net:
            display = Display(net)
            self.addCleanup(display.close)
            device = self.start(net, display)
            env = dict(os.environ, XDG_CONFIG_HOME=device.config_home, **display.env)
            env.pop("XDG_RUNTIME_DIR", None)
            second = net.run_device([os.path.join(BUILD_BIN, "tolvex")], env=env, timeout=15)
            self.assertEqual((second.returncode, second.stdout), (0, "Tolvex is already running.\n"))
            self.assertEqual(device.count("Server current run on port"), 1)
            self.assertIsNone(device.proc.poll())
            seconds, code = device.terminate()
            self.assertEqual(code, 0)

    def test_without_a_display_it_names_tolvex_cli_and_starts_nothing(self):
        with Topology() as net:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            for case, extra in (("no display named", {}), ("a display that cannot be opened", {"DISPLAY": ":987"})):
                with self.subTest(case):
                    result = net.run_device([os.path.join(BUILD_BIN, "tolvex")], env=dict(env, **extra), timeout=15)
                    self.assertEqual(result.returncode, 1)
                    lines = [line for line in result.stderr.splitlines() if line.startswith("tolvex:")]
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertIn("tolvex-cli", lines[0])
                    self.assertNotIn("Server current run on port", result.stderr)

    def test_without_a_tray_it_goes_on_serving_and_says_so(self):
        with Topology() as net:
            display = Display(net, tray=False)
            self.addCleanup(display.close)
            device = self.start(net, display)
            line = device.wait_for_line(r"No system tray on this desktop", timeout=20).string
            self.assertIn("tolvex-cli", line)
            self.assertIsNone(device.proc.poll())
            seconds, code = device.terminate()
            self.assertEqual(code, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
