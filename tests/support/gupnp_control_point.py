"""A UPnP control point on the GNOME GUPnP stack for the end-to-end tests.

Needs Debian's PyGObject: run it with /usr/bin/python3, in the controller namespace of a test
topology. GUPnP finds the MediaRenderer, invokes its actions and keeps its GENA subscriptions
through its own machinery; every evented variable is recorded as (service, name, value, time),
the variables of a LastChange document one by one.
"""

import time
import xml.etree.ElementTree as ET

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import Gio, GLib, GObject, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"
SERVICE = "urn:schemas-upnp-org:service:{}:1"


def wait(predicate, timeout, what):
    """Runs the main loop until predicate() is true; raises AssertionError after timeout seconds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        context.iteration(False) or time.sleep(0.01)


class ControlPoint:
    """Finds the first MediaRenderer on the interface and talks to it.

    on_device(control_point) runs once the renderer is found; on_event(message) for every event
    as a dict: {"event": SERVICE, "name": NAME, "value": VALUE, "at": TIME}, or with "bad"
    (a LastChange that does not parse) or "lost" (a subscription GUPnP gave up) instead of
    name and value.
    """

    def __init__(self, ifname, ifaddr, on_device=None, on_event=None):
        self.context = GUPnP.Context.new_full(ifname, Gio.InetAddress.new_from_string(ifaddr), 0,
                                              GSSDP.UDAVersion.VERSION_1_0)
        self.cp = GUPnP.ControlPoint.new(self.context, RENDERER)
        self.device = None
        self.events = []  # (service, variable, value, time)
        self.lost = []    # (service, reason)
        self.proxies = {}
        self._on_device = on_device
        self._on_event = on_event
        self.cp.connect("device-proxy-available", self._found)
        self.cp.set_active(True)

    def _found(self, _cp, device):
        if self.device is not None:
            return
        self.device = device
        if self._on_device:
            self._on_device(self)

    def service(self, name):
        # Each get_service() makes a new proxy, and a subscription lives as long as its proxy.
        if name not in self.proxies:
            self.proxies[name] = self.device.get_service(SERVICE.format(name))
        return self.proxies[name]

    def subscribe(self, name, variables=("LastChange",)):
        proxy = self.service(name)
        for variable in variables:
            proxy.add_notify(variable, GObject.TYPE_STRING, self._notified, name)
        proxy.connect("subscription-lost", self._lost, name)
        proxy.set_subscribed(True)

    def unsubscribe_all(self):
        for proxy in self.proxies.values():
            proxy.set_subscribed(False)

    def _emit(self, message):
        if self._on_event:
            self._on_event(message)

    def _notified(self, _proxy, variable, value, service):
        at = time.monotonic()
        if variable != "LastChange":
            self._record(service, variable, value, at)
            return
        # GUPnP-AV's LastChange parser takes C varargs only, out of Python's reach.
        try:
            changes = [(change.tag.split("}")[-1], change.get("val"))
                       for instance in ET.fromstring(value or "") for change in instance]
        except ET.ParseError as e:
            self._emit({"event": service, "bad": str(e), "at": at})
            return
        for name, val in changes:
            self._record(service, name, val, at)

    def _record(self, service, name, value, at):
        self.events.append((service, name, value, at))
        self._emit({"event": service, "name": name, "value": value, "at": at})

    def _lost(self, _proxy, error, service):
        self.lost.append((service, error.message))
        self._emit({"event": service, "lost": error.message, "at": time.monotonic()})

    def call_async(self, service, action, args, out, done):
        """Invokes the action without waiting; done(result) gets {"result": {...}}, or {"error": text} with the
        GError's "code" and "domain" (a UPnP error's code in the domain "gupnp-control-error" when the device
        answered a fault)."""
        request = GUPnP.ServiceProxyAction.new_from_list(action, list(args.keys()), [str(v) for v in args.values()])

        def finished(proxy, result, _data):
            try:
                answer = proxy.call_action_finish(result)
                _ok, values = answer.get_result_list(list(out), [GObject.TYPE_STRING] * len(out)) if out else (True, [])
                done({"result": dict(zip(out, values))})
            except GLib.Error as e:
                done({"error": e.message, "code": e.code, "domain": e.domain})
            except Exception as e:  # a broken call must not leave the caller waiting
                done({"error": repr(e)})

        self.service(service).call_action_async(request, None, finished, None)

    def call(self, service, action, out=(), **args):
        """Invokes the action and runs the main loop until it is answered; returns its results."""
        answer = self.call_answer(service, action, out, **args)
        if "error" in answer:
            raise AssertionError(f"{action}: {answer['error']}")
        return answer["result"]

    def call_answer(self, service, action, out=(), **args):
        """Invokes the action and runs the main loop until it is answered; returns the answer as call_async gives it."""
        answer = {}
        self.call_async(service, action, args, out, answer.update)
        wait(lambda: answer, 10, action)
        return answer

    def event(self, service, variable, value=None, since=0.0):
        return next((e for e in self.events
                     if e[0] == service and e[1] == variable and (value is None or e[2] == value) and e[3] >= since),
                    None)

    def await_event(self, service, variable, value, since):
        """Seconds from since until the event setting variable to value."""
        wait(lambda: self.event(service, variable, value, since), 5, f"{service} {variable}={value} event")
        return self.event(service, variable, value, since)[3] - since
