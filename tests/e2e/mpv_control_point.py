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
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gupnp_control_point import ControlPoint, GLib  # noqa: E402

SERVICES = ("AVTransport", "RenderingControl")


def emit(obj):
    print(json.dumps(obj), flush=True)


class Driver:
    def __init__(self, ifname, ifaddr):
        self.first_seen = set()
        self.cp = ControlPoint(ifname, ifaddr, on_device=self.on_device, on_event=self.on_event)

    def on_device(self, cp):
        for name in SERVICES:
            cp.subscribe(name)

    def on_event(self, message):
        emit(message)
        if "lost" in message:
            print(f"mpv_control_point: {message['event']} subscription lost: {message['lost']}",
                  file=sys.stderr, flush=True)
        elif message["event"] not in self.first_seen:
            self.first_seen.add(message["event"])
            if len(self.first_seen) == len(SERVICES):
                emit({"ready": True})
                GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP,
                                  self.on_command)

    def on_command(self, _channel, _condition):
        line = sys.stdin.readline()
        if not line:
            GLib.idle_add(loop.quit)
            return False
        command = json.loads(line)
        sent = time.monotonic()

        def answered(answer):
            emit({**answer, "sent": sent, "at": time.monotonic()})

        # Asynchronous, so that the main loop stays free while an action is under way.
        self.cp.call_async(command["service"], command["action"], command.get("args", {}), command.get("out", []),
                           answered)
        return True


if __name__ == "__main__":
    loop = GLib.MainLoop()
    Driver(sys.argv[1], sys.argv[2])
    GLib.timeout_add_seconds(600, loop.quit)
    loop.run()
