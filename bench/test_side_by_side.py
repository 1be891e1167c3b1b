"""The benchmark's own arithmetic: which peer is best and whether a goal is met (both directions),
what a wrk report and a callgrind profile hold, which NOTIFY carries a change. Nothing here starts
a renderer."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from device_side import Activity  # noqa: E402
from measure import (latencies, parse_wrk, percentile_us, read_profile, undo_wrk_correction,  # noqa: E402
                     volume_is, wrk_failures)
from side_by_side import Figure, Goal, judge  # noqa: E402

REQ_S = Figure("rps", "req/s", "req/s", "higher", 0, Goal("ratio", 3.0, ">= 3x the best peer"))
P99 = Figure("p99", "p99", "ms", "lower", 2, Goal("ratio", 0.5, "<= 1/2 the best peer"))
RSS = Figure("rss", "RSS", "MiB", "lower", 1, Goal("peer", 1.0, "below gmediarender's", "gmediarender", strict=True))
LAUNCH = Figure("launch", "launch", "ms", "lower", 1, Goal("peer", 0.5, "<= 1/2 gmediarender's", "gmediarender"))
WAKEUPS = Figure("wakeups", "wakeups", "/s", "lower", 2, Goal("value", 0.5, "<= 0.5 /s"))
FAILURES = Figure("fail", "failures", "", "lower", 0)
CLOSED = Figure("closed", "connections closed per request", "", "lower", 3)


def values(tolvex, gmediarender, rygel):
    return {"tolvex": tolvex, "gmediarender": gmediarender, "rygel": rygel}


class Judge(unittest.TestCase):
    def test_best_peer_ratio_and_goal_in_the_figures_direction(self):
        cases = [
            # figure, (Tolvex, gmediarender, Rygel), best peer, ratio, met
            (REQ_S, (30000, 9376, 8252), "gmediarender", 3.2, True),
            (REQ_S, (22673, 9376, 8252), "gmediarender", 2.418, False),
            (P99, (3.0, 10.0, 7.4), "rygel", 0.405, True),
            (P99, (14.6, 10.0, 7.4), "rygel", 1.973, False),
            (P99, (3.7, 10.0, 7.4), "rygel", 0.5, True),          # the bound itself is within "<="
            (RSS, (11.6, 11.7, 38.1), "gmediarender", 0.991, True),
            (RSS, (11.7, 11.7, 38.1), "gmediarender", 1.0, False),  # "below" is strict
            # Judged against gmediarender even where Rygel is the best peer.
            (LAUNCH, (45.0, 91.0, 30.0), "rygel", 1.5, True),
            (LAUNCH, (46.0, 91.0, 30.0), "rygel", 1.533, False),
            (WAKEUPS, (0.5, 3.5, 0.0), "rygel", None, True),        # best is 0: no ratio
            (WAKEUPS, (6.4, 3.5, 0.0), "rygel", None, False),
            (FAILURES, (0, 0, 0), "gmediarender", None, None),     # no goal
            (CLOSED, (0.0, 0.9998, 0.00004), "rygel", None, None),  # the best shows as 0.000
            (CLOSED, (0.5, 0.9998, 0.25), "rygel", 2.0, None),
        ]
        for figure, figures, best_name, ratio, met in cases:
            with self.subTest(figure=figure.key, values=figures):
                got_best, _, got_ratio, got_met = judge(figure, values(*figures))
                self.assertEqual(got_best, best_name)
                if ratio is None:
                    self.assertIsNone(got_ratio)
                else:
                    self.assertAlmostEqual(got_ratio, ratio, places=3)
                self.assertIs(got_met, met)

    def test_missing_figures_leave_the_goal_open(self):
        cases = [
            (RSS, (11.6, None, 38.1)),   # the named peer did not run
            (P99, (3.0, None, None)),     # no peer at all
            (WAKEUPS, (None, 3.5, 0.0)),  # Tolvex has no figure
        ]
        for figure, figures in cases:
            with self.subTest(figure=figure.key, values=figures):
                self.assertIsNone(judge(figure, values(*figures))[3])


# What wrk 4.1 printed against gmediarender (it closes every connection without saying so).
WRK_CLOSING = """Running 3s test @ http://10.77.0.1:49494/upnp/control/rendertransport1
  2 threads and 32 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    14.07ms   20.71ms 178.61ms   92.03%
    Req/Sec   679.27    222.08     1.14k    67.27%
  Latency Distribution
     50%  294.00us
     75%   16.75ms
     90%   31.69ms
     99%    1.17s
  4058 requests in 3.19s, 2.95MB read
  Socket errors: connect 0, read 4027, write 2, timeout 1
  Non-2xx or 3xx responses: 5
