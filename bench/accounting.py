"""Figures from the kernel's accounting of each run (run_measured): its wall
time against the platform floor's, its CPU time against the packet floor's,
and its peak memory. Each run is set against the floors measured right
before it."""

import statistics

# A run's wall time may exceed its platform floor's by this factor.
WALL_FLOOR_FACTOR = 1.005
# A run's CPU time (user + system) may be this many times its packet
# floor's, which makes the same threads, pauses and packets with nothing
# else: what the program spends beyond that is its own (the README's
# Benchmarks say what it is).
CPU_FLOOR_FACTOR = 1.5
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
        runs = scenario["runs"]
        cpu = [(run["user_us"] + run["system_us"]) / 1000 for run in runs]
        packet = [us / 1000 for us in floor_values(runs, "packet", "cpu_us")]
        platform = [us / 1000 for us in floor_values(runs, "platform", "cpu_us")]
        ratio, worst = median_ratio(cpu, packet)
        user = statistics.median(run["user_us"] / 1000 for run in runs)
        own = [ms - floor for ms, floor in zip(cpu, packet)]
        table.add(f"CPU user+system, {scenario['title']}", "ms", cpu,
                  f"<= {CPU_FLOOR_FACTOR} x packet floor", ratio <= CPU_FLOOR_FACTOR,
                  f"ratio to packet floor {ratio:.2f} (max {worst:.2f}); user {user:.1f} ms median; "
                  f"to platform floor {median_ratio(cpu, platform)[0]:.2f}")
        table.add(f"  packet floor CPU, {scenario['title']}", "ms", packet, "", None,
                  "its thread starts, pauses, wait, sockets, sends, polls and reads")
        table.add(f"  platform floor CPU, {scenario['title']}", "ms", platform, "", None,
                  "its thread starts, pauses and wait")
        table.add(f"  beyond the packet floor, {scenario['title']}", "ms", own, "", None,
                  "the run's CPU less its packet floor's")


def memory_figures(table, scenarios):
    for scenario in scenarios:
        rss = [run["max_rss_kib"] / 1024 for run in scenario["runs"]]
        table.add(f"peak RSS, {scenario['title']}", "MiB", rss, f"< {RSS_LIMIT_MIB}",
                  statistics.median(rss) < RSS_LIMIT_MIB)
