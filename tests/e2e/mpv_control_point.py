"""A UPnP control point for the mpv casting tests; runs in the controller namespace.

    mpv_control_point.py IFNAME IFADDR

GUPnP finds the MediaRenderer and invokes its actions. Events come through a small GENA
subscriber of this script's own: GUPnP drops a NOTIFY that overtakes the answer to its SUBSCRIBE
(it does not know the SID yet), then resubscribes on the gap in SEQ, and the renderer sends its
first event without waiting for that answer to go out.

Prints {"ready": true} once the first event of AVTransport and RenderingControl has arrived, then
reads one JSON command per line on standard input,
{"service": "AVTransport", "action": "Play", "args": {...}, "out": [...]}, and prints
{"result": {...}} or {"error": "..."} for each. Every evented variable is printed as
{"event": SERVICE, "name": NAME, "value": VALUE, "seq": N, "at": monotonic seconds}.
"""

import http.client
import http.server
import json
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import Gio, GLib, GObject, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
SERVICES = {"AVTransport": "urn:schemas-upnp-org:service:AVTransport:1",
            "RenderingControl": "urn:schemas-upnp-org:service:RenderingControl:1"}

_print_lock = threading.Lock()


def emit(obj):
    with _print_lock:
        print(json.dumps(obj), flush=True)


class EventSubscriber:
    """Subscribes to services' events and reports each LastChange variable."""

    def __init__(self, ifaddr, on_first_event):
        self.on_first_event = on_first_event
        self.first_seen = set()
        subscriber = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_NOTIFY(self):  # noqa: N802 - the GENA method name
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()
                subscriber.notified(self.path.strip("/"), int(self.headers.get("SEQ", -1)), body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((ifaddr, 0), Handler)
        self.callback_base = f"http://{ifaddr}:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def subscribe(self, service, url):
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("SUBSCRIBE", parts.path or "/", headers={
            "CALLBACK": f"<{self.callback_base}{service}>", "NT": "upnp:event", "TIMEOUT": "Second-1800"})
        answer = conn.getresponse()
        answer.read()
        conn.close()
        if answer.status != 200:
            emit({"subscribe_failed": service, "status": answer.status})

    def notified(self, service, seq, body):
        at = time.monotonic()
        try:
            for prop in ET.fromstring(body):
                for var in prop:
                    for instance in ET.fromstring(var.text or ""):
                        for change in instance:
                            emit({"event": service, "name": change.tag.split("}")[-1], "value": change.get("val"),
                                  "seq": seq, "at": at})
        except ET.ParseError as e:
            emit({"event": service, "bad": str(e), "seq": seq, "at": at})
        if service not in self.first_seen:
            self.first_seen.add(service)
            if len(self.first_seen) == len(SERVICES):
                GLib.idle_add(self.on_first_event)


class ControlPoint:
    def __init__(self, ifname, ifaddr):
        self.context = GUPnP.Context.new_full(ifname, Gio.InetAddress.new_from_string(ifaddr), 0,
                                              GSSDP.UDAVersion.VERSION_1_0)
        self.events = EventSubscriber(ifaddr, self.ready)
        self.cp = GUPnP.ControlPoint.new(self.context, RENDERER)
        self.cp.connect("device-proxy-available", self.on_device)
        self.proxies = {}
        self.cp.set_active(True)

    def on_device(self, _cp, device):
        if self.proxies:
            return
        for name, kind in SERVICES.items():
            proxy = device.get_service(kind)
            self.proxies[name] = proxy
            self.events.subscribe(name, proxy.get_event_subscription_url())

    def ready(self):
        emit({"ready": True})
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, self.on_command)
        return False

    def on_command(self, _channel, _condition):
        line = sys.stdin.readline()
        if not line:
            GLib.idle_add(loop.quit)
            return False
        command = json.loads(line)
        proxy = self.proxies[command["service"]]
        args = command.get("args", {})
        action = GUPnP.ServiceProxyAction.new_from_list(command["action"], list(args.keys()),
                                                       [str(v) for v in args.values()])
        sent = time.monotonic()
        # Asynchronous, so that the main loop stays free while an action is under way.
        proxy.call_action_async(action, None, self.on_answer, (command.get("out", []), sent))
        return True

    def on_answer(self, proxy, result, data):
        out, sent = data
        try:
            action = proxy.call_action_finish(result)
            ok, values = action.get_result_list(out, [GObject.TYPE_STRING] * len(out)) if out else (True, [])
            emit({"result": dict(zip(out, values)), "sent": sent, "at": time.monotonic()})
        except GLib.Error as e:
            emit({"error": e.message, "sent": sent, "at": time.monotonic()})
        except Exception as e:  # a broken command must not leave the test waiting
            emit({"error": repr(e), "sent": sent, "at": time.monotonic()})


if __name__ == "__main__":
    loop = GLib.MainLoop()
    ControlPoint(sys.argv[1], sys.argv[2])
    GLib.timeout_add_seconds(600, loop.quit)
    loop.run()
