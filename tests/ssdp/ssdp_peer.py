"""Control-point side of the SSDP integration tests; run inside the controller namespace.

    ssdp_peer.py search ST MX [--bind ADDR] [--wait S] [--garbage-first]   answers as JSON lines
    ssdp_peer.py listen IFADDR SECONDS                                notifications as JSON lines
    ssdp_peer.py browse IFNAME IFADDR SECONDS                         GSSDP's resources as JSON lines
    ssdp_peer.py flood HOST COUNT SECONDS                             figures as one JSON line
"""

import argparse
import json
import socket
import sys
import time

GROUP = "239.255.255.250"
PORT = 1900

# Datagrams the responder must log and skip: bad UTF-8, a header without colon, a one-field first
# line, a negative MX, no MX, and ST beyond the part of the datagram that is read.
MALFORMED = [
    b"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 3\r\nX: \xff\xfe\r\n\r\n",
    b"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 3\r\nNO COLON\r\n\r\n",
    b"M-SEARCH\r\nST: ssdp:all\r\nMX: 3\r\n\r\n",
    b"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: -4\r\n\r\n",
    b"M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n",
    b"M-SEARCH * HTTP/1.1\r\nMX: 1\r\nX-PAD: " + b"a" * 1400 + b"\r\nST: ssdp:all\r\n\r\n",
]


def malformed(n):
    return MALFORMED[n % len(MALFORMED)]


def search_text(st, mx):
    return (f"M-SEARCH * HTTP/1.1\r\nHOST: {GROUP}:{PORT}\r\nMAN: \"ssdp:discover\"\r\n"
            f"MX: {mx}\r\nST: {st}\r\n\r\n")


def headers_of(text):
    headers = {}
    for line in text.split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return headers


def search(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.bind, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.bind))
    if args.garbage_first:
        for n in range(len(MALFORMED)):
            sock.sendto(malformed(n), (GROUP, PORT))
    sent = time.monotonic()
    sock.sendto(search_text(args.st, args.mx).encode(), (GROUP, PORT))
    deadline = sent + args.wait
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, (host, port) = sock.recvfrom(4096)
        except socket.timeout:
            break
        text = data.decode()
        print(json.dumps({"after": time.monotonic() - sent, "host": host, "port": port,
                          "first_line": text.split("\r\n")[0], "headers": headers_of(text)}), flush=True)


def listen(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton(GROUP) + socket.inet_aton(args.ifaddr))
    sock.bind(("0.0.0.0", PORT))
    print(json.dumps({"listening": True}), flush=True)
    deadline = time.monotonic() + args.seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            data, (host, _) = sock.recvfrom(4096)
        except socket.timeout:
            break
        if not data:
            continue
        text = data.decode()
        print(json.dumps({"host": host, "first_line": text.split("\r\n")[0], "headers": headers_of(text)}),
              flush=True)


def browse(args):
    import gi
    gi.require_version("GSSDP", "1.6")
    from gi.repository import GLib, Gio, GSSDP

    client = GSSDP.Client.new_full(args.ifname, Gio.InetAddress.new_from_string(args.ifaddr), 0,
                                   GSSDP.UDAVersion.VERSION_1_0)
    browser = GSSDP.ResourceBrowser.new(client, "ssdp:all")
    browser.set_mx(2)
    found = {}

    def available(_browser, usn, locations):
        found[usn] = list(locations)

    browser.connect("resource-available", available)
    browser.set_active(True)
    loop = GLib.MainLoop()
    GLib.timeout_add(int(args.seconds * 1000), loop.quit)
    loop.run()
    for usn, locations in sorted(found.items()):
        print(json.dumps({"usn": usn, "locations": locations}), flush=True)


def flood(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    valid = search_text("ssdp:all", 3).encode()
    started = time.monotonic()
    sent = 0
    for n in range(args.count):
        if time.monotonic() - started > args.seconds:
            break
        sock.sendto(valid if n % 2 == 0 else malformed(n // 2), (args.host, PORT))
        sent += 1
        if n % 500 == 499:
            time.sleep(0.01)
    print(json.dumps({"sent": sent, "seconds": time.monotonic() - started}), flush=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("search")
    p.add_argument("st")
    p.add_argument("mx")
    p.add_argument("--bind", default="10.77.0.2")
    p.add_argument("--wait", type=float, default=4.0)
    p.add_argument("--garbage-first", action="store_true", help="send every malformed datagram first")
    p.set_defaults(run=search)
    p = sub.add_parser("listen")
    p.add_argument("ifaddr")
    p.add_argument("seconds", type=float)
    p.set_defaults(run=listen)
    p = sub.add_parser("browse")
    p.add_argument("ifname")
    p.add_argument("ifaddr")
    p.add_argument("seconds", type=float)
    p.set_defaults(run=browse)
    p = sub.add_parser("flood")
    p.add_argument("host")
    p.add_argument("count", type=int)
    p.add_argument("seconds", type=float)
    p.set_defaults(run=flood)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    sys.exit(main())
