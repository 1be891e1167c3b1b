"""A scripted GUPnP control point session against the Tolvex MediaRenderer; runs in the controller namespace.

    gupnp_session.py IFNAME IFADDR MEDIA_URL

Discovers the renderer, reads its description, subscribes to its three services through GUPnP's
own GENA machinery, calls its actions and waits for the events they cause. Prints one transcript
line per step and ends with status 0 when every step saw what it expected.
"""

import os
import sys
import time

import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gupnp_control_point import ControlPoint, wait  # noqa: E402

gi.require_version("GUPnPAV", "1.0")
from gi.repository import GUPnPAV  # noqa: E402

START = time.monotonic()


def say(text):
    print(f"{time.monotonic() - START:6.2f}s  {text}", flush=True)


def check(condition, text):
    if not condition:
        raise AssertionError(text)


def didl(url, title):
    writer = GUPnPAV.DIDLLiteWriter.new(None)
    item = writer.add_item()
    item.set_id("1")
    item.set_parent_id("0")
    item.set_restricted(True)
    item.set_title(title)
    item.set_upnp_class("object.item.audioItem.musicTrack")
    resource = item.add_resource()
    resource.set_uri(url)
    info = GUPnPAV.ProtocolInfo.new_from_string("http-get:*:audio/x-wav:*")
    resource.set_protocol_info(info)
    return writer.get_string()


