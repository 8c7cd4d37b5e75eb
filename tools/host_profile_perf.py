#!/usr/bin/python3
"""Where each thread's processor time goes in the host profile, by case and by library.

sorrelcut-host-profile --cpu prints to standard error, for every case of every round, the
stretch of CLOCK_MONOTONIC it measured ("measured 1920x1080 case 2 round 0: T0 to T1"). Recorded
with `perf record -k CLOCK_MONOTONIC -F FREQ`, the samples of each stretch tell which library
the graphics thread, the filters' worker and Mesa's rasteriser threads spent their time in:

    cd build && ../tests/run-with-display.sh perf record -k CLOCK_MONOTONIC -F 1000 -o host.perf \\
        -- ./bench/sorrelcut-host-profile --cpu --frames=150 --rounds=1 2>host.log
    /usr/bin/python3 ../tools/host_profile_perf.py host.perf host.log --frequency=1000 --frames=150

prints, per size, case and kind of thread, the milliseconds per frame (samples / frequency /
frames, summed over the rounds and divided by their number) and the libraries that took them.
"""

import argparse
import collections
import re
import subprocess
import sys

CASES = {0: "no filter", 1: "Color Correction", 2: "segmentation", 3: "enhancement"}
WINDOW = re.compile(r"measured (\S+) case (\d) round (\d+): ([\d.]+) to ([\d.]+)")
SAMPLE = re.compile(r"\s*(.+?)\s+\d+\s+([\d.]+):\s+[0-9a-f]+\s+\((.*)\)")


def thread_kind(comm):
    if comm.startswith("libobs: graphic"):
        return "graphics"
    if comm.startswith("llvmpipe"):
        return "rasteriser"
    if comm.startswith("sorrelcut-work"):
        return "worker"
    return None


def library_name(dso):
    name = dso.rsplit("/", 1)[-1]
    # perf's name for code compiled at run time: here the rasteriser's shaders.
    return "shaders compiled at run time" if re.fullmatch(r"perf-\d+\.map", name) else name


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("perf_data")
    parser.add_argument("profile_log", help="the host profile's standard error")
    parser.add_argument("--frequency", type=float, default=1000.0)
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--libraries", type=int, default=6, help="libraries shown per line")
    args = parser.parse_args()

    windows = []
    rounds = collections.Counter()
    with open(args.profile_log) as log:
        for line in log:
            m = WINDOW.match(line)
            if m:
                key = (m[1], CASES[int(m[2])])
                windows.append((float(m[4]), float(m[5]), key))
                rounds[key] += 1
    if not windows:
        sys.exit(f"no measured stretches in {args.profile_log}: was it the standard error of --cpu?")
    windows.sort()

    script = subprocess.run(["perf", "script", "-i", args.perf_data, "-F", "comm,tid,time,ip,dso"],
                            capture_output=True, text=True, check=True).stdout
    samples = collections.defaultdict(collections.Counter)
    for line in script.splitlines():
        m = SAMPLE.match(line)
        if not m:
            continue
        kind = thread_kind(m[1])
        if kind is None:
            continue
        time = float(m[2])
        for start, end, key in windows:
            if start <= time <= end:
                samples[key + (kind,)][library_name(m[3])] += 1
                break

    print("| size | case | thread | ms per frame | of which, by library (ms per frame) |")
    print("|---|---|---|---|---|")
    for size, case, kind in sorted(samples, key=lambda k: (int(k[0].split("x")[0]), k[1], k[2])):
        counts = samples[(size, case, kind)]
        scale = 1000.0 / args.frequency / args.frames / rounds[(size, case)]
        libraries = ", ".join(f"{name} {n * scale:.2f}"
                              for name, n in counts.most_common(args.libraries))
        print(f"| {size} | {case} | {kind} | {sum(counts.values()) * scale:.2f} | {libraries} |")


if __name__ == "__main__":
    main()
