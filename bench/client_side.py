"""The client namespace's side of the side-by-side benchmark: one thread that lives in the client
namespace and runs an asyncio loop, with what a control point needs there: HTTP and SOAP requests,
an M-SEARCH, GENA callback sinks that note when each NOTIFY arrives, a callback that never answers,
and a media server. Times are time.monotonic(), comparable with those taken on the device side."""

import asyncio
import ctypes
import html
import os
import re
import socket
import struct
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from dataclasses import dataclass

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
RCS = "urn:schemas-upnp-org:service:RenderingControl:1"
RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"

# ---------------------------------------------------------------------------------------------
# Namespaces


_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def enter_namespace(name):
    """Moves the calling thread (only it) into the named network namespace."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {name}: {os.strerror(err)}")
    finally:
        os.close(fd)


def own_session():
    """For Popen(preexec_fn=...): a session of its own, scheduled at the benchmark's niceness.
    Under autogroup (on by default in Debian's kernels) every session is one scheduling group
    that shares the CPUs equally with every other session, whatever the niceness of its
    processes: a process measured at a higher priority gets it only when its group has it."""
    os.setsid()
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write(str(os.getpriority(os.PRIO_PROCESS, 0)))
    except OSError:
        pass  # no autogroup here: the niceness alone counts


def ns_argv(namespace, argv):
    # nsenter enters the network namespace only (ip netns exec also remounts /sys), so a launch
    # costs the program's own start and nothing of ours.
    return ["nsenter", f"--net=/run/netns/{namespace}", "--", *argv]


# ---------------------------------------------------------------------------------------------
# The client side: one thread inside the client namespace running an asyncio loop. Every socket
# it opens lives in that namespace; times are time.monotonic(), comparable with the main thread.


class Client:
    def __init__(self, net):
        self.net = net
        self.loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._error = None
        self._kept = []
        self._thread = threading.Thread(target=self._run, name="bench-client", daemon=True)
        self._thread.start()
        self._ready.wait(10)
        if self._error:
            raise self._error

    def _run(self):
        try:
            enter_namespace(self.net.controller)
        except OSError as e:
            self._error = e
            self._ready.set()
            return
        asyncio.set_event_loop(self.loop)
        self._ready.set()
        self.loop.run_forever()

    def run(self, coro, timeout=120):
        """Runs a coroutine on the client loop and returns its result."""
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def call(self, fn, *args, timeout=60):
        """Runs a plain function on the client thread (so inside the client namespace)."""
        async def wrapper():
            return fn(*args)
        return self.run(wrapper(), timeout)

    def keep(self, *things):
        """Servers and sockets of this loop to close with it."""
        self._kept.extend(things)

    def close(self):
        async def shut():
            for thing in self._kept:
                thing.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()
        try:
            self.run(shut(), 5)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(5)
            if not self._thread.is_alive():
                self.loop.close()


def _abort(writer):
    """Closes with a reset: neither side keeps the connection in TIME_WAIT, so a renderer that
    binds its port without SO_REUSEADDR (libupnp) finds it free at its next launch."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.close()


@dataclass
class Answer:
    status: int
    headers: dict
    body: bytes
    sent: float
    done: float


async def http_request(url, method="GET", headers=None, body=b"", timeout=10.0):
    """One request on a fresh connection; the whole answer is read before it returns."""
    parts = urllib.parse.urlsplit(url)
    target = parts.path or "/"
    if parts.query:
        target += "?" + parts.query
    lines = [f"{method} {target} HTTP/1.1", f"Host: {parts.netloc}", "Connection: close"]
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body or method in ("POST", "NOTIFY"):
        lines.append(f"Content-Length: {len(body)}")
    request = ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    async def exchange():
        reader, writer = await asyncio.open_connection(parts.hostname, parts.port or 80)
        try:
            sent = time.monotonic()
            writer.write(request)
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            status_line, *header_lines = head.decode("latin-1").split("\r\n")
            status = int(status_line.split()[1])
            found = {}
            for line in header_lines:
                if ":" in line:
                    name, value = line.split(":", 1)
                    found[name.strip().upper()] = value.strip()
            if "CONTENT-LENGTH" in found:
                data = await reader.readexactly(int(found["CONTENT-LENGTH"]))
            elif method == "HEAD" or status in (204, 304):
                data = b""
            else:
                data = await reader.read()
            return Answer(status, found, data, sent, time.monotonic())
        finally:
            _abort(writer)

    return await asyncio.wait_for(exchange(), timeout)


def soap_envelope(service_type, action, args):
    inner = "".join(f"<{k}>{html.escape(str(v), quote=False)}</{k}>" for k, v in args.items())
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action} xmlns:u="{service_type}">{inner}</u:{action}>'
            '</s:Body></s:Envelope>').encode()


def soap_headers(service_type, action):
    return {"Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": f'"{service_type}#{action}"'}


async def soap(service, action, **args):
    args = {"InstanceID": 0, **args}
    answer = await http_request(service.control, "POST", soap_headers(service.type, action),
                                soap_envelope(service.type, action, args))
    if answer.status != 200:
        raise RuntimeError(f"{action} answered {answer.status}: {answer.body[:300]!r}")
    return answer


