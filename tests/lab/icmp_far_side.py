#!/usr/bin/env python3
"""The far side of the ICMP library's differential test
(icmp_world_matches_kernel.sh): the network of the simulated world, made of
real packets.

  icmp_far_side.py IFACE SOURCE DESTINATION PLAN READY

Runs in a namespace whose kernel answers no echo request itself
(net.ipv4.icmp_echo_ignore_all). Every echo request from SOURCE to
DESTINATION that arrives on IFACE (read with AF_PACKET, packet(7)) is
answered as PLAN says for its TTL, which tells the scenario's calls apart:
each line of PLAN is one answer,

  TTL DELAY_MS TYPE CODE FROM ANSWER_TTL COPIES FORGERY CUT

an echo reply (TYPE 0) echoing the request's data, or an ICMP error of TYPE
and CODE quoting the request's IP header and the first 8 bytes of its ICMP
message, sent from the address FROM with ANSWER_TTL, DELAY_MS after the
request arrived, COPIES times a millisecond apart. FORGERY is "none",
"sequence" or "identifier" (the answer names another one), "destination"
(an error quotes a request to 198.18.4.2; an echo reply so forged comes
from there, which FROM says already) or "checksum" (a broken ICMP
checksum); CUT 1 cuts the ICMP message to 6 bytes. The bytes are the ones
the world's network builds (platform/icmp/testing/world_network.cpp): a
Parameter Problem points at the quoted TTL, a Frag Needed names a next-hop
MTU of 1400, a Redirect names the router itself as the gateway.

Every request is answered each time it comes, so the plan serves one
scenario run after another, on both socket kinds. READY is written once
the sockets are open. Runs until killed; meant to run at a real-time
priority, so that its timing holds beside busy loops.
"""

import heapq
import select
import socket
import struct
import sys
import time

from forger import ETH_P_IP, PACKET_OUTGOING, address, icmp_message, ip_header

ELSEWHERE = "198.18.4.2"
ROUTER = "198.18.1.1"


def rest_of(kind, code):
    """The 4 bytes behind the checksum of an error of KIND and CODE."""
    if kind == 12:
        return bytes([8, 0, 0, 0])
    if kind == 3 and code == 4:
        return struct.pack("!HH", 0, 1400)
    if kind == 5:
        return address(ROUTER)
    return b"\0\0\0\0"


class Answer:
    """One line of the plan."""

    def __init__(self, fields):
        self.delay = int(fields[1]) / 1000.0
        self.kind, self.code = int(fields[2]), int(fields[3])
        self.source = address(fields[4])
        self.ttl = int(fields[5])
        self.copies = int(fields[6])
        self.forgery = fields[7]
        self.cut = fields[8] == "1"

    def packet(self, request, destination):
        """The answer to REQUEST (the IP datagram as it came) as an IP
        datagram to DESTINATION."""
        ihl = (request[0] & 0x0F) * 4
        total = struct.unpack("!H", request[2:4])[0]
        icmp = request[ihl:total]
        identifier, sequence = struct.unpack("!HH", icmp[4:8])
        if self.forgery == "sequence":
            sequence ^= 0x8000
        if self.forgery == "identifier":
            identifier ^= 0x8000
        if self.kind == 0:
            message = icmp_message(0, self.code, struct.pack("!HH", identifier, sequence), icmp[8:])
        else:
            header = bytearray(request[:ihl])
            if self.forgery == "destination":
                header[16:20] = address(ELSEWHERE)
            quote = bytes(header) + icmp[:4] + struct.pack("!HH", identifier, sequence)
            message = icmp_message(self.kind, self.code, rest_of(self.kind, self.code), quote)
        if self.forgery == "checksum":
            message = message[:2] + bytes([message[2] ^ 0xFF]) + message[3:]
        if self.cut:
            message = message[:6]
        return ip_header(self.source, destination, ttl=self.ttl,
                         total=20 + len(message)) + message


def read_plan(path):
    """The plan: answers by the TTL of the request they answer."""
    plan = {}
    with open(path) as lines:
        for line in lines:
            fields = line.split()
            if fields and not line.startswith("#"):
                plan.setdefault(int(fields[0]), []).append(Answer(fields))
    return plan


def main(argv):
    if len(argv) != 6:
        print(__doc__)
        return 2
    iface, source, destination, plan_path, ready = argv[1:]
    plan = read_plan(plan_path)
    watch = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    watch.bind((iface, ETH_P_IP))
    # raw(7): IPPROTO_RAW means IP_HDRINCL, so the senders and TTLs stand as
    # written; the kernel fills in the IP ID and the header checksum.
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    with open(ready, "w") as out:
        out.write("ready\n")
    source_bytes, destination_bytes = address(source), address(destination)
    due = []  # (when, order, packet)
    order = 0
    while True:
        timeout = None
        if due:
            timeout = max(0.0, due[0][0] - time.monotonic())
        readable, _, _ = select.select([watch], [], [], timeout)
        if readable:
            packet, (_, _, pkttype, _, _) = watch.recvfrom(65536)
            arrived = time.monotonic()
            if (pkttype != PACKET_OUTGOING and len(packet) >= 28 and packet[9] == 1 and
                    packet[(packet[0] & 0x0F) * 4] == 8 and packet[12:16] == source_bytes and
                    packet[16:20] == destination_bytes):
                for answer in plan.get(packet[8], []):
                    reply = answer.packet(packet, source_bytes)
                    for copy in range(answer.copies):
                        order += 1
                        heapq.heappush(due, (arrived + answer.delay + copy / 1000.0, order, reply))
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, reply = heapq.heappop(due)
            send.sendto(reply, (source, 0))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
