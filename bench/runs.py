"""Taking the bench's measurements: runs of the program and of its floors
under run_measured (the kernel's accounting of the child alone: times,
CPU, peak memory, context switches, page faults), with the program's standard output stamped chunk by
chunk on arrival."""

import json
import os
import subprocess
import time

import lab_check  # the route lab's own checks (tests/lab)


def run_once(ns, measurer, base, command):
    """One run of COMMAND in namespace NS under MEASURER; its output in
    BASE.out and BASE.err, the chunks of its standard output as (arrival on
    CLOCK_MONOTONIC in this reader, size) in order."""
    result_path = base + ".measure"
    with open(base + ".err", "wb") as err:
        child = subprocess.Popen(["ip", "netns", "exec", ns, measurer, result_path, *command],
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
    if len(fields) != 11:
        raise RuntimeError(f"{command[0]} in {ns}: no measurement (status {status}): "
                           f"{open(base + '.err', 'rb').read()[-300:]!r}")
    start_mono, end_mono, start_real, end_real = map(float, fields[:4])
    user_us, system_us, max_rss_kib, voluntary, involuntary, faults, code = map(int, fields[4:])
    return {"start_mono": start_mono, "end_mono": end_mono, "start_real": start_real,
            "end_real": end_real, "user_us": user_us, "system_us": system_us,
            "max_rss_kib": max_rss_kib, "switches": voluntary + involuntary,
            "minor_faults": faults, "status": code, "chunks": chunks,
            "out": base + ".out", "err": base + ".err"}


def floor_run(ns, measurer, base, command):
    """One run of a floor, which must end with status 0 and say nothing."""
    run = run_once(ns, measurer, base, command)
    said = open(run["err"], "rb").read()
    if run["status"] != 0 or said:
        raise RuntimeError(f"{' '.join(command)}: status {run['status']}: {said[-300:]!r}")
    return {"wall": run["end_mono"] - run["start_mono"],
            "cpu_us": run["user_us"] + run["system_us"], "switches": run["switches"],
            "minor_faults": run["minor_faults"]}


def command_runs(out, ns, count, measurer, want, program, floors):
    """COUNT runs of PROGRAM, each checked against WANT (a template of the
    route lab) and each right after one run of every floor of FLOORS
    ({name: command}), started the same way, so that a run and its floors
    meet the machine in the same state. Writes the runs to OUT (JSON)."""
    runs = []
    for number in range(count):
        base = f"{os.path.splitext(out)[0]}-{number}"
        measured_floors = {name: floor_run(ns, measurer, f"{base}-{name}", command)
                           for name, command in floors.items()}
        run = run_once(ns, measurer, base, [program])
        run["problems"] = lab_check.check_match(want, run["out"])
        if run["status"] != 0:
            run["problems"].insert(0, f"status {run['status']}, want 0")
        run["floors"] = measured_floors
        runs.append(run)
    json.dump(runs, open(out, "w"))
    return 0