Requests/sec:   1271.67
Transfer/sec:      0.92MB
"""


class Wrk(unittest.TestCase):
    def test_report_in_milliseconds(self):
        result = parse_wrk(WRK_CLOSING, 32)
        self.assertEqual(result["requests"], 4058)
        self.assertAlmostEqual(result["rps"], 1271.67)
        self.assertAlmostEqual(result["p50_as_printed"], 0.294)
        self.assertAlmostEqual(result["p99_as_printed"], 1170.0)
        self.assertEqual((result["read_errors"], result["write_errors"], result["timeouts"], result["non_2xx"]),
                         (4027, 2, 1, 5))

    def test_read_errors_of_closed_connections_are_no_failures(self):
        result = parse_wrk(WRK_CLOSING, 32)
        cases = [(4027, 5 + 2 + 1), (4000, 5 + 2 + 1 + 27), (0, 5 + 2 + 1 + 4027)]
        for reconnects, failures in cases:
            with self.subTest(reconnects=reconnects):
                self.assertEqual(wrk_failures(result, reconnects), failures)

    def test_a_clean_report_has_no_failures(self):
        result = parse_wrk("  10 requests in 1.00s, 1KB read\nRequests/sec:     10.00\n", 1)
        self.assertEqual(wrk_failures(result, 0), 0)


def wrk_correct(histogram, expected):
    """wrk 4.1's stats_correct, line by line: buckets upward from 2e, each adding its count to
    every bucket below it in steps of e while above e."""
    corrected = dict(histogram)
    for n in range(expected * 2, max(histogram) + 1):
        count = histogram.get(n, 0)
        m = n - expected
        while count and m > expected:
            corrected[m] = corrected.get(m, 0) + count
            m -= expected
    return corrected


class WrkLatencies(unittest.TestCase):
    def test_wrks_synthetic_samples_come_off_again(self):
        cases = [
            # measured latencies (us: count), e
            ({50: 9000, 60: 800, 1200: 1}, 80),                  # one stall of 15 intervals
            ({50: 9000, 60: 800, 1200: 1, 1280: 2, 960: 3}, 80),  # stalls in the same residue
            ({90: 100, 170: 5, 250: 1}, 80),                      # samples just above 2e
            ({30: 10, 40: 5}, 80),                                # nothing to correct
        ]
        for measured, expected in cases:
            with self.subTest(measured=measured):
                self.assertEqual(undo_wrk_correction(wrk_correct(measured, expected), expected), measured)

    def test_one_stall_moves_wrks_p99_but_not_the_measured_one(self):
        measured = {50: 9800, 60: 199, 100_000: 1}
        corrected = wrk_correct(measured, 80)
        self.assertGreater(percentile_us(corrected, 99), 10_000)
        self.assertEqual(percentile_us(measured, 99), 60)
        report = ("  10000 requests in 0.80s, 1MB read\nhistogram-run 800000 10000\n"
                  + "".join(f"histogram {v} {c}\n" for v, c in sorted(corrected.items())))
        self.assertEqual(latencies(report, 1), (0.05, 0.06))

    def test_percentile_is_the_nearest_rank(self):
        histogram = {10: 50, 20: 49, 30: 1}
        cases = [(50, 10), (50.5, 20), (99, 20), (99.5, 30), (100, 30)]
        for p, value in cases:
            with self.subTest(p=p):
                self.assertEqual(percentile_us(histogram, p), value)


class VolumeChange(unittest.TestCase):
    # A NOTIFY body carries LastChange as text, so its markup arrives escaped once.
    BODY = ('<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property><LastChange>'
            '&lt;Event xmlns="urn:schemas-upnp-org:metadata-1-0/RCS/"&gt;&lt;InstanceID val="0"&gt;'
            '&lt;Volume {attrs}/&gt;&lt;/InstanceID&gt;&lt;/Event&gt;</LastChange></e:property></e:propertyset>')

    def test_matches_the_value_whatever_the_attributes_and_escaping(self):
        cases = [
            ('val="40"', 40, True),
            ('channel="Master" val="40"', 40, True),
            ('val=&quot;40&quot; channel=&quot;Master&quot;', 40, True),  # escaped twice
            ('val="400"', 40, False),
            ('val="60"', 40, False),
        ]
        for attrs, value, expected in cases:
            with self.subTest(attrs=attrs):
                self.assertIs(volume_is(value)(self.BODY.format(attrs=attrs)), expected)

    def test_other_variables_do_not_count(self):
        body = self.BODY.replace("&lt;Volume", "&lt;VolumeDB").format(attrs='val="40"')
        self.assertFalse(volume_is(40)(body))


# A per-thread callgrind profile as written with --compress-strings=no: a handler that calls
# malloc twice (inclusive cost 300 on the call line), malloc calling _int_malloc.
PROFILE = """events: Ir
summary: 435

