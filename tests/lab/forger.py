#!/usr/bin/env python3
"""A router on the path that lies to the tracer, for the route lab (forged.sh).

  forger.py IFACE SOURCE DEST COUNTS

Runs in a router's namespace whose kernel does not forward SOURCE's echo
requests itself (an nft drop in its forward hook). Every echo request from
SOURCE to DEST that arrives on IFACE (read with AF_PACKET, packet(7), which
sees it before netfilter does) is handled in this order:

  1. SOURCE is sent one forged ICMP message of every kind in FORGERIES, built
     from that request's identifier, sequence number and header;
  2. the request goes on toward DEST with its TTL lowered by one, as the
     kernel would have forwarded it, unless its TTL ends here (then the
     router's kernel has already sent the real Time Exceeded).

So every forgery is on its way before the real request leaves this router,
and reaches the tracer while that probe still waits for its real answer.

COUNTS is rewritten after every request: one line "KIND N" per kind (how
many of that kind were sent), then "requests N" and "forwarded N". It is
first written, all zero, once the sockets are open: its existence means
ready. Runs until killed.
"""

import os
import socket
import struct
import sys

from lab_check import icmp_checksum

ETH_P_IP = 0x0800
PACKET_OUTGOING = 4  # packet(7): sll_pkttype of a frame this host sent
OTHER_DESTINATION = "198.18.13.1"  # the branch destination of lab.sh: no hop of this trace


def address(text):
    return socket.inet_aton(text)


def ip_header(source, destination, protocol=1, ttl=64, ihl=5, total=0):
    """An IPv4 header (RFC 791) with its checksum."""
    header = struct.pack("!BBHHHBBH4s4s", 0x40 | ihl, 0, total, 0, 0, ttl, protocol, 0,
                         source, destination)
    checksum = icmp_checksum(header[:20])
    return header[:10] + struct.pack("!H", checksum) + header[12:]


def icmp_message(kind, code, rest, body, checksum_fix=0):
    """An ICMP message (RFC 792): type, code, checksum, 4 bytes REST, BODY."""
    message = struct.pack("!BBH", kind, code, 0) + rest + body
    checksum = (icmp_checksum(message) + checksum_fix) & 0xFFFF
    return message[:2] + struct.pack("!H", checksum) + message[4:]


class Request:
    """The fields of a seen echo request that forgeries are built from."""

    def __init__(self, packet):
        ihl = (packet[0] & 0x0F) * 4
        total = struct.unpack("!H", packet[2:4])[0]
        self.packet = packet[:total]
        self.header = packet[:ihl]
        self.icmp = packet[ihl:total]
        self.ttl = packet[8]
        self.identifier, self.sequence = struct.unpack("!HH", self.icmp[4:8])
        self.data = self.icmp[8:]
        self.destination = packet[16:20]

    def quoted_header(self, destination=None, protocol=1, ihl=5):
        """The request's IP header as the router it expired at holds it (TTL 1)."""
        return ip_header(self.header[12:16], destination or self.destination, protocol, 1, ihl,
                         len(self.packet))

    def echo_header(self, identifier=None, sequence=None):
        """The first 8 bytes of the request's ICMP message, the part an error quotes."""
        identifier = self.identifier if identifier is None else identifier
        sequence = self.sequence if sequence is None else sequence
        # Sequence numbers count modulo 2^16 (RFC 792), from a random start.
        return self.icmp[:4] + struct.pack("!HH", identifier, sequence & 0xFFFF)


def echo_request_seen(packet, pkttype, source, destination):
    """The Request in what an AF_PACKET read of an IP frame gave, when it is
    an echo request from SOURCE to DEST (addresses as bytes) that arrived
    here; else None."""
    if pkttype == PACKET_OUTGOING or len(packet) < 20 or packet[9] != 1:
        return None
    ihl = (packet[0] & 0x0F) * 4
    if ihl < 20 or len(packet) < ihl + 8 or packet[ihl] != 8:
        return None
    if packet[12:16] != source or packet[16:20] != destination:
        return None
    return Request(packet)


def write_counts(path, counts):
    """Rewrites PATH at once with one line "NAME N" for each of COUNTS."""
    with open(path + ".new", "w") as out:
        out.write("".join(f"{name} {counts[name]}\n" for name in counts))
    os.replace(path + ".new", path)


