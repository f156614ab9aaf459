#!/usr/bin/env python3
"""Runs and figures for bench/run.sh, on top of the route lab's checks.

  trace_bench.py runs OUT NS COUNT MEASURER PROGRAM WANT [FLOOR THREAD_MS]
      COUNT runs of PROGRAM in namespace NS, each under run_measured; every
      chunk that arrives on the program's standard output pipe is stamped with
      CLOCK_MONOTONIC in this reader. Each output is checked against WANT (a
      template of the route lab). With FLOOR, right before each run one run
      of the platform floor FLOOR with THREAD_MS, started the same way, so
      that a run and its floor meet the machine in the same state. Writes the
      runs to OUT (JSON).
  trace_bench.py busy CPU PARENT
      A busy loop pinned to CPU: plain computation, no packet and no file,
      until it is killed or stops being the child of PARENT (a pid), so that
      a bench killed past its trap leaves no loop behind.
  trace_bench.py report DIR NOMINAL_CHAIN NOMINAL_SILENT
      Prints the figures from DIR/{chain,silent,rtt,rtt-busy}.json and the
      captures DIR/{chain,silent,rtt,rtt-busy}.pcap of the source's link: the
      wall times beside their platform floors and beside the nominal floors
      of the schedule, the CPU times beside those of their platform floors,
      and every answered time cell of the rtt runs against its probe's round
      trip on the wire; exit status 1 when some figure could not be measured.
"""

import collections
import json
import math
import os
import re
import statistics
import subprocess
import sys
import time

# Importing the lab's checks must leave no bytecode in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import capture  # noqa: E402  (the route lab's capture reader)
import lab_check  # noqa: E402  (the route lab's own checks)

SPACING_MS = 20.0
# The lab's chain of four (tests/lab/lab.sh): the source and the destination.
LAB_SOURCE = "198.18.1.2"
LAB_DESTINATION = "198.18.5.1"
# A run's wall time may exceed its platform floor by this factor.
FLOOR_FACTOR = 1.005
# A run's CPU time (user + system) may be this many times its platform
# floor's: the floor pays the thread starts, pauses and waits; the run pays
# them too, and its sockets, receiver thread, report and the lab's
# forwarding, which the kernel does on the sender's CPU.
CPU_FLOOR_FACTOR = 3.0
PROBES = 90
PROBES_PER_HOP = 3
ROW = re.compile(rb"^([ 0-9][0-9])\t([^\t]*)\t([^\t]*)\t([^\t]*)\t([^\t]*)\t$")
# The scenarios whose time cells are judged against the wire.
RTT_SCENARIOS = ("rtt", "rtt-busy")


def run_once(ns, measurer, program, base, *args):
    """One run; the chunks are (arrival on CLOCK_MONOTONIC, size) in order."""
    result_path = base + ".measure"
    with open(base + ".err", "wb") as err:
        child = subprocess.Popen(["ip", "netns", "exec", ns, measurer, result_path, program, *args],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                                 cwd="/")
        fd = child.stdout.fileno()
        chunks, output = [], bytearray()
        while True:
            data = os.read(fd, 1 << 16)
            arrived = time.monotonic()
            if not data:
                break
            chunks.append((arrived, len(data)))
            output += data
        child.stdout.close()
        status = child.wait()
    with open(base + ".out", "wb") as out:
        out.write(output)
    fields = open(result_path).read().split() if os.path.exists(result_path) else []
    if len(fields) != 8:
        raise RuntimeError(f"{program} in {ns}: no measurement (status {status}): "
                           f"{open(base + '.err', 'rb').read()[-300:]!r}")
    start_mono, end_mono, start_real, end_real = map(float, fields[:4])
    user_us, system_us, max_rss_kib, code = map(int, fields[4:])
    return {"start_mono": start_mono, "end_mono": end_mono, "start_real": start_real,
            "end_real": end_real, "user_us": user_us, "system_us": system_us,
            "max_rss_kib": max_rss_kib, "status": code, "chunks": chunks,
            "out": base + ".out"}


def checked(run, want):
    problems = lab_check.check_match(want, run["out"])
    if run["status"] != 0:
        problems.insert(0, f"status {run['status']}, want 0")
    run["problems"] = problems
    return run


def command_runs(out, ns, count, measurer, program, want, floor=None, thread_ms=None):
    runs = []
    for number in range(count):
        base = f"{os.path.splitext(out)[0]}-{number}"
        if floor is not None:
            floor_run = run_once(ns, measurer, floor, base + "-floor", thread_ms)
            if floor_run["status"] != 0:
                raise RuntimeError(f"{floor} {thread_ms}: status {floor_run['status']}")
        run = checked(run_once(ns, measurer, program, base), want)
        if floor is not None:
            run["floor_wall"] = floor_run["end_mono"] - floor_run["start_mono"]
            run["floor_cpu_us"] = floor_run["user_us"] + floor_run["system_us"]
        runs.append(run)
    json.dump(runs, open(out, "w"))
    return 0


