"""A UPnP control point for the mpv casting tests; runs in the controller namespace.

    mpv_control_point.py IFNAME IFADDR

GUPnP finds the MediaRenderer, invokes its actions and subscribes to its AVTransport and
RenderingControl events through its own GENA machinery.

Prints {"ready": true} once the first event of AVTransport and RenderingControl has arrived, then
reads one JSON command per line on standard input,
{"service": "AVTransport", "action": "Play", "args": {...}, "out": [...]}, and prints
{"result": {...}} or {"error": "..."} for each. Every variable in a LastChange event is printed as
{"event": SERVICE, "name": NAME, "value": VALUE, "at": monotonic seconds}; a LastChange that does
not parse as {"event": SERVICE, "bad": REASON, "at": ...}, and a subscription GUPnP gives up as
{"event": SERVICE, "lost": REASON, "at": ...} (also written to standard error).
"""

import json
import sys
import time
import xml.etree.ElementTree as ET

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import Gio, GLib, GObject, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
SERVICES = {"AVTransport": "urn:schemas-upnp-org:service:AVTransport:1",
            "RenderingControl": "urn:schemas-upnp-org:service:RenderingControl:1"}


def emit(obj):
    print(json.dumps(obj), flush=True)


class ControlPoint:
    def __init__(self, ifname, ifaddr):
        self.context = GUPnP.Context.new_full(ifname, Gio.InetAddress.new_from_string(ifaddr), 0,
                                              GSSDP.UDAVersion.VERSION_1_0)
        self.cp = GUPnP.ControlPoint.new(self.context, RENDERER)
        self.cp.connect("device-proxy-available", self.on_device)
        # A subscription lives as long as its proxy: keep them.
        self.proxies = {}
        self.first_seen = set()
        self.cp.set_active(True)

    def on_device(self, _cp, device):
        if self.proxies:
            return
        for name, kind in SERVICES.items():
            proxy = device.get_service(kind)
            self.proxies[name] = proxy
            proxy.add_notify("LastChange", GObject.TYPE_STRING, self.on_last_change, name)
            proxy.connect("subscription-lost", self.on_lost, name)
            proxy.set_subscribed(True)

    def on_last_change(self, _proxy, _variable, value, service):
        at = time.monotonic()
        try:
            for instance in ET.fromstring(value or ""):
                for change in instance:
                    emit({"event": service, "name": change.tag.split("}")[-1], "value": change.get("val"), "at": at})
        except ET.ParseError as e:
            emit({"event": service, "bad": str(e), "at": at})
        if service not in self.first_seen:
            self.first_seen.add(service)
            if len(self.first_seen) == len(SERVICES):
                self.ready()

    def on_lost(self, _proxy, error, service):
        print(f"mpv_control_point: {service} subscription lost: {error.message}", file=sys.stderr, flush=True)
        emit({"event": service, "lost": error.message, "at": time.monotonic()})

    def ready(self):
        emit({"ready": True})
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, self.on_command)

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
