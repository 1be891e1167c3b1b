"""A GUPnP control point that checks who may cast, from the controller namespace.

    gupnp_access.py IFNAME IFADDR MEDIA_URL refused|allowed

Queries must answer either way; the control actions must answer UPnP error 606 when "refused"
and succeed when "allowed". Prints one line per call; status 0 when each saw what it expected.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gupnp_control_point import ControlPoint, wait  # noqa: E402


def main(ifname, ifaddr, media_url, expect):
    r = ControlPoint(ifname, ifaddr)
    wait(lambda: r.device, 20, "the renderer's SSDP announcement")
    failed = []
    for service, action, args in (("RenderingControl", "GetVolume", {"Channel": "Master"}),
                                  ("AVTransport", "GetTransportInfo", {}),
                                  ("RenderingControl", "SetVolume", {"Channel": "Master", "DesiredVolume": 20}),
                                  ("AVTransport", "SetAVTransportURI", {"CurrentURI": media_url,
                                                                        "CurrentURIMetaData": ""}),
                                  ("AVTransport", "Stop", {})):
        answer = r.call_answer(service, action, InstanceID=0, **args)
        print(f"{action} -> {answer}", flush=True)
        control = action.startswith("Set") or action == "Stop"
        if control and expect == "refused":
            ok = answer.get("code") == 606 and answer.get("domain") == "gupnp-control-error"
        else:
            ok = "error" not in answer
        if not ok:
            failed.append(action)
    if failed:
        print(f"FAILED: {failed}", flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main(*sys.argv[1:5])