def command_busy(cpu, parent):
    os.sched_setaffinity(0, {cpu})
    # A few milliseconds of computation between two looks at the parent.
    while os.getppid() == parent:
        for _ in range(100000):
            pass
    return 0


# --- figures ---------------------------------------------------------------

def spread(values):
    """median, minimum, maximum"""
    return statistics.median(values), min(values), max(values)


def percentile_99(values):
    """The 99th percentile, between the two nearest values (numpy's linear)."""
    if len(values) == 1:
        return values[0]
    return statistics.quantiles(values, n=100, method="inclusive")[98]


def first_row_offset(output):
    # The banner line and the empty line after it come first.
    return output.index(b"\n", output.index(b"\n") + 1) + 1


def report_phase_ms(run):
    """First hop row's arrival to the last byte, on the reader's clock."""
    offset = first_row_offset(open(run["out"], "rb").read())
    seen = 0
    for arrived, size in run["chunks"]:
        if seen + size > offset:
            return (run["chunks"][-1][0] - arrived) * 1000
        seen += size
    raise ValueError("no hop row in the output")


def requests_of(run, requests):
    """The echo requests that left during run, in the order they left."""
    mine = [r for r in requests if run["start_real"] <= r.stamp <= run["end_real"]]
    if len(mine) != PROBES:
        raise ValueError(f"want {PROBES} echo requests in the run, the capture holds {len(mine)}")
    return mine


def wire_of(run, requests):
    mine = [r.stamp for r in requests_of(run, requests)]
    gaps = [(b - a) * 1000 for a, b in zip(mine, mine[1:])]
    return (gaps, (run["end_real"] - mine[-1]) * 1000, (mine[0] - run["start_real"]) * 1000,
            mine[-1])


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


