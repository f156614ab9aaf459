"""Figures of the delayed link's scenarios: every answered time cell of every
run against its probe's round trip on the wire, from its echo request to its
answer as the capture of the source's link saw them."""

import collections
import math
import re

from wire import requests_of

ROW = re.compile(rb"^([ 0-9][0-9])\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t$")
# The largest difference of a cell from its probe's wire round trip cut to
# whole ms, as the library cuts its own.
CELL_LIMIT_MS = 1


def time_cell_ms(text):
    """The whole milliseconds a time cell shows: the library's round trip cut
    to whole milliseconds, which a router's cell shows as "<1ms" when it is 0
    and the destination's as "0ms"; None for "*" (no answer) and for an
    empty cell (a probe that did not start)."""
    text = text.strip()
    if text in (b"*", b"ms"):
        return None
    if text == b"<1ms":
        return 0
    return int(text[:-2])


def shown_cells(path):
    """{(row number, cell): whole ms} of every answered time cell shown."""
    cells = {}
    for line in open(path, "rb").read().splitlines():
        found = ROW.match(line)
        if found:
            for cell, text in enumerate(found.group(2, 3, 4)):
                ms = time_cell_ms(text)
                if ms is not None:
                    cells[(int(found.group(1)), cell)] = ms
    return cells


def sequence_order(requests):
    """requests in the order of their sequence numbers, which the ICMP
    library hands out one after the other as the probes register, right
    after they start and before they send; counted from the first request
    on the wire, so that numbers that wrap through 0 keep their order."""
    first = requests[0].sequence
    return sorted(requests, key=lambda r: ((r.sequence - first + 0x8000) & 0xFFFF) - 0x8000)


def answers_by_request(answers):
    """{(identifier, sequence): [answer, ...] in the order of the capture}"""
    found = collections.defaultdict(list)
    for answer in answers:
        found[(answer.identifier, answer.sequence)].append(answer)
    return found


def probes_on_wire(run, requests, answers, schedule):
    """The probes of RUN as the wire shows them: {(row number, cell):
    (request, round trip in ms or None)}, and whether the probes registered
    in the order they started. A probe's row is its request's TTL (the ICMP
    library sends each request with its probe's TTL); its cell, the probe's
    place in the start order among those of its TTL, is its request's place
    in the order of the sequence numbers among them. Its answer is the first
    one after it that carries, or quotes, its identifier and sequence number;
    the round trip runs from the request's passage on the source's link to
    the answer's."""
    per_hop = schedule["probes_per_hop"]
    by_sequence = sequence_order(requests_of(run, requests, schedule["probes"]))
    started_in_order = ([r.ttl for r in by_sequence] ==
                        [ttl for ttl in range(1, schedule["probes"] // per_hop + 1)
                         for _ in range(per_hop)])
    places = collections.Counter()
    probes = {}
    for request in by_sequence:
        key = (request.ttl, places[request.ttl])
        places[request.ttl] += 1
        answer = next((a for a in answers.get((request.identifier, request.sequence), [])
                       if request.stamp <= a.stamp <= run["end_real"]), None)
        probes[key] = (request, None if answer is None else (answer.stamp - request.stamp) * 1000)
    return probes, started_in_order


def cells_against_wire(run, requests, answers, schedule):
    """(shown ms, wire round trip in ms, the wire round trips of the row's
    probes) of every answered cell of RUN; the problems; and whether the
    probes registered in the order they started."""
    probes, started_in_order = probes_on_wire(run, requests, answers, schedule)
    compared, problems = [], []
    for (row, cell), shown in sorted(shown_cells(run["out"]).items()):
        request, wire = probes.get((row, cell), (None, None))
        if wire is None:
            problems.append(f"row {row} cell {cell + 1} shows {shown} ms, but its request "
                            f"({'none' if request is None else request.sequence}) has no answer "
                            f"on the wire")
            continue
        row_wire = [probes[(row, other)][1] for other in range(schedule["probes_per_hop"])
                    if probes.get((row, other), (None, None))[1] is not None]
        compared.append((shown, wire, row_wire))
    return compared, problems, started_in_order


def cell_difference(shown, wire):
    """Whole ms between a shown cell and the cell the wire's round trip
    would give, cut to whole ms as the library cuts its own."""
    return abs(shown - math.floor(wire))


def round_trip_figures(table, scenarios, schedule, problems):
    for scenario in scenarios:
        name, title, requests = scenario["name"], scenario["title"], scenario["requests"]
        answers = answers_by_request(scenario["answers"])
        worst, any_order, signed, counts = [], [], [], collections.Counter()
        out_of_order = unanswered = 0
        for number, run in enumerate(scenario["runs"]):
            try:
                compared, mismatches, in_order = cells_against_wire(run, requests, answers, schedule)
            except ValueError as error:
                problems.append(f"{name} run {number}: {error}")
                continue
            # A cell whose probe the wire shows unanswered misses the target.
            problems += [f"{name} run {number}: {problem}" for problem in mismatches]
            unanswered += len(mismatches)
            out_of_order += not in_order
            if not compared:
                problems.append(f"{name} run {number}: no answered time cell")
                continue
            differences = [cell_difference(shown, wire) for shown, wire, _ in compared]
            counts.update(min(d, CELL_LIMIT_MS + 1) for d in differences)
            worst.append(max(differences))
            any_order.append(max(cell_difference(shown, other) for shown, _, row in compared
                                 for other in row))
            signed += [shown - wire for shown, wire, _ in compared]
        if not worst:
            continue
        table.add(f"RTT |cell - wire|, {title}", "ms", worst, f"0 or {CELL_LIMIT_MS} ms",
                  max(worst) <= CELL_LIMIT_MS and unanswered == 0,
                  f"{sum(counts.values())} answered cells: {counts[0]} at 0, {counts[1]} at 1, "
                  f"{counts[2]} over 1 ms"
                  + (f"; {unanswered} unanswered on the wire" if unanswered else ""))
        table.add(f"  cell - exact wire round trip, {title}", "ms", signed, "", None,
                  "the cell's whole ms against the wire's round trip; a cell is cut to whole ms")
        table.add(f"  |cell - wire|, any probe of the row, {title}", "ms", any_order, "", None,
                  "each cell against each probe of its TTL, whatever their start order"
                  + (f"; sequence numbers out of start order in {out_of_order} run(s)"
                     if out_of_order else ""))
