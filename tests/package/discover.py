"""A GUPnP control point that searches for MediaRenderers (SSDP M-SEARCH), lets GUPnP fetch each
one's description, and prints what the description says, one JSON line per device.

    discover.py IFNAME IFADDR SECONDS

Ends with status 0 once a renderer is found, 1 when none answered in time.
"""

import json
import sys
import time

import gi

gi.require_version("GSSDP", "1.6")
gi.require_version("GUPnP", "1.6")
from gi.repository import Gio, GLib, GSSDP, GUPnP  # noqa: E402

RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def main(ifname, ifaddr, seconds):
    context = GUPnP.Context.new_full(ifname, Gio.InetAddress.new_from_string(ifaddr), 0,
                                     GSSDP.UDAVersion.VERSION_1_0)
    control_point = GUPnP.ControlPoint.new(context, RENDERER)
    found = []
    control_point.connect("device-proxy-available", lambda _cp, device: found.append(device))
    control_point.set_active(True)
    loop = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while not found and time.monotonic() < deadline:
        loop.iteration(False) or time.sleep(0.01)
    for device in found:
        print(json.dumps({
            "friendly_name": device.get_friendly_name(),
            "manufacturer": device.get_manufacturer(),
            "model_name": device.get_model_name(),
            "model_number": device.get_model_number(),
            "udn": device.get_udn(),
            "location": device.get_location(),
            "services": sorted(s.get_service_type() for s in device.list_services()),
        }), flush=True)
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], float(sys.argv[3])))
