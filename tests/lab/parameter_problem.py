#!/usr/bin/env python3
"""A router that finds fault with the requests whose TTL ends at it, for the
route lab (parameter_problem.sh).

  parameter_problem.py IFACE ROUTER SOURCE DEST COUNTS

Runs in a router's namespace whose kernel sends no Time Exceeded (an nft drop
in its output hook). Every echo request from SOURCE to DEST that arrives on
IFACE with TTL 1 (read with AF_PACKET, packet(7), which sees it before the
kernel drops it) is answered from ROUTER with a Parameter Problem (RFC 792:
type 12, code 0) whose pointer names the TTL byte of the quoted header, and
which quotes that header and the first 8 bytes of the request's ICMP
message. The kernel forwards every other request as usual.

COUNTS holds "answered N", rewritten after every answer; it is first written,
with 0, once the sockets are open: its existence means ready. Runs until
killed.
"""

import socket
import sys

from forger import ETH_P_IP, address, echo_request_seen, icmp_message, ip_header, write_counts

PARAMETER_PROBLEM = 12
TTL_BYTE = 8  # the pointer: the offset of the TTL in the quoted header (RFC 791)


def main(argv):
    if len(argv) != 6:
        print(__doc__)
        return 2
    iface, router, source, destination, counts_path = argv[1:]
    watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    watch.bind((iface, ETH_P_IP))
    # raw(7): IPPROTO_RAW means IP_HDRINCL, so the sender stands as written.
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    counts = {"answered": 0}
    write_counts(counts_path, counts)
    router_bytes = address(router)
    source_bytes, destination_bytes = address(source), address(destination)
    while True:
        packet, (_, _, pkttype, _, _) = watch.recvfrom(65536)
        request = echo_request_seen(packet, pkttype, source_bytes, destination_bytes)
        if request is None or request.ttl != 1:
            continue
        pointer = bytes([TTL_BYTE, 0, 0, 0])
        message = icmp_message(PARAMETER_PROBLEM, 0, pointer, request.header + request.icmp[:8])
        send.sendto(ip_header(router_bytes, source_bytes) + message, (source, 0))
        counts["answered"] += 1
        write_counts(counts_path, counts)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