def main(ifname, ifaddr, media_url):
    r = ControlPoint(ifname, ifaddr)
    wait(lambda: r.device, 20, "the renderer's SSDP announcement")
    d = r.device
    say(f"discovered {d.get_udn()} at {d.get_location()}")
    say(f"description: friendlyName={d.get_friendly_name()!r} manufacturer={d.get_manufacturer()!r} "
        f"modelName={d.get_model_name()!r} modelNumber={d.get_model_number()!r} "
        f"modelDescription={d.get_model_description()!r}")
    check(d.get_model_name() == "Tolvex", "model name")
    for name in ("AVTransport", "RenderingControl", "ConnectionManager"):
        s = r.service(name)
        check(s is not None, f"no {name} service")
        say(f"  {name}: control {s.get_control_url()} events {s.get_event_subscription_url()}")

    r.subscribe("AVTransport", ["LastChange"])
    r.subscribe("RenderingControl", ["LastChange"])
    r.subscribe("ConnectionManager", ["SinkProtocolInfo", "A_ARG_TYPE_Direction", "CurrentConnectionIDs"])
    wait(lambda: r.event("AVTransport", "TransportState") and r.event("RenderingControl", "Volume")
         and r.event("ConnectionManager", "CurrentConnectionIDs"), 10, "the first events")
    first = [(e[0], e[1], e[2]) for e in r.events]
    say("first events: " + ", ".join(f"{s}.{n}={v if n != 'SinkProtocolInfo' else '...'}" for s, n, v in first))
    check(r.event("AVTransport", "TransportState", "STOPPED"), "first TransportState")
    check(r.event("ConnectionManager", "A_ARG_TYPE_Direction", "Output"), "first A_ARG_TYPE_Direction")

    sink = r.call("ConnectionManager", "GetProtocolInfo", out=("Source", "Sink"))["Sink"]
    infos = [GUPnPAV.ProtocolInfo.new_from_string(entry) for entry in sink.split(",")]
    kinds = {}
    for info in infos:
        kind = info.get_mime_type().split("/")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    with_profile = sum(1 for info in infos if info.get_dlna_profile())
    say(f"GetProtocolInfo: {len(infos)} sink entries parsed by GUPnP-AV ({kinds}), {with_profile} with DLNA.ORG_PN")
    check(kinds.get("audio") and kinds.get("video") and kinds.get("image"), "sink formats")

    info = r.call("AVTransport", "GetTransportInfo", InstanceID=0,
                  out=("CurrentTransportState", "CurrentTransportStatus", "CurrentSpeed"))
    say(f"GetTransportInfo: {info}")
    check(info == {"CurrentTransportState": "STOPPED", "CurrentTransportStatus": "OK", "CurrentSpeed": "1"},
          "GetTransportInfo")

    since = time.monotonic()
    r.call("RenderingControl", "SetVolume", InstanceID=0, Channel="Master", DesiredVolume=35)
    volume = r.call("RenderingControl", "GetVolume", InstanceID=0, Channel="Master", out=("CurrentVolume",))
    delay = r.await_event("RenderingControl", "Volume", "35", since)
    say(f"SetVolume 35 -> GetVolume {volume['CurrentVolume']}; LastChange Volume=35 after {delay:.2f}s")
    check(volume["CurrentVolume"] == "35", "GetVolume")

    since = time.monotonic()
    r.call("AVTransport", "SetAVTransportURI", InstanceID=0, CurrentURI=media_url,
           CurrentURIMetaData=didl(media_url, "Tolvex Test Tone"))
    delay = r.await_event("AVTransport", "TransportState", "PAUSED_PLAYBACK", since)
    media = r.call("AVTransport", "GetMediaInfo", InstanceID=0, out=("CurrentURI", "NrTracks", "PlayMedium"))
    position = r.call("AVTransport", "GetPositionInfo", InstanceID=0, out=("TrackURI", "RelTime", "TrackMetaData"))
    say(f"SetAVTransportURI {media_url} with DIDL-Lite -> LastChange TransportState=PAUSED_PLAYBACK "
        f"after {delay:.2f}s; GetMediaInfo {media}; GetPositionInfo TrackURI={position['TrackURI']} "
        f"RelTime={position['RelTime']}")
    check(position["TrackURI"] == media_url and position["RelTime"] == "00:00:00", "GetPositionInfo")
    parser = GUPnPAV.DIDLLiteParser.new()
    titles = []
    parser.connect("item-available", lambda _p, item: titles.append(item.get_title()))
    parser.parse_didl(position["TrackMetaData"])
    say(f"TrackMetaData parsed by GUPnP-AV: title {titles}")
    check(titles == ["Tolvex Test Tone"], "TrackMetaData title")
    r.await_event("AVTransport", "CurrentTransportActions", "Play,Stop,Seek", since)

    # What the transport can do follows its state, evented and answered alike.
    for action, state, actions in (("Play", "PLAYING", "Pause,Stop,Seek"),
                                   ("Pause", "PAUSED_PLAYBACK", "Play,Stop,Seek"),
                                   ("Stop", "STOPPED", "Play")):
        since = time.monotonic()
        args = {"Speed": 1} if action == "Play" else {}
        r.call("AVTransport", action, InstanceID=0, **args)
        delay = r.await_event("AVTransport", "TransportState", state, since)
        r.await_event("AVTransport", "CurrentTransportActions", actions, since)
        answered = r.call("AVTransport", "GetCurrentTransportActions", InstanceID=0, out=("Actions",))
        say(f"{action} -> LastChange TransportState={state} CurrentTransportActions={actions} after {delay:.2f}s; "
            f"GetCurrentTransportActions {answered}")
        check(answered == {"Actions": actions}, f"GetCurrentTransportActions after {action}")

    # Refusals arrive as UPnP errors: GUPnP reads the code from the SOAP fault.
    for action, args, code in (("SetPlayMode", {"NewPlayMode": "SHUFFLE"}, 712),
                               ("Seek", {"Unit": "X_DLNA_REL_BYTE", "Target": "1000"}, 710),
                               ("Seek", {"Unit": "REL_TIME", "Target": "soon"}, 711),
                               ("Next", {}, 701),
                               ("Play", {"Speed": "4"}, 717)):
        answer = r.call_answer("AVTransport", action, InstanceID=0, **args)
        say(f"{action} {args} -> {answer}")
        check(answer.get("code") == code and answer.get("domain") == "gupnp-control-error",
              f"{action} error code")
    settings = r.call("AVTransport", "GetTransportSettings", InstanceID=0, out=("PlayMode",))
    check(settings == {"PlayMode": "NORMAL"}, "GetTransportSettings after a refused SetPlayMode")

    check(not r.lost, f"subscriptions lost: {r.lost}")
    r.unsubscribe_all()
    wait(lambda: False if time.sleep(0.3) else True, 2, "unsubscribe")
    say("unsubscribed; no subscription was lost")


if __name__ == "__main__":
    try:
        main(*sys.argv[1:4])
    except AssertionError as e:
        say(f"FAILED: {e}")
        sys.exit(1)
