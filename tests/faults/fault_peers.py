"""Misbehaving peers for the fault table; each runs in the controller namespace for a bounded time
and prints what it saw as JSON lines.

    fault_peers.py subscribers ADDRESS BAD_PORT BEHAVIOUR OK_PORT SECONDS
        Two GENA subscribers: one that answers NOTIFYs with 200, and one that misbehaves:
        silent (reads the request, never answers), error500, redirect, or reset (accepts and
        resets the connection at once). Prints {"port", "sid", "seq", "at"} per NOTIFY received.
    fault_peers.py slow-headers URL_HOST PORT COUNT SECONDS ADDRESS...
        COUNT connections spread over the source addresses, each sending a request header one
        byte a second. Prints {"connected": n} once all are open, then {"open": n, "closed": n}
        at the end (closed: connections the server ended).
    fault_peers.py subscribe-flood HOST PORT COUNT THREADS CALLBACK_ADDRESS
        COUNT SUBSCRIBEs, each with a callback of its own, over kept-alive connections. Prints
        {"statuses": {status: count}, "seconds": s}.
"""

import http.client
import json
import socket
import struct
import sys
import threading
import time


_emit_lock = threading.Lock()


def emit(obj):
    with _emit_lock:
        print(json.dumps(obj), flush=True)


def read_request(conn):
    """Reads one HTTP request (head and Content-Length body); returns its head or None."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    headers = {}
    for line in head.decode(errors="replace").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().upper()] = value.strip()
    length = int(headers.get("CONTENT-LENGTH", "0"))
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return headers


def subscriber(address, port, behaviour, deadline):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(64)
    server.settimeout(0.2)
    held = []

    def serve(conn):
        try:
            if behaviour == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                emit({"port": port, "reset_at": time.monotonic()})
                return
            headers = read_request(conn)
            if headers is None:
                return
            emit({"port": port, "sid": headers.get("SID"), "seq": headers.get("SEQ"), "at": time.monotonic()})
            if behaviour == "silent":
                held.append(conn)  # kept open without a word until the peer ends
                return
            if behaviour == "error500":
                conn.sendall(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n")
            elif behaviour == "redirect":
                conn.sendall(b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://10.77.0.2:1/\r\n"
                             b"Content-Length: 0\r\n\r\n")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            conn.close()
        except OSError as e:
            emit({"port": port, "error": str(e)})

    while time.monotonic() < deadline:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()
    for conn in held:
        conn.close()
    server.close()


def subscribers(address, bad_port, behaviour, ok_port, seconds):
    deadline = time.monotonic() + float(seconds)
    threads = [threading.Thread(target=subscriber, args=(address, int(bad_port), behaviour, deadline)),
               threading.Thread(target=subscriber, args=(address, int(ok_port), "ok", deadline))]
    for t in threads:
        t.start()
    emit({"ready": True})
    for t in threads:
        t.join()


def slow_headers(host, port, count, seconds, *addresses):
    count, deadline = int(count), time.monotonic() + float(seconds)
    header = f"GET /description.xml HTTP/1.1\r\nHost: {host}:{port}\r\nUser-Agent: slow\r\n".encode()
    conns = []
    for i in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((addresses[i % len(addresses)], 0))
        s.settimeout(5)
        s.connect((host, int(port)))
        s.setblocking(False)
        conns.append(s)
    emit({"connected": len(conns)})
    closed = set()
    position = 0
    while time.monotonic() < deadline:
        byte = header[position % len(header):position % len(header) + 1]
        position += 1
        for i, s in enumerate(conns):
            if i in closed:
                continue
            try:
                s.send(byte)
                if s.recv(1) == b"":
                    closed.add(i)
            except BlockingIOError:
                pass
            except OSError:
                closed.add(i)
        time.sleep(1)
    emit({"open": len(conns) - len(closed), "closed": len(closed)})
    for s in conns:
        s.close()


def subscribe_flood(host, port, count, threads, callback_address):
    count, threads = int(count), int(threads)
    statuses = {}
    lock = threading.Lock()
    started = time.monotonic()

    def work(first):
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        for i in range(first, count, threads):
            callback = f"<http://{callback_address}:{20000 + i % 40000}/cb/{i}>"
            try:
                conn.request("SUBSCRIBE", "/AVTransport/event",
                             headers={"CALLBACK": callback, "NT": "upnp:event", "TIMEOUT": "Second-1800"})
                response = conn.getresponse()
                response.read()
                status = response.status
            except (OSError, http.client.HTTPException) as e:
                status = type(e).__name__
                conn.close()
                conn = http.client.HTTPConnection(host, int(port), timeout=10)
            with lock:
                statuses[str(status)] = statuses.get(str(status), 0) + 1
        conn.close()

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    emit({"statuses": statuses, "seconds": round(time.monotonic() - started, 2)})


if __name__ == "__main__":
    modes = {"subscribers": subscribers, "slow-headers": slow_headers, "subscribe-flood": subscribe_flood}
    modes[sys.argv[1]](*sys.argv[2:])
