"""Run in the controller namespace: joins the SSDP group through the given local address, prints
"ready", then the NTS line of every notification it hears (ssdp:alive, ssdp:byebye), until the
optional stop file appears or the process is ended.

    ssdp_nts_listener.py LOCAL_ADDRESS [STOP_FILE]"""

import os
import socket
import struct
import sys

SSDP_GROUP = "239.255.255.250"


def main():
    local = sys.argv[1]
    stop_file = sys.argv[2] if len(sys.argv) > 2 else None
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 1900))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton(SSDP_GROUP), socket.inet_aton(local)))
    s.settimeout(0.2)
    print("ready", flush=True)
    while not (stop_file and os.path.exists(stop_file)):
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            continue
        for line in data.decode(errors="replace").split("\r\n"):
            if line.startswith("NTS:"):
                print(line, flush=True)


if __name__ == "__main__":
    main()