def probes_on_wire(run, requests, answers):
    """The probes of run as the wire shows them: {(row number, cell):
    (request, round trip in ms or None)}, and whether the probes registered
    in the order they started. A probe's row is its request's TTL (the ICMP
    library sends each request with its probe's TTL); its cell, the probe's
    place in the start order among the three of its TTL, is its request's
    place in the order of the sequence numbers among them. Its answer is the
    first one after it that carries, or quotes, its identifier and sequence
    number; the round trip runs from the request's passage on the source's
    link to the answer's."""
    mine = requests_of(run, requests)
    by_sequence = sequence_order(mine)
    started_in_order = ([r.ttl for r in by_sequence] ==
                        [ttl for ttl in range(1, PROBES // PROBES_PER_HOP + 1)
                         for _ in range(PROBES_PER_HOP)])
    places = collections.Counter()
    probes = {}
    for request in by_sequence:
        key = (request.ttl, places[request.ttl])
        places[request.ttl] += 1
        answer = next((a for a in answers.get((request.identifier, request.sequence), [])
                       if request.stamp <= a.stamp <= run["end_real"]), None)
        probes[key] = (request, None if answer is None else (answer.stamp - request.stamp) * 1000)
    return probes, started_in_order


def answers_by_request(answers):
    """{(identifier, sequence): [answer, ...] in the order of the capture}"""
    found = collections.defaultdict(list)
    for answer in answers:
        found[(answer.identifier, answer.sequence)].append(answer)
    return found


def cells_against_wire(run, requests, answers):
    """(shown ms, wire round trip in ms, the wire round trips of the row's
    probes) of every answered cell of run; the problems; and whether the
    probes registered in the order they started."""
    probes, started_in_order = probes_on_wire(run, requests, answers)
    compared, problems = [], []
    for (row, cell), shown in sorted(shown_cells(run["out"]).items()):
        request, wire = probes.get((row, cell), (None, None))
        if wire is None:
            problems.append(f"row {row} cell {cell + 1} shows {shown} ms, but its request "
                            f"({'none' if request is None else request.sequence}) has no answer "
                            f"on the wire")
            continue
        row_wire = [probes[(row, other)][1] for other in range(PROBES_PER_HOP)
                    if probes.get((row, other), (None, None))[1] is not None]
        compared.append((shown, wire, row_wire))
    return compared, problems, started_in_order


def cell_difference(shown, wire):
    """Whole ms between a shown cell and the cell the wire's round trip
    would give, cut to whole ms as the library cuts its own."""
    return abs(shown - math.floor(wire))


class Table:
    def __init__(self):
        self.lines = []
        self.misses = []

    def add(self, name, unit, values, target_text, holds, note=""):
        median, low, high = spread(values)
        fmt = "{:.3f}" if unit == "s" else "{:.2f}"
        mark = "" if holds is None else ("PASS" if holds else "MISS")
        if holds is False:
            self.misses.append(name)
        self.lines.append((f"{name} ({unit})", fmt.format(median), fmt.format(low),
                           fmt.format(high), target_text, mark, note))

    def show(self):
        head = ("figure", "median", "min", "max", "target", "", "")
        widths = [max(len(line[i]) for line in self.lines + [head]) for i in range(6)]
        for line in [head] + self.lines:
            cells = [line[0].ljust(widths[0])] + [line[i].rjust(widths[i]) for i in (1, 2, 3)]
            cells += [line[4].ljust(widths[4]), line[5].ljust(widths[5]), line[6]]
            print("  ".join(cells).rstrip())


def command_report(directory, nominal_chain, nominal_silent):
    table = Table()
    problems = []
    scenarios = {}
    for name in ("chain", "silent"):
        runs = json.load(open(os.path.join(directory, name + ".json")))
        for number, run in enumerate(runs):
            # The folder may have been moved since (BENCH_KEEP).
            run["out"] = os.path.join(directory, os.path.basename(run["out"]))
            for problem in run["problems"]:
                problems.append(f"{name} run {number}: {problem}")
        scenarios[name] = runs
    nominals = {"chain": nominal_chain, "silent": nominal_silent}
    titles = {"chain": "all-answering chain", "silent": "silent destination",
              "rtt": "delayed link", "rtt-busy": "delayed link, 2 busy loops per CPU"}
    wires = {}
    for name, runs in scenarios.items():
        requests = capture.echo_requests(os.path.join(directory, name + ".pcap"), LAB_SOURCE,
                                         LAB_DESTINATION)
        try:
            wires[name] = [wire_of(run, requests) for run in runs]
        except ValueError as error:
            problems.append(f"{name} capture: {error}")
    for name, runs in scenarios.items():
        walls = [run["end_mono"] - run["start_mono"] for run in runs]
        floors = [run["floor_wall"] for run in runs]
        # Each run against the floor measured right before it.
        ratios = [wall / floor for wall, floor in zip(walls, floors)]
        nominal = nominals[name]
        table.add(f"wall, {titles[name]}", "s", walls, f"<= {FLOOR_FACTOR} x platform floor",
                  statistics.median(ratios) <= FLOOR_FACTOR,
                  f"ratio to platform floor {statistics.median(ratios):.4f} (max {max(ratios):.4f}); "
                  f"to {nominal:.2f} s {statistics.median(walls) / nominal:.4f} "
                  f"(max {max(walls) / nominal:.4f})")
        table.add(f"  platform floor, {titles[name]}", "s", floors, "", None,
                  "90 thread starts, each with its 20 ms pause, then the wait"
                  + ("" if name == "chain" else ", each thread pausing 3000 ms"))
    for name, runs in scenarios.items():
        if name not in wires:
            continue
        # The wait ends with the 90th task's end: after the pause that follows
        # the last start when every probe is answered at once, after the last
        # request's time-out when the destination is silent.
        wait = 0.020 if name == "chain" else 3.0
        phases = [(run["chunks"][-1][0] + run["start_real"] - run["start_mono"] - last - wait) * 1000
                  for run, (_, _, _, last) in zip(runs, wires[name])]
        on_pipe = statistics.median(report_phase_ms(r) for r in runs)
        table.add(f"report phase, {titles[name]}", "ms", phases, "< 5", statistics.median(phases) < 5,
                  f"first row to last byte on the pipe: {on_pipe:.2f} ms median")
    for name, runs in scenarios.items():
        cpu = [(r["user_us"] + r["system_us"]) / 1000 for r in runs]
        floor_cpu = [r["floor_cpu_us"] / 1000 for r in runs]
        # Each run against the floor measured right before it, as the wall.
        ratios = [ms / max(floor_ms, 0.001) for ms, floor_ms in zip(cpu, floor_cpu)]
        user = statistics.median(r["user_us"] / 1000 for r in runs)
        table.add(f"CPU user+system, {titles[name]}", "ms", cpu,
                  f"<= {CPU_FLOOR_FACTOR} x platform floor",
                  statistics.median(ratios) <= CPU_FLOOR_FACTOR,
                  f"ratio to platform floor {statistics.median(ratios):.2f} (max {max(ratios):.2f}); "
                  f"user {user:.1f} ms median")
        table.add(f"  platform floor CPU, {titles[name]}", "ms", floor_cpu, "", None,
                  "its 90 thread starts, pauses and wait" +
                  ("" if name == "chain" else ", each thread pausing 3000 ms"))
    for name, runs in scenarios.items():
        rss = [r["max_rss_kib"] / 1024 for r in runs]
        table.add(f"peak RSS, {titles[name]}", "MiB", rss, "< 8", statistics.median(rss) < 8)
    for name, runs in scenarios.items():
        if name not in wires:
            continue
        gaps = [gap for gap_list, _, _, _ in wires[name] for gap in gap_list]
        worst = [max(abs(g - SPACING_MS) for g in gap_list) for gap_list, _, _, _ in wires[name]]
        where = [max(range(len(gap_list)), key=lambda k: abs(gap_list[k] - SPACING_MS)) + 1
                 for gap_list, _, _, _ in wires[name]]
        table.add(f"request spacing, {titles[name]}", "ms",
                  [statistics.median(gap_list) for gap_list, _, _, _ in wires[name]], "20 +- 1",
                  abs(statistics.median(gaps) - SPACING_MS) <= 1, "median gap of each run")
        # A shared machine now and then delays one start by a few ms: the
        # spacing is judged by the 99th percentile, the worst gap only shown.
        p99 = [percentile_99([abs(g - SPACING_MS) for g in gap_list])
               for gap_list, _, _, _ in wires[name]]
        all_p99 = percentile_99([abs(g - SPACING_MS) for g in gaps])
        table.add(f"  99th percentile |gap - 20 ms|, {titles[name]}", "ms", p99, "<= 1",
                  all_p99 <= 1, f"{all_p99:.2f} ms over all {len(gaps)} gaps")
        table.add(f"  worst |gap - 20 ms|, {titles[name]}", "ms", worst, "", None,
                  f"worst after request {where}")
        table.add(f"start of run to first request, {titles[name]}", "ms",
                  [head for _, _, head, _ in wires[name]], "", None,
                  "exec, loading, banner, ICMP library and handle")
        table.add(f"last request to end of run, {titles[name]}", "ms",
                  [tail for _, tail, _, _ in wires[name]], "", None,
                  "the 20 ms pause, the wait, release, report, exit" if name == "chain" else
                  "the 3000 ms time-out, release, report, exit")
    for name in RTT_SCENARIOS:
        runs = json.load(open(os.path.join(directory, name + ".json")))
        pcap = os.path.join(directory, name + ".pcap")
        requests = capture.echo_requests(pcap, LAB_SOURCE, LAB_DESTINATION)
        answers = answers_by_request(capture.echo_answers(pcap, LAB_SOURCE, LAB_DESTINATION))
        worst, any_order, signed, counts = [], [], [], collections.Counter()
        out_of_order = unanswered = 0
        for number, run in enumerate(runs):
            run["out"] = os.path.join(directory, os.path.basename(run["out"]))
            for problem in run["problems"]:
                problems.append(f"{name} run {number}: {problem}")
            try:
                compared, mismatches, in_order = cells_against_wire(run, requests, answers)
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
            counts.update(min(d, 2) for d in differences)
            worst.append(max(differences))
            any_order.append(max(cell_difference(shown, other) for shown, _, row in compared
                                 for other in row))
            signed += [shown - wire for shown, wire, _ in compared]
        if not worst:
            continue
        title = titles[name]
        table.add(f"RTT |cell - wire|, {title}", "ms", worst, "0 or 1 ms",
                  max(worst) <= 1 and unanswered == 0,
                  f"{sum(counts.values())} answered cells: {counts[0]} at 0, {counts[1]} at 1, "
                  f"{counts[2]} over 1 ms"
                  + (f"; {unanswered} unanswered on the wire" if unanswered else ""))
        table.add(f"  cell - exact wire round trip, {title}", "ms", signed, "", None,
                  "the cell's whole ms against the wire's round trip; a cell is cut to whole ms")
        table.add(f"  |cell - wire|, any probe of the row, {title}", "ms", any_order, "", None,
                  "each cell against each probe of its TTL, whatever their start order"
                  + (f"; sequence numbers out of start order in {out_of_order} run(s)"
                     if out_of_order else ""))
    table.show()
    print("PASS/MISS: wall and CPU by the median ratio of a run to the platform floor measured "
          "right before it; report phase and memory by their median; the spacing by the median "
          "and the 99th percentile of all gaps; the RTT by the largest difference of any cell "
          "of any run")
    if table.misses:
        print(f"missed: {', '.join(table.misses)}")
    else:
        print("every target holds")
    for problem in problems:
        print(f"COULD NOT MEASURE: {problem}")
    return 1 if problems else 0


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    command, args = argv[1], argv[2:]
    if command == "runs" and len(args) in (6, 8):
        return command_runs(args[0], args[1], int(args[2]), *args[3:])
    if command == "busy" and len(args) == 2:
        return command_busy(int(args[0]), int(args[1]))
    if command == "report" and len(args) == 3:
        return command_report(args[0], float(args[1]), float(args[2]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
