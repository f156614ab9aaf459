#!/usr/bin/env python3
"""Checks for the route lab: the topology itself, a run's output, and a capture.

  lab_check.py route HOP... DEST   echo requests with TTL 1..n from this namespace
                                   (root, raw socket): Time Exceeded from each HOP in
                                   order, then the echo reply from DEST
  lab_check.py match WANT GOT      GOT is WANT byte for byte, except that @R@ stands
                                   for a router's time cell and @D@ for the
                                   destination's
  lab_check.py follow-up WANT GOT SIZE COUNT HOP...
                                   GOT starts with WANT (as in match); then one
                                   "tracert-ping" block per HOP in order, each with
                                   COUNT timed replies from that HOP; then the
                                   closing lines
  lab_check.py wine-match WANT GOT
  lab_check.py wine-follow-up WANT GOT SIZE COUNT HOP...
                                   as match and follow-up, for the output of the
                                   Windows program under Wine: GOT is first brought
                                   to our interpreter's form (wine_normalise), and
                                   each ping block holds Wine's ping header
  lab_check.py wire PCAP SRC DEST  the echo requests SRC sent to DEST in the capture:
                                   90 of them, TTL 1..30 three times each in start
                                   order, 32 data bytes of 0x30, one identifier

Exit status 0 when the check holds, 1 with the reasons on standard output.
"""

import os
import re
import select
import socket
import statistics
import struct
import sys
import time

# Importing the capture reader beside this file must leave no bytecode in the
# source tree.
sys.dont_write_bytecode = True
import capture  # noqa: E402  (the one reader of a capture's echo requests)

# A router's 0 ms answer reads "<1ms", never " 0ms"; the destination's times
# are whole numbers, so its 0 ms answer reads " 0ms".
ROUTER_TIME = rb"(?:<1| [1-9]|[1-9][0-9]+)ms"
DESTINATION_TIME = rb"(?: [0-9]|[1-9][0-9]+)ms"
CLOSING = b"\n\xb8\xfa\xd7\xd9\xcd\xea\xb3\xc9.\n\n"


def template_regex(template):
    pieces = re.split(rb"(@R@|@D@)", template)
    out = []
    for piece in pieces:
        if piece == b"@R@":
            out.append(ROUTER_TIME)
        elif piece == b"@D@":
            out.append(DESTINATION_TIME)
        else:
            out.append(re.escape(piece))
    return re.compile(b"".join(out), re.DOTALL)


def first_difference(template, got):
    """Names the first line of GOT that its template line does not match."""
    want_lines = template.splitlines(keepends=True)
    got_lines = got.splitlines(keepends=True)
    for number, want in enumerate(want_lines, 1):
        if number > len(got_lines):
            return f"line {number}: want {want!r}, got end of output"
        if not template_regex(want).fullmatch(got_lines[number - 1]):
            return f"line {number}: want {want!r}, got {got_lines[number - 1]!r}"
    if len(got_lines) > len(want_lines):
        return f"line {len(want_lines) + 1}: want end of output, got {got_lines[len(want_lines)]!r}"
    return "no line differs"


def show(got, limit=4000):
    text = got[:limit].decode("latin-1").encode("unicode_escape").decode()
    return text.replace("\\n", "\\n\n    ")


def check_match(want_path, got_path):
    template = open(want_path, "rb").read()
    got = open(got_path, "rb").read()
    if template_regex(template).fullmatch(got):
        return []
    return [first_difference(template, got), "output:\n    " + show(got)]


