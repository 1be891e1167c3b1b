"""Discovery end to end: the plugin-driven responder in the device namespace; a real SSDP stack
(GNOME GSSDP) and plain UDP clients in the controller namespace.

    discovery_test.py <ssdp_driver>
"""

import collections
import json
import sys
import unittest

from ssdp_device import DEVICE_ID, HTTP_PORT, Device, Listener, Topology, advertisements, peer, search

DRIVER = sys.argv.pop(1) if len(sys.argv) > 1 else None
LOCATION = f"http://10.77.0.1:{HTTP_PORT}/description.xml"


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = Topology().__enter__()
        try:
            cls.device = Device(cls.net, DRIVER)
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.device.close()
        cls.net.close()

    def check_answers(self, answers, expected, mx):
        self.assertEqual(sorted((a["headers"]["usn"], a["headers"]["st"]) for a in answers), sorted(expected),
                         self.device.log_text())
        for a in answers:
            self.assertEqual((a["host"], a["port"]), ("10.77.0.1", 1900))
            self.assertEqual(a["first_line"], "HTTP/1.1 200 OK")
            self.assertEqual(a["headers"]["location"], LOCATION)
            self.assertEqual(a["headers"]["cache-control"], "max-age=66")
            self.assertIn("UPnP/1.0 Tolvex/", a["headers"]["server"])
            self.assertTrue(a["headers"]["date"].endswith(" GMT"))
            self.assertIn("ext", a["headers"])
            self.assertLessEqual(a["after"], mx + 0.5)

    def test_gssdp_browser_sees_the_six_advertisements(self):
        found = peer(self.net, "browse", self.net.controller_if, self.net.controller_ip, 5)
        print("GSSDP ResourceBrowser (ssdp:all) saw:", file=sys.stderr)
        for resource in found:
            print("  " + json.dumps(resource), file=sys.stderr)
        self.assertEqual(sorted(r["usn"] for r in found), sorted(usn for usn, _ in advertisements(DEVICE_ID)))
        for resource in found:
            self.assertEqual(resource["locations"], [LOCATION])

    def test_ssdp_all_gets_six_answers_within_mx(self):
        self.check_answers(search(self.net, "ssdp:all", 3, wait=4.5), advertisements(DEVICE_ID), 3)

    def test_each_target_gets_its_one_answer(self):
        for usn, st in advertisements(DEVICE_ID):
            with self.subTest(st=st):
                self.check_answers(search(self.net, st, 1, wait=1.6), [(usn, st)], 1)

    def test_unknown_target_and_outside_subnet_get_nothing(self):
        self.assertEqual(search(self.net, "urn:schemas-upnp-org:device:MediaServer:1", 1, wait=2), [])
        self.assertEqual(search(self.net, "ssdp:all", 1, wait=2, bind=self.net.outside_ip), [])

    def test_malformed_datagrams_are_skipped_and_the_next_search_answered(self):
        answers = search(self.net, "ssdp:all", 1, wait=2.5, garbage_first=True)
        self.check_answers(answers, advertisements(DEVICE_ID), 1)

    def test_notify_sends_each_alive_twice_from_the_device_address(self):
        with Listener(self.net, 2) as listener:
            self.assertEqual(self.device.command("notify")[:2], ["done", "notify"])
        alive = listener.with_nts("ssdp:alive")
        counts = collections.Counter((m["headers"]["usn"], m["headers"]["nt"]) for m in alive)
        self.assertEqual(counts, {ad: 2 for ad in advertisements(DEVICE_ID)})
        for m in alive:
            self.assertEqual(m["first_line"], "NOTIFY * HTTP/1.1")
            self.assertEqual(m["host"], "10.77.0.1")
            self.assertEqual(m["headers"]["location"], LOCATION)
            self.assertEqual(m["headers"]["host"], "239.255.255.250:1900")
        self.assertEqual(listener.with_nts("ssdp:byebye"), [])


class UpdateAndStop(unittest.TestCase):
    def test_update_readvertises_silently_and_stop_says_byebye(self):
        with Topology() as net:
            device = Device(net, DRIVER)
            try:
                with Listener(net, 2) as listener:
                    _, _, new_id, new_port = device.command("identity 50123")
                    self.assertEqual(device.command("update_ip")[:2], ["done", "update_ip"])
                self.assertNotEqual(new_id, DEVICE_ID)
                self.assertEqual(listener.with_nts("ssdp:byebye"), [], "an update must not say byebye")

                answers = search(net, "ssdp:all", 1, wait=2)
                self.assertEqual(sorted(a["headers"]["usn"] for a in answers),
                                 sorted(usn for usn, _ in advertisements(new_id)), device.log_text())
                for a in answers:
                    self.assertEqual(a["headers"]["location"], f"http://10.77.0.1:{new_port}/description.xml")

                with Listener(net, 2) as listener:
                    self.assertEqual(device.command("stop")[:2], ["done", "stop"])
                byebye = collections.Counter((m["headers"]["usn"], m["headers"]["nt"])
                                             for m in listener.with_nts("ssdp:byebye"))
                self.assertEqual(byebye, {ad: 1 for ad in advertisements(new_id)})
                self.assertEqual(search(net, "ssdp:all", 1, wait=2), [])
            finally:
                device.close()


if __name__ == "__main__":
    if not DRIVER:
        sys.exit("usage: discovery_test.py <ssdp_driver>")
    unittest.main()
