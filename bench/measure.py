#!/usr/bin/env python3
"""Runs a command N times; prints the median wall time (ms) and the largest
peak RSS (KiB) of the runs, tab-separated."""
import os
import statistics
import subprocess
import sys
import time


def main():
    runs = int(sys.argv[1])
    cmd = sys.argv[2:]
    times, rss = [], 0
    for _ in range(runs):
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        times.append((time.perf_counter() - t0) * 1000)
        if status != 0:
            print("command failed: " + " ".join(cmd), file=sys.stderr)
            sys.exit(1)
        rss = max(rss, usage.ru_maxrss)
    print("%.1f\t%d" % (statistics.median(times), rss))


main()
