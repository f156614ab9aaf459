"""The bench's table of figures: each figure's median, minimum and maximum
beside its target, PASS or MISS."""

import statistics


def spread(values):
    """median, minimum, maximum"""
    return statistics.median(values), min(values), max(values)


def percentile_99(values):
    """The 99th percentile, between the two nearest values (numpy's linear)."""
    if len(values) == 1:
        return values[0]
    return statistics.quantiles(values, n=100, method="inclusive")[98]


class Table:
    def __init__(self):
        self.lines = []
        self.misses = []

    def add(self, name, unit, values, target_text, holds, note=""):
        """A figure; HOLDS is None for one that is only shown."""
        median, low, high = spread(values)
        fmt = {"s": "{:.3f}", "count": "{:.0f}"}.get(unit, "{:.2f}")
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