async def soap_on_one_connection(service, action, count, timeout=600.0):
    """count requests one after another on one kept-alive connection, each answer read whole."""
    parts = urllib.parse.urlsplit(service.control)
    body = soap_envelope(service.type, action, {"InstanceID": 0})
    head = [f"POST {parts.path or '/'} HTTP/1.1", f"Host: {parts.netloc}", f"Content-Length: {len(body)}"]
    head += [f"{k}: {v}" for k, v in soap_headers(service.type, action).items()]
    request = ("\r\n".join(head) + "\r\n\r\n").encode() + body

    async def exchange():
        reader, writer = await asyncio.open_connection(parts.hostname, parts.port or 80)
        try:
            for _ in range(count):
                writer.write(request)
                await writer.drain()
                answer = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1")
                if answer.split()[1] != "200":
                    raise RuntimeError(f"{action} answered {answer.split()[1]}")
                length = re.search(r"^content-length:\s*(\d+)", answer, re.I | re.M)
                if not length or re.search(r"^connection:\s*close", answer, re.I | re.M):
                    raise RuntimeError(f"{action}: the answer does not keep the connection")
                await reader.readexactly(int(length.group(1)))
        finally:
            _abort(writer)

    await asyncio.wait_for(exchange(), timeout)


def msearch(local_ip, st=RENDERER, wait=1.5):
    """LOCATION headers of the answers to one M-SEARCH (runs on the client thread)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((local_ip, 0))
        s.settimeout(0.2)
        s.sendto(("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                  f"MX: 1\r\nST: {st}\r\n\r\n").encode(), ("239.255.255.250", 1900))
        found = []
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                data, _ = s.recvfrom(4096)
            except socket.timeout:
                continue
            for line in data.decode("latin-1").split("\r\n"):
                if line.upper().startswith("LOCATION:"):
                    found.append(line.split(":", 1)[1].strip())
            if found:
                return found
        return found
    finally:
        s.close()


async def first_200(url, deadline):
    """Polls url until it answers 200; the time the first 200 answer was complete, or None."""
    while time.monotonic() < deadline:
        try:
            answer = await http_request(url, timeout=2.0)
            if answer.status == 200:
                return answer.done
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
            pass
        await asyncio.sleep(0.002)
    return None


@dataclass
class ServiceUrls:
    type: str
    control: str
    event: str


def parse_description(url, text):
    """Control and event URLs of AVTransport and RenderingControl from a device description."""
    root = ET.fromstring(text)
    ns = {"d": "urn:schemas-upnp-org:device-1-0"}
    base = root.findtext("d:URLBase", default=url, namespaces=ns) or url
    services = {}
    for service in root.iter("{urn:schemas-upnp-org:device-1-0}service"):
        kind = service.findtext("d:serviceType", namespaces=ns) or ""
        for wanted in (AVT, RCS):
            if kind.split(":")[:4] == wanted.split(":")[:4]:
                services[wanted.split(":")[3]] = ServiceUrls(
                    kind, urllib.parse.urljoin(base, service.findtext("d:controlURL", namespaces=ns).strip()),
                    urllib.parse.urljoin(base, service.findtext("d:eventSubURL", namespaces=ns).strip()))
    if set(services) != {"AVTransport", "RenderingControl"}:
        raise RuntimeError(f"description at {url} lacks AVTransport or RenderingControl")
    return services


class NotifySink:
    """Subscribers' callback server: records when each NOTIFY arrives, per callback path."""

    def __init__(self, ip, port):
        self.url = f"http://{ip}:{port}"
        self.ip, self.port = ip, port
        self.arrivals = {}
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, self.ip, self.port, backlog=1024)
        return self.server

    async def _serve(self, reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split()[1]
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    headers[name.strip().upper()] = value.strip()
            body = await asyncio.wait_for(reader.readexactly(int(headers.get("CONTENT-LENGTH", "0"))), 30)
            at = time.monotonic()
            self.arrivals.setdefault(path, []).append((at, body.decode("utf-8", "replace")))
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
            pass
        finally:
            writer.close()

    def first_after(self, path, since, predicate=lambda body: True):
        for at, body in self.arrivals.get(path, ()):
            if at >= since and predicate(body):
                return at
        return None

    async def wait_all(self, paths, since, predicate=lambda body: True, timeout=15.0):
        """Arrival times at every path of the first NOTIFY after since that passes predicate;
        paths that got none within timeout are missing from the answer."""
        deadline = time.monotonic() + timeout
        while True:
            found = {p: self.first_after(p, since, predicate) for p in paths}
            found = {p: at for p, at in found.items() if at is not None}
            if len(found) == len(paths) or time.monotonic() >= deadline:
                return found
            await asyncio.sleep(0.005)


def dead_listener(ip, port):
    """A callback address that never completes a connection: the listen queue of length 0 is
    filled by connections nobody accepts, so the kernel drops every further SYN, as a host that
    went away or a firewall that drops would. Returns the sockets to keep open."""
    listener = socket.socket()
    listener.bind((ip, port))
    listener.listen(0)
    fillers = []
    for _ in range(2):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((ip, port))
        except BlockingIOError:
            pass
        fillers.append(s)
    return [listener, *fillers]


class MediaServer:
    """Serves one file over HTTP/1.1 (GET and HEAD, whole file, then close)."""

    def __init__(self, ip, port, path, content_type="audio/x-wav"):
        self.ip, self.port = ip, port
        with open(path, "rb") as f:
            self.data = f.read()
        self.name = os.path.basename(path)
        self.url = f"http://{ip}:{port}/{self.name}"
        self.content_type = content_type
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self._serve, self.ip, self.port)
        return self.server

    async def _serve(self, reader, writer):
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            method, target = head.decode("latin-1").split("\r\n")[0].split()[:2]
            if urllib.parse.urlsplit(target).path != "/" + self.name:
                writer.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            else:
                writer.write((f"HTTP/1.1 200 OK\r\nContent-Type: {self.content_type}\r\n"
                              f"Content-Length: {len(self.data)}\r\nConnection: close\r\n\r\n").encode())
                if method == "GET":
                    writer.write(self.data)
            await writer.drain()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            writer.close()
