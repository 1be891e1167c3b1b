"""The test topology comes up, the device reaches the controller, and it is gone afterwards."""
import subprocess
import sys
import unittest

sys.path.insert(0, __import__("os").path.dirname(__file__))
from netns import Topology  # noqa: E402


class TopologyTest(unittest.TestCase):
    def test_up_reachable_and_removed(self):
        with Topology() as net:
            ping = net.run_device(["ping", "-c", "1", "-W", "2", net.controller_ip])
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
            routes = net.run_device(["ip", "route"]).stdout
            self.assertIn("default via " + net.controller_ip, routes)
            names = (net.device, net.controller)
        listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for name in names:
            self.assertNotIn(name, listing)


if __name__ == "__main__":
    unittest.main()
