"""Reading a capture of the lab (tcpdump -w): the one reader of the echo
requests that a run sent, for the route lab's checks and for the benchmark."""

import collections
import socket
import struct

# One echo request as the capture holds it: when it passed (seconds, on the
# capture's clock, CLOCK_REALTIME), its IP TTL, its ICMP identifier and its
# data.
EchoRequest = collections.namedtuple("EchoRequest", "stamp ttl identifier data")


def read_pcap(path):
    """(stamp, frame) of every packet of a pcap file with Ethernet frames."""
    data = open(path, "rb").read()
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        order = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        order = ">"
    else:
        raise ValueError(f"{path}: not a pcap file")
    fraction = 1e-9 if magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1e-6
    linktype = struct.unpack(order + "I", data[20:24])[0]
    if linktype != 1:
        raise ValueError(f"{path}: link type {linktype}, want Ethernet (1)")
    offset = 24
    while offset + 16 <= len(data):
        seconds, part, captured, _ = struct.unpack(order + "IIII", data[offset:offset + 16])
        offset += 16
        yield seconds + part * fraction, data[offset:offset + captured]
        offset += captured


def echo_requests(path, source, destination):
    """Every echo request from SOURCE to DESTINATION (dotted texts), in the
    order of the capture."""
    found = []
    for stamp, frame in read_pcap(path):
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 1 or len(ip) < ihl + 8 or ip[ihl] != 8:
            continue
        if socket.inet_ntoa(ip[12:16]) != source or socket.inet_ntoa(ip[16:20]) != destination:
            continue
        total = struct.unpack("!H", ip[2:4])[0]
        icmp = ip[ihl:total]
        found.append(EchoRequest(stamp, ip[8], struct.unpack("!H", icmp[4:6])[0], icmp[8:]))
    return found
