"""Figures from the kernel's accounting of each run (run_measured): its wall
time against the platform floor's, its CPU time against the packet floor's
with what the rest is made of, and its peak memory. Each run is set against
the floors measured right before it."""

import statistics

# A run's wall time may exceed its platform floor's by this factor.
WALL_FLOOR_FACTOR = 1.005
# A run's CPU time (user + system) may be this many times its packet
# floor's, which makes the same threads, pauses and packets with nothing
# else; what the program spends beyond that is its own (rest_figures). By the
# median ratio, as the wall time is judged. Measured in the lab's chain, 25
# runs each: 1.24 on two CPUs and 1.34 on fifteen, single runs from 0.89 to
# 2.22, so that a median of five stays below this.
CPU_FLOOR_FACTOR = 1.75
# Peak resident memory, MiB.
RSS_LIMIT_MIB = 8


def floor_values(runs, floor, what):
    return [run["floors"][floor][what] for run in runs]


def median_ratio(values, floors):
    ratios = [value / max(floor, 1e-9) for value, floor in zip(values, floors)]
    return statistics.median(ratios), max(ratios)


def wall_figures(table, scenarios):
    for scenario in scenarios:
        runs = scenario["runs"]
        walls = [run["end_mono"] - run["start_mono"] for run in runs]
        floors = floor_values(runs, "platform", "wall")
        ratio, worst = median_ratio(walls, floors)
        nominal = scenario["nominal_s"]
        table.add(f"wall, {scenario['title']}", "s", walls,
                  f"<= {WALL_FLOOR_FACTOR} x platform floor", ratio <= WALL_FLOOR_FACTOR,
                  f"ratio to platform floor {ratio:.4f} (max {worst:.4f}); "
                  f"to {nominal:.2f} s {statistics.median(walls) / nominal:.4f} "
                  f"(max {max(walls) / nominal:.4f})")
        table.add(f"  platform floor, {scenario['title']}", "s", floors, "", None,
                  f"{scenario['starts']} thread starts, each with its pause, then the wait"
                  + scenario["floor_note"])
        table.add(f"  packet floor, {scenario['title']}", "s",
                  floor_values(runs, "packet", "wall"), "", None,
                  "the same, each thread with a ping socket, one send, one poll, one read")


def cpu_figures(table, scenarios):
    for scenario in scenarios:
        runs, title = scenario["runs"], scenario["title"]
        cpu = [(run["user_us"] + run["system_us"]) / 1000 for run in runs]
        packet = [us / 1000 for us in floor_values(runs, "packet", "cpu_us")]
        platform = [us / 1000 for us in floor_values(runs, "platform", "cpu_us")]
        ratio, worst = median_ratio(cpu, packet)
        user = statistics.median(run["user_us"] / 1000 for run in runs)
        table.add(f"CPU user+system, {title}", "ms", cpu,
                  f"<= {CPU_FLOOR_FACTOR} x packet floor", ratio <= CPU_FLOOR_FACTOR,
                  f"ratio to packet floor {ratio:.2f} (max {worst:.2f}); user {user:.1f} ms median; "
                  f"to platform floor {median_ratio(cpu, platform)[0]:.2f}")
        table.add(f"  packet floor CPU, {title}", "ms", packet, "", None,
                  "its thread starts, pauses, wait, sockets, sends, polls and reads")
        table.add(f"  platform floor CPU, {title}", "ms", platform, "", None,
                  "its thread starts, pauses and wait")
        table.add(f"  beyond the packet floor, {title}", "ms",
                  [ms - floor for ms, floor in zip(cpu, packet)], "", None,
                  "the run's CPU less its packet floor's: the rows below")
        rest_figures(table, scenario)


def rest_figures(table, scenario):
    """What the program does that its packet floor does not, counted by the
    kernel for both: each answer is read by the one receiver of the
    program's shared socket, which wakes from its poll, drains the queue
    (its last read finds it empty) and wakes the waiting call, where the
    floor's thread reads its own socket; and the program loads more."""
    runs, title, probes = scenario["runs"], scenario["title"], scenario["starts"]
    switches = [run["switches"] for run in runs]
    extra = [mine - floor for mine, floor in zip(switches, floor_values(runs, "packet", "switches"))]
    table.add(f"  context switches, {title}", "count", switches, "", None,
              f"{statistics.median(extra) / probes:.1f} per probe beyond the packet floor's: the "
              "receiver hands each answer to its waiting call; a floor thread reads its own socket")
    faults = [run["minor_faults"] for run in runs]
    table.add(f"  page faults, {title}", "count", faults, "", None,
              f"{statistics.median(faults) - statistics.median(floor_values(runs, 'packet', 'minor_faults')):.0f} "
              "beyond the packet floor's: the program's and its ICMP library's loading and memory")


def memory_figures(table, scenarios):
    for scenario in scenarios:
        rss = [run["max_rss_kib"] / 1024 for run in scenario["runs"]]
        table.add(f"peak RSS, {scenario['title']}", "MiB", rss, f"< {RSS_LIMIT_MIB}",
                  statistics.median(rss) < RSS_LIMIT_MIB)