ob=/work/build/bin/tolvex-cli
fl=/work/src/protocol/soap.cpp
fn=protocol::call
10 100
cob=/usr/lib/x86_64-linux-gnu/libc.so.6
cfi=./malloc/./malloc/malloc.c
cfn=malloc
calls=2 3281
+1 300
+2 15

ob=/usr/lib/x86_64-linux-gnu/libc.so.6
fl=./malloc/./malloc/malloc.c
fn=malloc
3281 80
fi=./malloc/./malloc/arena.c
* 20
fe=./malloc/./malloc/malloc.c
cfn=_int_malloc
calls=1 1338
-5 200
fn=_int_malloc
1338 200

fl=./string/../sysdeps/x86_64/multiarch/memset-vec-unaligned-erms.S
fn=__memset_avx2_unaligned_erms
0 20
"""


class CallgrindProfile(unittest.TestCase):
    def test_self_costs_add_up_to_the_summary_and_the_allocator_is_apart(self):
        profile = read_profile(PROFILE)
        self.assertEqual(profile.instructions, 100 + 15 + 80 + 20 + 200 + 20)
        self.assertEqual(profile.instructions, 435)
        self.assertEqual(profile.allocator, 80 + 20 + 200)
        # malloc's own call of _int_malloc is no allocation of the program's.
        self.assertEqual(profile.allocations, 2)


class IdleActivity(unittest.TestCase):
    def test_threads_that_end_or_start_within_the_window_count_what_they_did_in_it(self):
        # Thread counters (voluntary switches, CPU ns) at the start, at one poll and at the end,
        # ten seconds apart in all: "a" lives throughout, "b" ends after the poll, "c" starts.
        snapshots = iter([
            {"a": (100, 5_000_000), "b": (1000, 9_000_000)},
            {"a": (103, 6_000_000), "b": (1004, 9_500_000)},
            {"a": (105, 7_000_000), "c": (2, 1_000_000)},
        ])
        clock = iter([0.0, 10.0])
        activity = Activity(1, read=lambda pid: next(snapshots), clock=lambda: next(clock))
        activity.poll()
        wakeups, cpu_ms = activity.totals()
        self.assertAlmostEqual(wakeups, (5 + 4 + 2) / 10)
        self.assertAlmostEqual(cpu_ms, (2.0 + 0.5 + 1.0) / 10)


if __name__ == "__main__":
    unittest.main()
