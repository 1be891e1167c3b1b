"""An M-SEARCH flood from the controller namespace, half of it malformed: the responder stays up,
its memory stays bounded, and a valid search afterwards is answered. Prints the figures.

    flood_test.py <ssdp_driver>
"""

import sys
import time
import unittest

from ssdp_device import DEVICE_ID, Device, Topology, advertisements, peer, search
from sanitizers import address_sanitized

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
DATAGRAMS = 20000
SECONDS = 5
FLOOD_MX = 3
# Growth of the peak resident size: far above what the bounded queue of answers needs (some
# hundred kB), below what thousands of searches with six answers each would hold if queued
# without bound (about 8 MB here).
PEAK_GROWTH_LIMIT_KB = 4 * 1024


def udp_counters(net):
    """The device namespace's UDP InDatagrams and RcvbufErrors."""
    lines = [line.split() for line in net.run_device(["cat", "/proc/net/snmp"]).stdout.splitlines()
             if line.startswith("Udp:")]
    counters = dict(zip(lines[0][1:], map(int, lines[1][1:])))
    return counters["InDatagrams"], counters["RcvbufErrors"]


class Flood(unittest.TestCase):
    def test_flood_leaves_the_responder_answering(self):
        with Topology() as net:
            device = Device(net, DRIVER)
            try:
                _, rss_before, peak_before = device.command("rss")
                in_before, dropped_before = udp_counters(net)
                figures = peer(net, "flood", net.device_ip, DATAGRAMS, SECONDS)[0]
                # Every answer the flood queued is due within its MX.
                time.sleep(FLOOD_MX + 1)
                in_after, dropped_after = udp_counters(net)
                answers = search(net, "ssdp:all", 1, wait=2.5)
                alive = device.proc.poll() is None
                _, rss_after, peak_after = device.command("rss") if alive else ("", "-1", "-1")

                delivered = in_after - in_before
                print(f"flood: {figures['sent']} datagrams sent in {figures['seconds']:.2f} s "
                      f"({figures['sent'] / figures['seconds']:.0f}/s), half malformed, valid ones ssdp:all MX {FLOOD_MX}",
                      file=sys.stderr)
                print(f"device: {delivered} datagrams reached its sockets "
                      f"(~{delivered / figures['seconds']:.0f}/s handled), "
                      f"{dropped_after - dropped_before} dropped by the kernel for a full receive buffer",
                      file=sys.stderr)
                print(f"rss: {rss_before} kB before, {rss_after} kB after (peak {peak_before} kB, then {peak_after} kB)",
                      file=sys.stderr)
                print(f"a valid ssdp:all search {FLOOD_MX + 1} s after the flood got {len(answers)} answers",
                      file=sys.stderr)
                dropped_log = [line for line in device.log_lines() if "responses" in line]
                for line in dropped_log[:2] or ["no answer dropped"]:
                    print("responder: " + line, file=sys.stderr)

                self.assertTrue(alive, device.log_text())
                if not address_sanitized(device.proc.pid):
                    self.assertLess(int(peak_after) - int(peak_before), PEAK_GROWTH_LIMIT_KB)
                self.assertEqual(sorted(a["headers"]["usn"] for a in answers),
                                 sorted(usn for usn, _ in advertisements(DEVICE_ID)), device.log_text())
            finally:
                device.close()


if __name__ == "__main__":
    if not DRIVER:
        sys.exit("usage: flood_test.py <ssdp_driver>")
    unittest.main()