def check_follow_up(want_path, got_path, size, count, hops, got=None, ping_header=None):
    template = open(want_path, "rb").read()
    if got is None:
        got = open(got_path, "rb").read()
    head = template_regex(template).match(got)
    if not head:
        return ["rows: " + first_difference(template, got[: len(template) + 200]),
                "output:\n    " + show(got)]
    rest = got[head.end():]
    if not rest.endswith(CLOSING):
        return [f"closing lines: want the output to end with {CLOSING!r}, got {rest[-40:]!r}"]
    rest = rest[: -len(CLOSING)]
    marker = b"tracert-ping\n"
    if not rest.startswith(marker):
        return [f"want {marker!r} right after the rows, got {rest[:60]!r}"]
    blocks = re.split(rb"(?m)^tracert-ping\n", rest)[1:]
    problems = []
    if len(blocks) != len(hops):
        problems.append(f"want {len(hops)} tracert-ping blocks, got {len(blocks)}")
    for number, (hop, block) in enumerate(zip(hops, blocks), 1):
        lines = block.decode("latin-1").splitlines()
        where = f"block {number} ({hop})"
        if not block.endswith(b"\n\n"):
            problems.append(f"{where}: want the ping output and an empty line, got {block[-40:]!r}")
        header = (ping_header or "Pinging {hop} with {size} bytes of data:").format(hop=hop, size=size)
        if header not in lines:
            problems.append(f"{where}: no line {header!r}")
        replies = [line for line in lines if line.startswith("Reply from ")]
        own = [line for line in replies if line.startswith(f"Reply from {hop}: bytes={size} ")]
        if len(own) != count or len(replies) != count:
            problems.append(f"{where}: want {count} line(s) 'Reply from {hop}: bytes={size} ...', "
                            f"got {replies!r}")
        # However few data bytes the request carries, the time is shown.
        untimed = [line for line in own if not re.search(r" time(?:<1|=[0-9]+)ms", line)]
        if untimed:
            problems.append(f"{where}: replies without a time: {untimed!r}")
    if problems:
        problems.append("output:\n    " + show(got, 20000))
    return problems


# Wine's cmd.exe differs from our interpreter in exactly two ways, and these
# two are all that wine_normalise undoes; every other byte is checked as it
# stands:
#   1. it ends every line with CR LF, where ours ends it with LF;
#   2. it shows an LF inside an echo text as a line end of its own, so the
#      banner command "echo traceroute to ...:" with its two LFs shows the
#      banner, the two LFs, then its own CR LF (ours stops at the first LF).
# A bare LF anywhere else is no Wine difference and is reported.
WINE_BANNER = re.compile(rb"\A(traceroute to [^\r\n]*:)\n\n(?=\r\n)")
# Wine's ping names a dotted address twice in its header.
WINE_PING_HEADER = "Pinging {hop} [{hop}] with {size} bytes of data:"


def wine_normalise(raw):
    """(the output in our interpreter's form, problems)."""
    banner = WINE_BANNER.match(raw)
    start = banner.end() if banner else 0
    bare = re.compile(rb"(?<!\r)\n").search(raw, start)
    if bare:
        return raw, [f"byte {bare.start()}: a line ended by a bare LF, want CR LF from Wine's "
                     f"cmd.exe (only the banner's echo text shows its own LFs)",
                     "raw output:\n    " + show(raw)]
    data = banner.group(1) + raw[start:] if banner else raw
    return data.replace(b"\r\n", b"\n"), []


def check_wine_match(want_path, got_path):
    got, problems = wine_normalise(open(got_path, "rb").read())
    if problems:
        return problems
    template = open(want_path, "rb").read()
    if template_regex(template).fullmatch(got):
        return []
    return [first_difference(template, got), "output, normalised:\n    " + show(got)]


def check_wine_follow_up(want_path, got_path, size, count, hops):
    got, problems = wine_normalise(open(got_path, "rb").read())
    if problems:
        return problems
    return check_follow_up(want_path, got_path, size, count, hops, got, WINE_PING_HEADER)


def icmp_checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def echo_request(identifier, sequence):
    payload = b"lab route check"
    header = struct.pack("!BBHHH", 8, 0, 0, identifier, sequence)
    checksum = icmp_checksum(header + payload)
    return struct.pack("!BBHHH", 8, 0, checksum, identifier, sequence) + payload


