"""Reading a capture of the lab (tcpdump -w): the one reader of the echo
requests that a run sent and of the answers that came back to them, for the
route lab's checks and for the benchmark."""

import collections
import socket
import struct

ICMP_ECHO_REPLY = 0
ICMP_DESTINATION_UNREACHABLE = 3
ICMP_ECHO_REQUEST = 8
ICMP_TIME_EXCEEDED = 11

# One echo request as the capture holds it: when it passed (seconds, on the
# capture's clock, CLOCK_REALTIME), its IP TTL, its ICMP identifier and its
# data, and its ICMP sequence number.
EchoRequest = collections.namedtuple("EchoRequest", "stamp ttl identifier data sequence")
# One answer to an echo request: when it passed, who sent it, its ICMP type
# (ICMP_ECHO_REPLY, or the error that quotes the request), and the identifier
# and sequence number of the request it answers (an error's from its quote).
EchoAnswer = collections.namedtuple("EchoAnswer", "stamp answerer kind identifier sequence")
# One IPv4 datagram that carries ICMP: when it passed, its source and
# destination (dotted texts), its TTL, and its ICMP message as far as the
# datagram's length and the capture hold it.
IcmpDatagram = collections.namedtuple("IcmpDatagram", "stamp source destination ttl icmp")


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


def icmp_of(ip):
    """(source, destination, ttl, ICMP message) of the IPv4 datagram ip if it
    carries ICMP with a whole header, else None. The message is cut to the
    datagram's total length; a datagram that an error quotes may itself be
    cut short (RFC 792: its header and 64 bits of data at least)."""
    if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 1:
        return None
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    icmp = ip[ihl:total]
    if ihl < 20 or len(icmp) < 8:
        return None
    return socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20]), ip[8], icmp


def icmp_datagrams(path):
    """Every IPv4 datagram with ICMP in the capture, in its order."""
    for stamp, frame in read_pcap(path):
        if len(frame) < 14 or frame[12:14] != b"\x08\x00":
            continue
        found = icmp_of(frame[14:])
        if found:
            yield IcmpDatagram(stamp, *found)


def identifier_and_sequence(icmp):
    return struct.unpack("!HH", icmp[4:8])


def echo_requests(path, source, destination):
    """Every echo request from SOURCE to DESTINATION (dotted texts), in the
    order of the capture."""
    found = []
    for datagram in icmp_datagrams(path):
        icmp = datagram.icmp
        if (icmp[0] != ICMP_ECHO_REQUEST or datagram.source != source
                or datagram.destination != destination):
            continue
        identifier, sequence = identifier_and_sequence(icmp)
        found.append(EchoRequest(datagram.stamp, datagram.ttl, identifier, icmp[8:], sequence))
    return found


def echo_answers(path, source, destination):
    """Every answer that reached SOURCE to an echo request of its own to
    DESTINATION, in the order of the capture: the echo replies of DESTINATION,
    and the Time Exceeded and Destination Unreachable messages of any node
    that quote such a request (RFC 792)."""
    found = []
    for datagram in icmp_datagrams(path):
        icmp = datagram.icmp
        if datagram.destination != source:
            continue
        if icmp[0] == ICMP_ECHO_REPLY and icmp[1] == 0 and datagram.source == destination:
            quoted = icmp
        elif icmp[0] in (ICMP_TIME_EXCEEDED, ICMP_DESTINATION_UNREACHABLE):
            inner = icmp_of(icmp[8:])
            if (inner is None or inner[0] != source or inner[1] != destination
                    or inner[3][0] != ICMP_ECHO_REQUEST):
                continue
            quoted = inner[3]
        else:
            continue
        identifier, sequence = identifier_and_sequence(quoted)
        found.append(EchoAnswer(datagram.stamp, datagram.source, icmp[0], identifier, sequence))
    return found
