"""The soak's load, run in the controller namespace for a fixed time and ended by itself:

    soak_client.py DEVICE_URL MEDIA_URL CALLBACK_ADDRESS SECONDS REPORT_EVERY

- two control points, each on a kept-alive connection of its own, poll GetPositionInfo ten
  times a second;
- every 30 s a cast: SetAVTransportURI with MEDIA_URL, then Play;
- two GENA subscriptions to AVTransport with callbacks to a NOTIFY sink here: every minute one is
  renewed, the other dropped (UNSUBSCRIBE) and replaced by a new one.

Every REPORT_EVERY seconds it prints one JSON line of counters (polls and their failures,
casts, NOTIFYs received, renewals and replacements); the last line has "done": true.
"""

import http.client
import json
import re
import socket
import statistics
import sys
import threading
import time
import urllib.parse

ENVELOPE = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:{action} xmlns:u="urn:schemas-upnp-org:service:AVTransport:1"><InstanceID>0</InstanceID>{args}'
            '</u:{action}></s:Body></s:Envelope>')
SINK_PORT = 47101
CAST_EVERY = 30
SUBSCRIPTIONS_EVERY = 60


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {"polls": 0, "poll_failures": 0, "casts": 0, "cast_failures": 0, "notifies": 0,
                       "renewals": 0, "renewal_failures": 0, "replacements": 0, "replacement_failures": 0}
        self.latencies = []

    def add(self, name, n=1):
        with self.lock:
            self.values[name] += n

    def poll_took(self, seconds):
        with self.lock:
            self.latencies.append(seconds)

    def report(self, **extra):
        with self.lock:
            line = dict(self.values, **extra)
            if self.latencies:
                ordered = sorted(self.latencies)
                line["poll_p50_ms"] = round(statistics.median(ordered) * 1000, 2)
                line["poll_p99_ms"] = round(ordered[int(len(ordered) * 0.99) - 1] * 1000, 2)
            self.latencies = []
        print(json.dumps(line), flush=True)


def soap(conn, path, action, args=""):
    body = ENVELOPE.format(action=action, args=args)
    conn.request("POST", path, body=body, headers={"Content-Type": 'text/xml; charset="utf-8"',
                                                  "SOAPACTION": f'"urn:schemas-upnp-org:service:AVTransport:1#{action}"'})
    response = conn.getresponse()
    response.read()
    return response.status


def poller(host, port, deadline, counters):
    conn = http.client.HTTPConnection(host, port, timeout=5)
    next_at = time.monotonic()
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            ok = soap(conn, "/AVTransport/action", "GetPositionInfo") == 200
        except (OSError, http.client.HTTPException):
            ok = False
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=5)
        counters.add("polls" if ok else "poll_failures")
        if ok:
            counters.poll_took(time.monotonic() - started)
        next_at += 0.1
        time.sleep(max(0.0, next_at - time.monotonic()))
    conn.close()


def notify_sink(address, deadline, counters):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, SINK_PORT))
    server.listen(64)
    server.settimeout(0.2)
    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        with conn:
            conn.settimeout(5)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
                while len(body) < length:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    body += chunk
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                counters.add("notifies")
            except (OSError, AttributeError):
                pass
    server.close()


def gena(host, port, method, headers):
    conn = http.client.HTTPConnection(host, port, timeout=5)
    try:
        conn.request(method, "/AVTransport/event", headers=headers)
        response = conn.getresponse()
        response.read()
        return response.status, response.getheader("SID")
    finally:
        conn.close()


def main(device_url, media_url, callback_address, seconds, report_every):
    url = urllib.parse.urlsplit(device_url)
    host, port = url.hostname, url.port
    seconds, report_every = float(seconds), float(report_every)
    started = time.monotonic()
    deadline = started + seconds
    counters = Counters()
    threads = [threading.Thread(target=poller, args=(host, port, deadline, counters)) for _ in range(2)]
    threads.append(threading.Thread(target=notify_sink, args=(callback_address, deadline + 2, counters)))
    for t in threads:
        t.start()

    callback = f"<http://{callback_address}:{SINK_PORT}/event>"
    subscribe = {"CALLBACK": callback, "NT": "upnp:event", "TIMEOUT": "Second-180"}
    renewed = gena(host, port, "SUBSCRIBE", subscribe)[1]
    dropped = gena(host, port, "SUBSCRIBE", dict(subscribe, CALLBACK=callback.replace("/event>", "/other>")))[1]
    next_cast = next_subscriptions = next_report = started
    next_subscriptions += SUBSCRIPTIONS_EVERY
    next_report += report_every
    while time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_cast:
            next_cast += CAST_EVERY
            args = f"<CurrentURI>{media_url}</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"
            # A connection of its own for each cast: one kept from the last cast, 30 s ago, may
            # just have been closed by the receiver as idle.
            control = http.client.HTTPConnection(host, port, timeout=10)
            try:
                ok = soap(control, "/AVTransport/action", "SetAVTransportURI", args) == 200 and \
                    soap(control, "/AVTransport/action", "Play", "<Speed>1</Speed>") == 200
            except (OSError, http.client.HTTPException):
                ok = False
            control.close()
            counters.add("casts" if ok else "cast_failures")
        if now >= next_subscriptions:
            next_subscriptions += SUBSCRIPTIONS_EVERY
            status, _ = gena(host, port, "SUBSCRIBE", {"SID": renewed, "TIMEOUT": "Second-180"})
            counters.add("renewals" if status == 200 else "renewal_failures")
            gone = gena(host, port, "UNSUBSCRIBE", {"SID": dropped})[0]
            status, dropped = gena(host, port, "SUBSCRIBE",
                                   dict(subscribe, CALLBACK=callback.replace("/event>", f"/other{int(now)}>")))
            counters.add("replacements" if gone == 200 and status == 200 else "replacement_failures")
        if now >= next_report:
            next_report += report_every
            counters.report(at=round(now - started))
        time.sleep(0.05)
    for t in threads:
        t.join()
    counters.report(at=round(time.monotonic() - started), done=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
