#!/usr/bin/env python3
"""ICMP noise from a router on the path, for the route lab (icmp_noise.sh).

  noise.py IFACE SOURCE DEST ROUTER COUNTS

Runs in a router's namespace whose kernel forwards as usual. Every echo
request from SOURCE to DEST that arrives on IFACE (read with AF_PACKET,
packet(7), as forger.py does) is quoted back to SOURCE, from the router's own
address ROUTER, in a burst of messages that answer nothing: Redirect for host
(type 5 code 1) and Source Quench (type 4 code 0), in turn, BURST of them,
the first DELAY after the request and then one every SPACING. With requests
started 20 ms apart the burst lands around the next request's send.

A Redirect names ROUTER itself as the better gateway, which the source's
kernel refuses for its routes (a redirect to the sender is no redirect), so
the noise changes no route; it still reaches the source's ICMP sockets.

COUNTS is rewritten after every burst: "requests N", "redirects N",
"quenches N". It is first written, all zero, once the sockets are open: its
existence means ready. Runs until killed.
"""

import heapq
import select
import socket
import sys
import time

from forger import ETH_P_IP, address, echo_request_seen, icmp_message, write_counts

BURST = 5
DELAY = 0.019
SPACING = 0.0005
KINDS = [("redirects", 5, 1), ("quenches", 4, 0)]
# What a router quotes of the datagram it complains about: its IP header and
# the ICMP message, as far as this size (RFC 1812, 4.3.2.3).
QUOTE_LIMIT = 576 - 20 - 8


def noise_message(kind, code, gateway, request):
    rest = gateway if kind == 5 else b"\0\0\0\0"
    return icmp_message(kind, code, rest, request[:QUOTE_LIMIT])


def main(argv):
    if len(argv) != 6:
        print(__doc__)
        return 2
    iface, source, destination, router, counts_path = argv[1:]
    watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    watch.bind((iface, ETH_P_IP))
    # A raw ICMP socket: the kernel writes the IP header, from ROUTER (the
    # router's address toward SOURCE).
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    send.bind((router, 0))
    counts = {"requests": 0, "redirects": 0, "quenches": 0}
    write_counts(counts_path, counts)
    source_bytes, destination_bytes = address(source), address(destination)
    gateway = address(router)
    due = []  # (time, order, kind name, message)
    order = 0
    while True:
        timeout = None if not due else max(0.0, due[0][0] - time.monotonic())
        if select.select([watch], [], [], timeout)[0]:
            packet, (_, _, pkttype, _, _) = watch.recvfrom(65536)
            seen = time.monotonic()
            request = echo_request_seen(packet, pkttype, source_bytes, destination_bytes)
            if request is None:
                continue
            counts["requests"] += 1
            for n in range(BURST):
                name, kind, code = KINDS[n % len(KINDS)]
                message = noise_message(kind, code, gateway, request.packet)
                heapq.heappush(due, (seen + DELAY + n * SPACING, order, name, message))
                order += 1
        now = time.monotonic()
        sent = False
        while due and due[0][0] <= now:
            _, _, name, message = heapq.heappop(due)
            send.sendto(message, (source, 0))
            counts[name] += 1
            sent = True
        if sent:
            write_counts(counts_path, counts)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
