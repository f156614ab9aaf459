"""Figures from the capture of the source's link: when each run's echo
requests left, their spacing, the time from the run's start to the first and
from the last to the run's end, and the report phase, from the end of the
probes to the last byte the program wrote."""

import statistics

from table import percentile_99

# The median gap between two requests may differ from the spacing by this
# much (ms), and so may the 99th percentile of the gaps' distance from it.
SPACING_TOLERANCE_MS = 1
# The report phase's median, ms.
REPORT_PHASE_LIMIT_MS = 5


def requests_of(run, requests, probes):
    """The echo requests that left during RUN, in the order they left."""
    mine = [r for r in requests if run["start_real"] <= r.stamp <= run["end_real"]]
    if len(mine) != probes:
        raise ValueError(f"want {probes} echo requests in the run, the capture holds {len(mine)}")
    return mine


def wire_of(run, requests, probes):
    """(the gaps between the run's requests in ms, its last request to its
    end in ms, its start to its first request in ms, its last request's
    stamp)"""
    mine = [r.stamp for r in requests_of(run, requests, probes)]
    gaps = [(b - a) * 1000 for a, b in zip(mine, mine[1:])]
    return (gaps, (run["end_real"] - mine[-1]) * 1000, (mine[0] - run["start_real"]) * 1000,
            mine[-1])


def first_row_offset(output):
    # The banner line and the empty line after it come first.
    return output.index(b"\n", output.index(b"\n") + 1) + 1


def pipe_ms(run):
    """The first hop row's arrival to the last byte, on the reader's clock."""
    offset = first_row_offset(open(run["out"], "rb").read())
    seen = 0
    for arrived, size in run["chunks"]:
        if seen + size > offset:
            return (run["chunks"][-1][0] - arrived) * 1000
        seen += size
    raise ValueError("no hop row in the output")


def report_phase_figures(table, scenarios):
    for scenario in scenarios:
        if "wires" not in scenario:
            continue
        runs = scenario["runs"]
        # The scheduler's wait ends with the last task: after the pause that
        # follows the last start when every probe is answered at once, after
        # the last request's time-out when the destination is silent.
        wait = scenario["last_probe_ms"] / 1000
        phases = [(run["chunks"][-1][0] + run["start_real"] - run["start_mono"] - last - wait) * 1000
                  for run, (_, _, _, last) in zip(runs, scenario["wires"])]
        on_pipe = statistics.median(pipe_ms(run) for run in runs)
        table.add(f"report phase, {scenario['title']}", "ms", phases, f"< {REPORT_PHASE_LIMIT_MS}",
                  statistics.median(phases) < REPORT_PHASE_LIMIT_MS,
                  f"first row to last byte on the pipe: {on_pipe:.2f} ms median")


def spacing_figures(table, scenarios, spacing_ms):
    for scenario in scenarios:
        if "wires" not in scenario:
            continue
        wires, title = scenario["wires"], scenario["title"]
        gaps = [gap for gap_list, _, _, _ in wires for gap in gap_list]
        worst = [max(abs(g - spacing_ms) for g in gap_list) for gap_list, _, _, _ in wires]
        where = [max(range(len(gap_list)), key=lambda k: abs(gap_list[k] - spacing_ms)) + 1
                 for gap_list, _, _, _ in wires]
        table.add(f"request spacing, {title}", "ms",
                  [statistics.median(gap_list) for gap_list, _, _, _ in wires],
                  f"{spacing_ms} +- {SPACING_TOLERANCE_MS}",
                  abs(statistics.median(gaps) - spacing_ms) <= SPACING_TOLERANCE_MS,
                  "median gap of each run")
        # A shared machine now and then delays one start by a few ms: the
        # spacing is judged by the 99th percentile, the worst gap only shown.
        p99 = [percentile_99([abs(g - spacing_ms) for g in gap_list]) for gap_list, _, _, _ in wires]
        all_p99 = percentile_99([abs(g - spacing_ms) for g in gaps])
        table.add(f"  99th percentile |gap - {spacing_ms} ms|, {title}", "ms", p99,
                  f"<= {SPACING_TOLERANCE_MS}", all_p99 <= SPACING_TOLERANCE_MS,
                  f"{all_p99:.2f} ms over all {len(gaps)} gaps")
        table.add(f"  worst |gap - {spacing_ms} ms|, {title}", "ms", worst, "", None,
                  f"worst after request {where}")
        table.add(f"start of run to first request, {title}", "ms",
                  [head for _, _, head, _ in wires], "", None,
                  "exec, loading, banner, ICMP library and handle")
        table.add(f"last request to end of run, {title}", "ms", [tail for _, tail, _, _ in wires],
                  "", None, f"the {scenario['last_probe_ms']} ms {scenario['last_probe_what']}, "
                  "release, report, exit")