def answer_to(packet, identifier, sequence):
    """(ICMP type, sender) if PACKET answers our request, else None.

    A raw ICMP socket hands over the whole IP datagram (raw(7)); a Time
    Exceeded quotes the IP header and the first 8 bytes of the request that
    expired (RFC 792), which hold its identifier and sequence.
    """
    ihl = (packet[0] & 0x0F) * 4
    sender = socket.inet_ntoa(packet[12:16])
    icmp = packet[ihl:]
    if len(icmp) < 8:
        return None
    kind = icmp[0]
    if kind == 0:
        ident, seq = struct.unpack("!HH", icmp[4:8])
    elif kind in (3, 11):
        quoted = icmp[8:]
        if len(quoted) < 20:
            return None
        inner = quoted[(quoted[0] & 0x0F) * 4:]
        if len(inner) < 8 or inner[0] != 8:
            return None
        ident, seq = struct.unpack("!HH", inner[4:8])
    else:
        return None
    return (kind, sender) if (ident, seq) == (identifier, sequence) else None


def check_route(hops, destination):
    # One request at a time, so a socket-wide TTL is enough here.
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    identifier = os.getpid() & 0xFFFF
    problems = []
    for ttl, want in enumerate(hops + [destination], 1):
        want_kind = 0 if ttl == len(hops) + 1 else 11
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
        sock.sendto(echo_request(identifier, ttl), (destination, 0))
        deadline = time.monotonic() + 2.0
        got = None
        while got is None:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                break
            got = answer_to(sock.recv(2048), identifier, ttl)
        if got != (want_kind, want):
            name = "echo reply" if want_kind == 0 else "Time Exceeded"
            problems.append(f"TTL {ttl}: want {name} from {want}, got {got or 'nothing'}")
        else:
            print(f"TTL {ttl}: {'echo reply' if want_kind == 0 else 'Time Exceeded'} from {want}")
    return problems


def check_wire(path, source, destination):
    requests = capture.echo_requests(path, source, destination)
    problems = []
    if len(requests) != 90:
        problems.append(f"want 90 echo requests, got {len(requests)}")
    ttls = [request.ttl for request in requests]
    want_ttls = [ttl for ttl in range(1, 31) for _ in range(3)]
    if ttls != want_ttls:
        problems.append(f"want TTLs {want_ttls}, got {ttls}")
    for number, request in enumerate(requests, 1):
        if request.data != b"\x30" * 32:
            problems.append(f"request {number} (TTL {request.ttl}): want 32 bytes of 0x30, "
                            f"got {request.data!r}")
    identifiers = sorted({request.identifier for request in requests})
    if len(identifiers) > 1:
        problems.append(f"want one echo identifier for the run, got {identifiers}")
    gaps = [(b.stamp - a.stamp) * 1000 for a, b in zip(requests, requests[1:])]
    if gaps:
        print(f"spacing of {len(requests)} requests (for information): median "
              f"{statistics.median(gaps):.1f} ms, min {min(gaps):.1f} ms, max {max(gaps):.1f} ms, "
              f"first to last {(requests[-1].stamp - requests[0].stamp) * 1000:.0f} ms")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    command, args = argv[1], argv[2:]
    if command == "route" and len(args) >= 1:
        problems = check_route(args[:-1], args[-1])
    elif command == "match" and len(args) == 2:
        problems = check_match(*args)
    elif command == "follow-up" and len(args) >= 5:
        problems = check_follow_up(args[0], args[1], args[2], int(args[3]), args[4:])
    elif command == "wine-match" and len(args) == 2:
        problems = check_wine_match(*args)
    elif command == "wine-follow-up" and len(args) >= 5:
        problems = check_wine_follow_up(args[0], args[1], args[2], int(args[3]), args[4:])
    elif command == "wire" and len(args) == 3:
        problems = check_wire(*args)
    else:
        print(__doc__)
        return 2
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
