#!/usr/bin/env python3
"""Runs and figures for bench/run.sh, on top of the route lab's checks.

  trace_bench.py runs OUT NS COUNT MEASURER WANT PROGRAM
                 [PLATFORM_FLOOR THREAD_MS PACKET_FLOOR DESTINATION]
      COUNT runs of PROGRAM in namespace NS, each under run_measured; every
      chunk that arrives on the program's standard output pipe is stamped with
      CLOCK_MONOTONIC in this reader. Each output is checked against WANT (a
      template of the route lab). With the floors, right before each run one
      run of the platform floor with THREAD_MS and one of the packet floor
      to DESTINATION, started the same way, so that a run and its floors meet
      the machine in the same state. Writes the runs to OUT (JSON).
  trace_bench.py report DIR SCHEDULE SOURCE DESTINATION
      Prints the figures from DIR/{chain,silent,rtt,rtt-busy}.json and the
      captures DIR/{chain,silent,rtt,rtt-busy}.pcap of the link of SOURCE,
      which traced DESTINATION, with the schedule that the file SCHEDULE
      holds (bench_schedule's): the wall times beside their platform floors
      and the schedule's nominal floors (accounting.py), the CPU times
      beside their packet floors with the context switches and page faults
      that make up the rest, the peak memory; the report phase and the
      requests' spacing (wire.py); every answered time cell of the rtt runs
      against its probe's round trip on the wire (round_trips.py). Exit
      status 1 when some figure could not be measured.
"""

import json
import os
import sys

# Importing the lab's and the bench's modules must leave no bytecode in the
# source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
import accounting  # noqa: E402
import capture  # noqa: E402  (the route lab's capture reader)
import round_trips  # noqa: E402
import runs  # noqa: E402
import wire  # noqa: E402
from table import Table  # noqa: E402

TITLES = {"chain": "all-answering chain", "silent": "silent destination",
          "rtt": "delayed link", "rtt-busy": "delayed link, 2 busy loops per CPU"}
# The scenarios run beside the floors, and those whose time cells are judged
# against the wire.
FLOOR_SCENARIOS = ("chain", "silent")
RTT_SCENARIOS = ("rtt", "rtt-busy")


def load_scenario(directory, name, source, destination, problems):
    scenario_runs = json.load(open(os.path.join(directory, name + ".json")))
    for number, run in enumerate(scenario_runs):
        # The folder may have been moved since (BENCH_KEEP).
        run["out"] = os.path.join(directory, os.path.basename(run["out"]))
        problems += [f"{name} run {number}: {problem}" for problem in run["problems"]]
    pcap = os.path.join(directory, name + ".pcap")
    return {"name": name, "title": TITLES[name], "runs": scenario_runs,
            "requests": capture.echo_requests(pcap, source, destination),
            "answers": capture.echo_answers(pcap, source, destination)}


def with_schedule(scenario, schedule, problems):
    """A floor scenario with what its schedule makes of it: its nominal floor,
    the last probe's end after the last start, and its requests on the wire."""
    probes, spacing, timeout = (schedule["probes"], schedule["spacing_ms"],
                                schedule["echo_timeout_ms"])
    answered = scenario["name"] == "chain"
    # Every probe answered at once: the last start and its pause; the
    # destination silent: the last start and its probe's time-out.
    scenario["last_probe_ms"] = spacing if answered else timeout
    scenario["last_probe_what"] = "pause, the wait" if answered else "time-out"
    scenario["nominal_s"] = ((probes - 1) * spacing + scenario["last_probe_ms"]) / 1000
    scenario["starts"] = probes
    scenario["floor_note"] = "" if answered else f", each thread pausing {timeout} ms"
    try:
        scenario["wires"] = [wire.wire_of(run, scenario["requests"], probes)
                             for run in scenario["runs"]]
    except ValueError as error:
        problems.append(f"{scenario['name']} capture: {error}")
    return scenario


def command_report(directory, schedule_path, source, destination):
    schedule = json.load(open(schedule_path))
    table, problems = Table(), []
    floored = [with_schedule(load_scenario(directory, name, source, destination, problems),
                             schedule, problems) for name in FLOOR_SCENARIOS]
    delayed = [load_scenario(directory, name, source, destination, problems)
               for name in RTT_SCENARIOS]
    accounting.wall_figures(table, floored)
    wire.report_phase_figures(table, floored)
    accounting.cpu_figures(table, floored)
    accounting.memory_figures(table, floored)
    wire.spacing_figures(table, floored, schedule["spacing_ms"])
    round_trips.round_trip_figures(table, delayed, schedule, problems)
    table.show()
    print("PASS/MISS: wall by the median ratio of a run to the platform floor measured right "
          "before it, CPU by that to the packet floor; report phase and memory by their median; "
          "the spacing by the median and the 99th percentile of all gaps; the RTT by the largest "
          "difference of any cell of any run")
    if table.misses:
        print(f"missed: {', '.join(table.misses)}")
    else:
        print("every target holds")
    for problem in problems:
        print(f"COULD NOT MEASURE: {problem}")
    return 1 if problems else 0


def main(argv):
    command, args = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if command == "runs" and len(args) in (6, 10):
        out, ns, count, measurer, want, program = args[:6]
        floors = {}
        if len(args) == 10:
            floors = {"platform": [args[6], args[7]], "packet": [args[8], args[9]]}
        return runs.command_runs(out, ns, int(count), measurer, want, program, floors)
    if command == "report" and len(args) == 4:
        return command_report(*args)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
