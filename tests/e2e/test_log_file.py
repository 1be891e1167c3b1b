"""tolvex-cli's log file inside test namespaces: a bounded loop of requests that writes past the
file's limit leaves two bounded generations with the newest lines in tolvex.log, and the settings
API's log answer stays within the same bound and ends with the newest line."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from device import Device  # noqa: E402
from netns import Topology  # noqa: E402

LIMIT = 4 * 1024 * 1024
# One access line per request; the User-Agent makes each line about 8 KiB.
AGENT_SIZE = 8000
REQUESTS = 1100

# Runs in the controller namespace: REQUESTS numbered GETs on one kept-alive connection.
LOAD_SCRIPT = r"""
import http.client, sys
host, port, count, agent_size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
conn = http.client.HTTPConnection(host, port, timeout=10)
agent = "a" * agent_size
for n in range(count):
    conn.request("GET", f"/description.xml?n={n}", headers={"User-Agent": agent})
    answer = conn.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"request {n}: {answer.status}")
print("done")
"""


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class LogFile(unittest.TestCase):
    def test_stays_within_two_bounded_generations_and_the_answer_within_the_bound(self):
        with Topology() as net:
            device = Device(net)
            try:
                port = device.wait_port()
                done = net.run_controller(["/usr/bin/python3", "-c", LOAD_SCRIPT, net.device_ip, str(port),
                                           str(REQUESTS), str(AGENT_SIZE)], timeout=120)
                self.assertEqual(done.stdout.strip(), "done", done.stderr)

                log_dir = os.path.join(device.config_home, "Tolvex")
                current = read_bytes(os.path.join(log_dir, "tolvex.log"))
                previous = read_bytes(os.path.join(log_dir, "tolvex.log.1"))
                line = AGENT_SIZE + 200
                print(f"tolvex.log {len(current)} bytes, tolvex.log.1 {len(previous)} bytes, limit {LIMIT}")
                self.assertEqual(sorted(n for n in os.listdir(log_dir) if n.startswith("tolvex.log")),
                                 ["tolvex.log", "tolvex.log.1"])
                self.assertLessEqual(len(current), LIMIT + line)
                self.assertLessEqual(len(previous), LIMIT + line)
                self.assertIn(f"/description.xml?n={REQUESTS - 1} ".encode(), current.splitlines()[-1])
                self.assertNotIn(b"/description.xml?n=0 ", previous, "a third generation's lines were kept")

                answer = net.run_device(["curl", "-s", "-m", "10", f"http://127.0.0.1:{port}/api?query=log"]).stdout
                logs = json.loads(answer)["logs"]
                self.assertLessEqual(len(logs.encode()), LIMIT)
                self.assertGreater(len(logs.encode()), LIMIT - 2 * line)
                self.assertTrue(logs.startswith("["), logs[:80])
                self.assertIn(f"/description.xml?n={REQUESTS - 1} ", logs.splitlines()[-1])
                _, code = device.terminate()
                self.assertEqual(code, 0)
            finally:
                device.kill()


if __name__ == "__main__":
    unittest.main(verbosity=2)