def time_exceeded(quote, checksum_fix=0):
    return icmp_message(11, 0, b"\0\0\0\0", quote, checksum_fix)


def echo_reply(identifier, sequence, data):
    return icmp_message(0, 0, struct.pack("!HH", identifier, sequence & 0xFFFF), data)


# (kind, forged sender, builder of the ICMP message from a Request and the
# first sequence number seen). Every sender is a lab address that is no hop,
# so that any forgery that a tracer credits shows in its rows.
FORGERIES = [
    ("te-sequence-of-no-request", "198.18.77.1",
     lambda r, first: time_exceeded(r.quoted_header() + r.echo_header(sequence=r.sequence + 1000))),
    ("te-sequence-before-the-first", "198.18.77.2",
     lambda r, first: time_exceeded(r.quoted_header() +
                                    r.echo_header(sequence=(first - 1) & 0xFFFF))),
    ("reply-sequence-of-no-request", "198.18.77.3",
     lambda r, first: echo_reply(r.identifier, r.sequence + 1000, r.data)),
    ("reply-sequence-before-the-first", "198.18.77.4",
     lambda r, first: echo_reply(r.identifier, (first - 1) & 0xFFFF, r.data)),
    ("te-other-identifier", "198.18.77.5",
     lambda r, first: time_exceeded(r.quoted_header() +
                                    r.echo_header(identifier=r.identifier ^ 0x5A5A))),
    ("reply-other-identifier", "198.18.77.6",
     lambda r, first: echo_reply(r.identifier ^ 0x5A5A, r.sequence, r.data)),
    ("te-other-destination", "198.18.77.7",
     lambda r, first: time_exceeded(r.quoted_header(address(OTHER_DESTINATION)) +
                                    r.echo_header())),
    ("te-quoted-ip-header-cut-short", "198.18.77.8",
     lambda r, first: time_exceeded(r.quoted_header()[:12])),
    ("te-quoted-icmp-4-bytes", "198.18.77.9",
     lambda r, first: time_exceeded(r.quoted_header() + r.echo_header()[:4])),
    ("reply-not-from-destination", "198.18.77.10",
     lambda r, first: echo_reply(r.identifier, r.sequence, r.data)),
    ("te-quoted-header-length-below-20", "198.18.77.11",
     lambda r, first: time_exceeded(r.quoted_header(ihl=4) + r.echo_header())),
    ("te-quoted-header-length-beyond-quote", "198.18.77.12",
     lambda r, first: time_exceeded(r.quoted_header(ihl=15) + r.echo_header())),
    ("te-quoted-protocol-udp", "198.18.77.13",
     lambda r, first: time_exceeded(r.quoted_header(protocol=17) + r.echo_header())),
    ("te-bad-checksum", "198.18.77.14",
     lambda r, first: time_exceeded(r.quoted_header() + r.echo_header(), checksum_fix=1)),
]


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    iface, source, destination, counts_path = argv[1:]
    watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    watch.bind((iface, ETH_P_IP))
    # raw(7): IPPROTO_RAW means IP_HDRINCL, so the forged senders stand as
    # written; the kernel fills in the total length, the ID and the checksum.
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    counts = {kind: 0 for kind, _, _ in FORGERIES}
    counts.update(requests=0, forwarded=0)
    first = None
    write_counts(counts_path, counts)
    source_bytes, destination_bytes = address(source), address(destination)
    while True:
        packet, (_, _, pkttype, _, _) = watch.recvfrom(65536)
        request = echo_request_seen(packet, pkttype, source_bytes, destination_bytes)
        if request is None:
            continue
        counts["requests"] += 1
        if first is None:
            first = request.sequence
        for kind, sender, build in FORGERIES:
            message = build(request, first)
            forged = ip_header(address(sender), source_bytes) + message
            send.sendto(forged, (source, 0))
            counts[kind] += 1
        if request.ttl > 1:
            header = bytearray(request.header)
            header[8] -= 1
            header[10:12] = b"\0\0"
            header[10:12] = struct.pack("!H", icmp_checksum(bytes(header)))
            send.sendto(bytes(header) + request.icmp, (destination, 0))
            counts["forwarded"] += 1
        write_counts(counts_path, counts)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
