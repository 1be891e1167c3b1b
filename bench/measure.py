"""What the side-by-side benchmark measures on one renderer, alone in a fresh pair of test
namespaces: launch and SIGTERM, idle cost, SOAP polling under wrk, eventing and a cast; for Tolvex
also the instructions of one SOAP request under callgrind."""

import asyncio
import glob
import html
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

from client_side import (Client, MediaServer, NotifySink, dead_listener, first_200, http_request, msearch,
                         ns_argv, own_session, parse_description, soap, soap_envelope, soap_on_one_connection)
from device_side import PEER_CLASSES, Activity, Device, sample

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "support"))
from netns import Topology  # noqa: E402

SINK_PORT = 47001
DEAD_PORT = 47002
MEDIA_PORT = 47003
FLUSH_VOLUME = 50



@dataclass
class Plan:
    """How long and how often each measurement runs."""
    idle_seconds: float = 30.0
    wrk_seconds: int = 10
    launches: int = 5
    first_events: int = 5
    changes: int = 3
    subscriber_counts: tuple = (1, 10, 100, 300)
    casts: int = 3
    callgrind_requests: tuple = (50, 150)

    @staticmethod
    def quick():
        return Plan(idle_seconds=10.0, wrk_seconds=3, launches=3, first_events=3, changes=2, casts=2,
                    callgrind_requests=(20, 60))


