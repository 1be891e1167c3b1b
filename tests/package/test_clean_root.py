"""The .deb in a clean Debian 12 root: a root bootstrapped with mmdebstrap from Debian's mirror
(kept between runs), the package installed there by apt with its dependencies, and the
installed /usr/bin/tolvex-cli run from that root inside test namespaces, where a GUPnP
control point discovers it and reads its description.

Needs root and Debian's mirror; takes minutes, so it runs on its own: `make package-test`.
TOLVEX_BUILD_DIR names the build tree holding package/tolvex_<version>_<arch>.deb; the
bootstrapped root and apt's downloads are kept in its clean-root/.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from device import Device  # noqa: E402
from netns import Topology  # noqa: E402

BUILD = os.environ.get("TOLVEX_BUILD_DIR", os.path.join(SOURCE, "build"))
SUITE = "bookworm"
SOURCES = [f"deb http://deb.debian.org/debian {SUITE} main",
           f"deb http://deb.debian.org/debian {SUITE}-updates main",
           f"deb http://deb.debian.org/debian-security {SUITE}-security main"]
SERVICES = ["urn:schemas-upnp-org:service:AVTransport:1", "urn:schemas-upnp-org:service:ConnectionManager:1",
            "urn:schemas-upnp-org:service:RenderingControl:1"]

# Runs in a mount namespace of its own, so that the mounts end with it.
INSTALL = r"""
set -e
root=$1; deb=$2; archives=$3
mount --bind "$archives" "$root/var/cache/apt/archives"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" apt-get update -qq
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -q --no-install-recommends "/tmp/$deb"
chroot "$root" dpkg-query -W -f '${Package} ${Version} ${Status}\n' tolvex mpv
"""

# Runs in the device namespace (whose mount namespace `ip netns exec` made): the installed
# program, with nothing of this machine's environment.
RUN = r"""
mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
exec chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root XDG_CONFIG_HOME=/root/config /usr/bin/tolvex-cli
"""


def version():
    with open(os.path.join(SOURCE, "resources", ".version")) as f:
        return f.read().strip()


def bootstrapped_root(cache):
    """A tarball of a minimal bookworm with apt, made once and kept."""
    tarball = os.path.join(cache, f"{SUITE}.tar")
    if not os.path.exists(tarball):
        partial = tarball + ".partial"
        subprocess.run(["mmdebstrap", "--mode=root", "--variant=apt", "--format=tar",
                        "--skip=cleanup/apt/lists", SUITE, partial, *SOURCES], check=True, timeout=1800)
        os.rename(partial, tarball)
    return tarball


class CleanRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                              text=True).stdout.strip()
        deb = os.path.join(BUILD, "package", f"tolvex_{version()}_{arch}.deb")
        if not os.path.exists(deb):
            raise AssertionError(f"{deb} is missing: build it with `make package`")
        cache = os.path.join(BUILD, "clean-root")
        archives = os.path.join(cache, "archives")
        os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
        tarball = bootstrapped_root(cache)

        cls.work = tempfile.mkdtemp(prefix="tolvex-clean-root-")
        cls.root = os.path.join(cls.work, "root")
        os.mkdir(cls.root)
        subprocess.run(["tar", "-xf", tarball, "-C", cls.root], check=True)
        shutil.copy(deb, os.path.join(cls.root, "tmp"))
        installed = subprocess.run(["unshare", "--mount", "--propagation", "private",
                                    "sh", "-c", INSTALL, "sh", cls.root, os.path.basename(deb), archives],
                                   capture_output=True, text=True, timeout=1800)
        print(installed.stdout[-3000:])
        if installed.returncode != 0:
            raise AssertionError("installing the package failed:\n" + installed.stdout[-3000:] + installed.stderr)
        cls.installed = installed.stdout

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_apt_installed_the_package_and_the_player(self):
        self.assertIn(f"tolvex {version()} install ok installed", self.installed)
        self.assertRegex(self.installed, r"(?m)^mpv \S+ install ok installed$")

    def test_installed_receiver_is_discovered_with_its_description(self):
        config = os.path.join(self.root, "root", "config")
        os.makedirs(os.path.join(config, "mpv"), exist_ok=True)
        with open(os.path.join(config, "mpv", "mpv.conf"), "w") as f:
            f.write("ao=null\nvo=null\nterminal=no\n")
        with Topology() as net:
            device = Device(net, config_home=config, argv=["sh", "-c", RUN, "sh", self.root])
            try:
                port = device.wait_port(timeout=30)
                found = net.run_controller(["/usr/bin/python3", os.path.join(HERE, "discover.py"),
                                            net.controller_if, net.controller_ip, "20"], timeout=60)
                print(found.stdout + found.stderr)
                self.assertEqual(found.returncode, 0, "no renderer found; device log:\n" + "\n".join(device.log()))
                renderers = [json.loads(line) for line in found.stdout.splitlines()]
                self.assertEqual(len(renderers), 1)
                renderer = renderers[0]
                self.assertEqual(renderer["location"], f"http://{net.device_ip}:{port}/description.xml")
                # A first run takes a port of the system's choice, and with it a temporary name.
                renamed = [line.split("Change name to: ", 1)[1] for line in device.log() if "Change name to: " in line]
                self.assertEqual(renderer["friendly_name"], (renamed or [f"Tolvex({socket.gethostname()})"])[-1])
                self.assertEqual((renderer["model_name"], renderer["model_number"]), ("Tolvex", version()))
                self.assertEqual(renderer["services"], SERVICES)
                # The player the package depends on runs from the same root.
                self.assertGreaterEqual(device.count("mpv starting"), 1, "\n".join(device.log()))
                self.assertIsNone(device.proc.poll(), "tolvex-cli ended:\n" + "\n".join(device.log()))
                seconds, code = device.terminate()
                print(f"installed tolvex-cli ended {seconds:.2f}s after SIGTERM with code {code}")
                self.assertEqual(code, 0)
            finally:
                device.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