# ---------------------------------------------------------------------------------------------
# Measurements of one renderer


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def say(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# After the run, done() prints wrk's latency histogram, one "histogram VALUE_US COUNT" line per
# filled bucket, read through LuaJIT's FFI from wrk's own stats struct (count, limit, min, max,
# data[]): wrk has by then added its coordinated-omission samples, which latencies() takes out.
WRK_SCRIPT = """wrk.method = "POST"
wrk.body = [[{body}]]
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"{service}#{action}"'

local ffi = require("ffi")
ffi.cdef[[ typedef struct {{ uint64_t count, limit, min, max; }} bench_wrk_stats; ]]
done = function(summary, latency, requests)
  local stats = ffi.cast("bench_wrk_stats **", latency)[0]
  local data = ffi.cast("uint64_t *", stats) + 4
  io.write(string.format("histogram-run %d %d\\n", summary.duration, summary.requests))
  for value = tonumber(stats.min), tonumber(stats.max) do
    if data[value] ~= 0 then
      io.write(string.format("histogram %d %d\\n", value, tonumber(data[value])))
    end
  end
end
"""

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def wrk_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else None


def undo_wrk_correction(histogram, expected):
    """The latencies wrk measured, from the histogram it reports ({microseconds: count}). At the
    end of a run wrk adds, for every sample n, one synthetic sample at each of n - e, n - 2e, ...
    above e (e: the run time over the requests per connection), as if requests had been sent at
    a fixed rate. A load that waits for each answer sends no such requests, and the synthetic
    ones grow with the request rate: a faster server's stall of a few milliseconds (the machine
    busy elsewhere) turns into hundreds of slow samples. Every bucket holds its own samples plus
    those of the buckets above it in steps of e, so taking them off from the top down restores
    the measured ones."""
    measured, above = {}, {}
    for value in sorted(histogram, reverse=True):
        count = histogram[value]
        if value > expected:
            count -= above.get(value % expected, 0)
        measured[value] = count
        above[value % expected] = above.get(value % expected, 0) + count
    return {value: count for value, count in measured.items() if count > 0}


def percentile_us(histogram, p):
    """The nearest-rank percentile: the smallest value that p % of the samples do not exceed."""
    total = sum(histogram.values())
    rank = max(1, math.ceil(p / 100 * total))
    seen = 0
    for value in sorted(histogram):
        seen += histogram[value]
        if seen >= rank:
            return value
    return None


def latencies(out, connections):
    """p50 and p99 in ms of the latencies a wrk run measured, from the histogram its done() printed."""
    run = re.search(r"^histogram-run (\d+) (\d+)$", out, re.M)
    histogram = {int(v): int(c) for v, c in re.findall(r"^histogram (\d+) (\d+)$", out, re.M)}
    if not run or not histogram:
        return None, None
    duration, requests = int(run.group(1)), int(run.group(2))
    if requests // connections > 0:
        histogram = undo_wrk_correction(histogram, duration // (requests // connections))
    return tuple(percentile_us(histogram, p) / 1000 for p in (50, 99))


def parse_wrk(out, connections):
    """Requests, req/s, p50/p99 in ms and failures from wrk's report."""
    result = {}
    m = re.search(r"(\d+) requests in", out)
    result["requests"] = int(m.group(1)) if m else 0
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    result["rps"] = float(m.group(1)) if m else None
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        result[f"p{pct}_as_printed"] = wrk_ms(m.group(1)) if m else None
    result["p50"], result["p99"] = latencies(out, connections)
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    errors = [int(g) for g in m.groups()] if m else [0, 0, 0, 0]
    result["connect_errors"], result["read_errors"], result["write_errors"], result["timeouts"] = errors
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non_2xx"] = int(m.group(1)) if m else 0
    return result


def wrk_failures(result, reconnects):
    """Requests that got no good answer. A server that closes a kept-alive connection without
    saying so (no "Connection: close") makes wrk count one read error when it sends the next
    request there and then reconnect; those are counted as closed connections, not failures."""
    read = max(0, result["read_errors"] - reconnects)
    return result["non_2xx"] + result["connect_errors"] + result["write_errors"] + result["timeouts"] + read


def active_opens(net):
    """TCP connections opened from the client namespace so far."""
    text = subprocess.run(ns_argv(net.controller, ["cat", "/proc/net/snmp"]), capture_output=True, text=True).stdout
    tcp = [line.split() for line in text.split("\n") if line.startswith("Tcp:")]
    return int(tcp[1][tcp[0].index("ActiveOpens")])


def run_wrk(net, service, action, connections, seconds, workdir):
    script = os.path.join(workdir, f"{action}.lua")
    body = soap_envelope(service.type, action, {"InstanceID": 0}).decode()
    with open(script, "w") as f:
        f.write(WRK_SCRIPT.format(body=body, service=service.type, action=action))
    # One client thread, whatever the connections: with two, a renderer that serves from one
    # thread makes three busy threads on a two-core machine, and its tail latency then measures
    # where the scheduler happened to put them (p99 flipping between 1 and 4 ms from run to run).
    before = active_opens(net)
    out = subprocess.run(ns_argv(net.controller, ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s",
                                                  "--latency", "-T", "5s", "-s", script, service.control]),
                         capture_output=True, text=True, timeout=seconds + 60, preexec_fn=own_session).stdout
    opened = active_opens(net) - before
    result = parse_wrk(out, connections)
    # Connections beyond the first ones were opened because the server closed one.
    reconnects = max(0, opened - connections)
    result["opened"] = opened
    result["failures"] = wrk_failures(result, reconnects)
    result["closed_per_request"] = reconnects / result["requests"] if result["requests"] else None
    result["report"] = "\n".join(line for line in out.split("\n") if not line.startswith("histogram"))
    return result


def volume_is(value):
    """A NOTIFY body whose LastChange sets Volume to value."""
    pattern = re.compile(r'<Volume\b[^>]*\bval="%d"' % value)
    return lambda body: bool(pattern.search(html.unescape(html.unescape(body))))


class PeerBench:
    """Everything measured on one renderer, in its own fresh namespaces."""

    def __init__(self, name, plan, bin_dir, media_file, callgrind="also", callgrind_keep=None):
        """callgrind: "also", "only" or "no" (Tolvex's instruction count); callgrind_keep: a
        directory that receives the profiles of the measured requests, for callgrind_annotate."""
        self.name = name
        self.plan = plan
        self.bin_dir = bin_dir
        self.media_file = media_file
        self.callgrind = callgrind
        self.callgrind_keep = callgrind_keep
        self.figures = {}
        self.raw = {}
        self.notes = []

    def run(self):
        home = tempfile.mkdtemp(prefix=f"tolvex-bench-{self.name}-")
        try:
            with Topology() as net:
                client = Client(net)
                try:
                    peer = PEER_CLASSES[self.name](home, net, self.bin_dir)
                    self.raw["version"] = peer.version()
                    try:
                        self._run(net, client, peer, home)
                    finally:
                        peer.close()
                finally:
                    client.close()
        finally:
            shutil.rmtree(home, ignore_errors=True)
        return self

    # -- steps --

    def _launch(self, net, peer, cast=False, argv=None):
        return Device(net, argv or peer.argv(), peer.env(cast))

    def _discover(self, net, client, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = client.call(msearch, net.controller_ip)
            if found:
                return found[0]
        raise RuntimeError(f"{self.name} did not answer M-SEARCH within {timeout}s")

    def _services(self, client, url, timeout=30):
        # A renderer may answer a search before its HTTP server answers requests.
        if client.run(first_200(url, time.monotonic() + timeout), timeout + 10) is None:
            raise RuntimeError(f"{url} did not answer 200 within {timeout}s")
        answer = client.run(http_request(url))
        if answer.status != 200:
            raise RuntimeError(f"{url} answered {answer.status}")
        return parse_description(url, answer.body)

    def _run(self, net, client, peer, home):
        if self.callgrind != "only":
            self._side_by_side(net, client, peer, home)
        if self.callgrind != "no" and self.name == "tolvex":
            say("tolvex: instructions per request under callgrind")
            self._callgrind(net, client, peer, home)

    def _side_by_side(self, net, client, peer, home):
        plan = self.plan
        sink = NotifySink(net.controller_ip, SINK_PORT)
        media = MediaServer(net.controller_ip, MEDIA_PORT, self.media_file)
        client.keep(client.run(sink.start()), client.run(media.start()),
                    *client.call(dead_listener, net.controller_ip, DEAD_PORT))

        say(f"{self.name}: first start (caches, settings, identity)")
        device = self._launch(net, peer)
        try:
            url = self._discover(net, client)
            services = self._services(client, url)
            time.sleep(2)
        finally:
            device.terminate()
        self.raw["description"] = url

        say(f"{self.name}: {plan.launches} launches and SIGTERMs")
        self._launches(net, client, peer, url)

        say(f"{self.name}: idle, load, events")
        device = self._launch(net, peer)
        try:
            url = self._discover(net, client)
            services = self._services(client, url)
            time.sleep(3)
            self._idle(peer, device)
            self._load(net, client, services, home)
            self._first_events(client, sink, services["AVTransport"], services["RenderingControl"])
            self._growth(client, sink, services["RenderingControl"], device)
            self._dead(client, sink, services["RenderingControl"], net)
        finally:
            device.terminate()

        say(f"{self.name}: casts")
        device = self._launch(net, peer, cast=True)
        try:
            url = self._discover(net, client)
            services = self._services(client, url)
            time.sleep(2)
            self._casts(client, peer, device, services["AVTransport"], media)
        finally:
            peer.close()
            device.terminate()

    def _launches(self, net, client, peer, url):
        launch_ms, exit_ms, player_exit_ms = [], [], []
        for _ in range(self.plan.launches):
            poll = asyncio.run_coroutine_threadsafe(first_200(url, time.monotonic() + 30), client.loop)
            device = self._launch(net, peer)
            try:
                answered = poll.result(40)
                if answered is None:
                    raise RuntimeError(f"{self.name}: {url} did not answer 200 within 30 s of its launch")
                launch_ms.append((answered - device.started) * 1000)
                time.sleep(1.0)
            finally:
                took, player_took = device.terminate_timed(peer.child_player(device))
            exit_ms.append(took * 1000 if took is not None else None)
            if player_took is not None:
                player_exit_ms.append(player_took * 1000)
            if took is None:
                self.notes.append("did not end within 15 s of SIGTERM; killed")
        self.raw["launch_ms"] = launch_ms
        self.raw["sigterm_ms"] = exit_ms
        self.figures["launch"] = median(launch_ms)
        self.figures["sigterm"] = median(exit_ms) if None not in exit_ms else None
        if player_exit_ms:
            self.raw["sigterm_player_ms"] = player_exit_ms
            self.figures["sigterm_player"] = median(player_exit_ms)

    def _idle(self, peer, device):
        player = peer.child_player(device)
        watched = [Activity(device.pid)] + ([Activity(player)] if player else [])
        end = time.monotonic() + self.plan.idle_seconds
        while time.monotonic() < end:
            time.sleep(min(0.5, max(0.0, end - time.monotonic())))
            for activity in watched:
                activity.poll()
        self.figures["idle_wakeups"], self.figures["idle_cpu"] = watched[0].totals()
        last = sample(device.pid)
        self.figures["idle_threads"] = last.threads
        self.figures["idle_rss"] = last.rss_kib / 1024
        self.figures["idle_pss"] = last.pss_kib / 1024
        if player:
            self.figures["player_wakeups"] = watched[1].totals()[0]
            self.figures["player_rss"] = sample(player).rss_kib / 1024

    def _load(self, net, client, services, workdir):
        for key, service, action in (("gpi", services["AVTransport"], "GetPositionInfo"),
                                     ("gti", services["AVTransport"], "GetTransportInfo")):
            probe = client.run(soap(service, action))
            if f"{action}Response".encode() not in probe.body:
                raise RuntimeError(f"{self.name}: {action} answer lacks {action}Response")
            for connections in (1, 32):
                result = run_wrk(net, service, action, connections, self.plan.wrk_seconds, workdir)
                tag = f"{key}{connections}"
                self.raw[f"wrk_{tag}"] = result
                self.figures[f"{tag}_rps"] = result["rps"]
                self.figures[f"{tag}_p50"] = result["p50"]
                self.figures[f"{tag}_p99"] = result["p99"]
                self.figures[f"{tag}_fail"] = result["failures"]
                self.figures[f"{tag}_closed"] = result["closed_per_request"]
                time.sleep(1)

    async def _subscribe(self, service, callback, timeout="Second-1800"):
        answer = await http_request(service.event, "SUBSCRIBE", {
            "CALLBACK": f"<{callback}>", "NT": "upnp:event", "TIMEOUT": timeout})
        if answer.status != 200 or not answer.headers.get("SID"):
            return None, answer
        return answer.headers["SID"], answer

    async def _unsubscribe(self, service, sid):
        try:
            return (await http_request(service.event, "UNSUBSCRIBE", {"SID": sid})).status
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            return None

    def _cycle(self, client, rendering):
        """Makes the renderer run a delivery cycle: one change, then time for the cycle."""
        client.run(soap(rendering, "SetVolume", Channel="Master", DesiredVolume=FLUSH_VOLUME))
        time.sleep(1.5)

    def _unsubscribe_all(self, client, rendering, subscriptions):
        """Cancels (service, SID) pairs. Tolvex takes a subscription into its table, and applies a
        cancellation, only in a delivery cycle that has a change to send, and refuses to cancel
        what is not in its table yet: so a cycle runs before each round and after the last."""
        left = list(subscriptions)
        for _ in range(3):
            self._cycle(client, rendering)
            statuses = [client.run(self._unsubscribe(service, sid)) for service, sid in left]
            left = [pair for pair, status in zip(left, statuses) if status != 200]
            if not left:
                break
        self._cycle(client, rendering)
        if left:
            self.notes.append(f"{len(left)} subscriptions could not be cancelled")

    def _first_events(self, client, sink, service, rendering):
        subscriptions = []

        async def one(i):
            path = f"/first/{i}"
            sid, answer = await self._subscribe(service, sink.url + path)
            if sid is None:
                return None
            subscriptions.append((service, sid))
            got = await sink.wait_all([path], answer.sent, timeout=10)
            return (got[path] - answer.sent) * 1000 if path in got else None

        delays = []
        for i in range(self.plan.first_events):
            delays.append(client.run(one(i)))
            time.sleep(0.3)
        self._unsubscribe_all(client, rendering, subscriptions)
        self.raw["first_notify_ms"] = delays
        self.figures["first_notify"] = median(delays) if None not in delays else None

    def _volumes(self):
        # Values the renderers keep as they are (no rounding through decibels), each different from
        # the one before and from FLUSH_VOLUME: the peers send only what changed.
        while True:
            yield 40
            yield 60

    def _growth(self, client, sink, service, device):
        plan = self.plan
        volumes = self._volumes()
        subscribed = []
        before = sample(device.pid)
        growth = {}

        async def change(paths):
            value = next(volumes)
            t0 = time.monotonic()
            await soap(service, "SetVolume", Channel="Master", DesiredVolume=value)
            got = await sink.wait_all(paths, t0, volume_is(value), timeout=15)
            if len(got) < len(paths):
                return None, len(got)
            times = sorted(got.values())
            return ((times[-1] - t0) * 1000, (times[-1] - times[0]) * 1000), len(got)

        for count in plan.subscriber_counts:
            started = time.monotonic()
            new = []
            while len(subscribed) < count:
                path = f"/growth/{len(subscribed)}"
                sid, answer = client.run(self._subscribe(service, sink.url + path))
                if sid is None:
                    self.notes.append(f"SUBSCRIBE number {len(subscribed) + 1} answered {answer.status}")
                    break
                subscribed.append((path, sid))
                new.append(path)
            if len(subscribed) < count:
                break
            client.run(sink.wait_all(new, started, timeout=15))
            reach, spans = [], []
            for _ in range(plan.changes):
                result, arrived = client.run(change([p for p, _ in subscribed]), timeout=60)
                if result is None:
                    self.notes.append(f"a change reached {arrived} of {count} subscribers within 15 s")
                    reach.append(None)
                else:
                    reach.append(result[0])
                    spans.append(result[1])
                time.sleep(1.2)
            growth[count] = {"reach_ms": reach, "first_to_last_ms": spans, "rss_kib": sample(device.pid).rss_kib}
            complete = None not in reach
            self.figures[f"reach_{count}"] = median(reach) if complete else None
            self.figures[f"spread_{count}"] = median(spans) if complete else None
        self.raw["growth"] = growth
        top = max(plan.subscriber_counts)
        if top in growth:
            self.figures["mem_per_sub"] = (growth[top]["rss_kib"] - before.rss_kib) / top
        # From first to last arrival, so a renderer's wait for its next delivery cycle (up to a
        # second in Tolvex) does not blur how the work grows with the subscribers.
        if self.figures.get("spread_100") and self.figures.get("spread_300"):
            self.figures["growth_ratio"] = self.figures["spread_300"] / self.figures["spread_100"]

        self._unsubscribe_all(client, service, [(service, sid) for _, sid in subscribed])

    def _dead(self, client, sink, service, net):
        """One subscriber whose callback never connects, subscribed first, and one live one."""
        volumes = self._volumes()
        dead_sid, _ = client.run(self._subscribe(service, f"http://{net.controller_ip}:{DEAD_PORT}/dead"))
        started = time.monotonic()
        live_sid, _ = client.run(self._subscribe(service, sink.url + "/live"))
        if dead_sid is None or live_sid is None:
            self.notes.append("the dead-subscriber pair could not subscribe")
            return
        client.run(sink.wait_all(["/live"], started, timeout=10))
        # Let the first event to the dead one run into its connection time limit.
        time.sleep(6)
        delays = []
        for _ in range(self.plan.changes):
            async def change():
                value = next(volumes)
                t0 = time.monotonic()
                await soap(service, "SetVolume", Channel="Master", DesiredVolume=value)
                got = await sink.wait_all(["/live"], t0, volume_is(value), timeout=20)
                return (got["/live"] - t0) * 1000 if "/live" in got else None
            delays.append(client.run(change(), timeout=60))
            time.sleep(1.2)
        self.raw["dead_live_ms"] = delays
        alone = self.figures.get("reach_1")
        live = median(delays) if None not in delays else None
        self.figures["dead_live"] = live
        if live is not None and alone is not None:
            self.figures["dead_extra"] = live - alone
        self._unsubscribe_all(client, service, [(service, live_sid), (service, dead_sid)])

    def _casts(self, client, peer, device, service, media):
        peer.prepare_cast(device)
        metadata = ('<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" '
                    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/">'
                    '<item id="1" parentID="0" restricted="1"><dc:title>tone</dc:title>'
                    '<upnp:class>object.item.audioItem.musicTrack</upnp:class>'
                    f'<res protocolInfo="http-get:*:audio/x-wav:*">{media.url}</res></item></DIDL-Lite>')
        cast_ms = []
        for _ in range(self.plan.casts):
            try:
                client.run(soap(service, "Stop"))
            except RuntimeError:
                pass
            time.sleep(0.5)
            t0 = time.monotonic()
            try:
                client.run(soap(service, "SetAVTransportURI", CurrentURI=media.url, CurrentURIMetaData=metadata))
                client.run(soap(service, "Play", Speed="1"))
            except RuntimeError as e:
                # A cast the renderer refused costs this figure only, not the renderer's others.
                self.notes.append(f"a cast was refused: {str(e).split(':', 1)[0]}")
                cast_ms.append(None)
                continue
            playing = peer.player_playing(device, t0, 15)
            cast_ms.append((playing - t0) * 1000 if playing else None)
            time.sleep(1.5)
        try:
            client.run(soap(service, "Stop"))
        except RuntimeError:
            pass
        self.raw["cast_ms"] = cast_ms
        self.figures["cast"] = median(cast_ms) if None not in cast_ms else None
        if None in cast_ms:
            self.notes.append("the player was not seen playing after a cast")

    def _callgrind(self, net, client, peer, home):
        """Instructions per GetPositionInfo on the HTTP server's threads (those that run
        libmicrohttpd), the requests sent one after another on one kept-alive connection: the
        counts of two windows of different sizes are subtracted, so whatever a window costs
        regardless of its requests cancels out. The instructions inside the allocator depend on
        the heap's state, which other threads leave a little different in each run (about 0.2 % of
        the total); the figure that repeats leaves them out and counts the allocations instead."""
        out_dir = os.path.join(home, "callgrind")
        os.makedirs(out_dir, exist_ok=True)
        argv = ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--dump-instr=no", "--compress-strings=no",
                f"--callgrind-out-file={out_dir}/cg.out", *peer.argv()]
        device = self._launch(net, peer, argv=argv)
        try:
            url = self._discover(net, client, timeout=120)
            service = self._services(client, url, timeout=120)["AVTransport"]
            time.sleep(3)

            def requests(n):
                return soap_on_one_connection(service, "GetPositionInfo", n)

            parts = iter(range(1, 100))

            def dump():
                """The files of the next dump, one per thread, once callgrind has written them all."""
                part = next(parts)
                subprocess.run(["callgrind_control", "--dump", str(device.pid)], check=True,
                               capture_output=True, timeout=120)
                return wait_for_dump(os.path.join(out_dir, f"cg.out.{part}-"), device.pid)

            client.run(requests(20), timeout=300)
            dump()
            counts = []
            for n in self.plan.callgrind_requests:
                client.run(requests(n), timeout=600)
                files = dump()
                counts.append(server_thread_profile(files))
                if self.callgrind_keep:
                    os.makedirs(self.callgrind_keep, exist_ok=True)
                    for f in files:
                        shutil.copy(f, self.callgrind_keep)
        finally:
            device.terminate(60)
        (n1, n2), (c1, c2) = self.plan.callgrind_requests, counts

        def per_request(field):
            return (getattr(c2, field) - getattr(c1, field)) / (n2 - n1)

        self.raw["callgrind"] = {"requests": [n1, n2], "windows": [c1.__dict__, c2.__dict__],
                                 **{f"{field}_per_request": per_request(field) for field in Profile().__dict__}}
        self.figures["callgrind_all"] = per_request("instructions") / 1000
        self.figures["callgrind"] = (per_request("instructions") - per_request("allocator")) / 1000
        self.figures["allocations"] = per_request("allocations")


def wait_for_dump(prefix, pid, timeout=60):
    """The dump files named prefix + thread number once there is one per thread of pid and each
    is complete (callgrind writes them after callgrind_control has returned)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        files = glob.glob(prefix + "*")
        threads = len(os.listdir(f"/proc/{pid}/task"))
        if len(files) >= threads and all(_complete(f) for f in files):
            return sorted(files)
        time.sleep(0.1)
    raise RuntimeError(f"callgrind wrote no complete dump {prefix}* within {timeout}s")


def _complete(path):
    with open(path, errors="replace") as f:
        return bool(re.search(r"^totals:", f.read(), re.M))


ALLOCATING = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign"}


@dataclass
class Profile:
    instructions: int = 0   # all of them
    allocator: int = 0      # inside glibc's malloc, free and their helpers
    allocations: int = 0    # calls of malloc and its kin from outside the allocator

    def add(self, other):
        self.instructions += other.instructions
        self.allocator += other.allocator
        self.allocations += other.allocations


def read_profile(text):
    """Costs of one callgrind profile (written with --compress-strings=no). A cost line right after
    a calls= line is the inclusive cost of that call, already counted in the callee."""
    profile = Profile()
    source = callee = ""
    in_allocator = call_cost_next = False
    for line in text.split("\n"):
        if line.startswith("fl="):
            source = line[3:]
        elif line.startswith("fn="):
            in_allocator = source.startswith("./malloc/")
        elif line.startswith("cfn="):
            callee = line[4:]
        elif line.startswith("calls="):
            call_cost_next = True
            if callee in ALLOCATING and not in_allocator:
                profile.allocations += int(line[6:].split()[0])
        elif line[:1].isdigit() or line[:1] in ("+", "-", "*"):
            fields = line.split()
            if call_cost_next:
                call_cost_next = False
            elif len(fields) > 1:
                profile.instructions += int(fields[1])
                if in_allocator:
                    profile.allocator += int(fields[1])
    return profile


def server_thread_profile(files):
    """The costs of the threads that ran libmicrohttpd code, summed over one dump's files."""
    total = Profile()
    for path in files:
        with open(path, errors="replace") as f:
            text = f.read()
        if re.search(r"^ob=.*libmicrohttpd", text, re.M):
            total.add(read_profile(text))
    return total
