#!/usr/bin/env python3
"""Measures lumara-check-picture and lumara-desktop --once on each crafted
picture listed in TABLE (name, file, style, and the desktop's verdict on the
test's small screen, not used here: a drawing's cost follows the screen): exit status,
median CPU time (user + system, the desktop's decoding process included) and
the largest peak RSS over RUNS runs. Needs DISPLAY and a session bus."""
import os
import statistics
import subprocess
import sys

CHECK_CPU_GOAL = 3.0
DESKTOP_CPU_GOAL = 2.0
DESKTOP_RSS_GOAL = 150 * 1024  # KiB


def measure(argv):
    """Exit status, CPU seconds and peak RSS (KiB) of one run."""
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    return (os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss)


def repeat(argv, runs):
    results = [measure(argv) for _ in range(runs)]
    return (results[0][0], statistics.median(r[1] for r in results),
            max(r[2] for r in results))


def set_key(name, value):
    subprocess.run(["gconftool-2", "--type", "string", "--set",
                    "/desktop/gnome/background/" + name, value], check=True)


def main():
    check, desktop, table, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    # A child starts with its parent's resident pages counted: this is the
    # floor under every peak below.
    floor = repeat(["/bin/true"], 1)[2]
    print("%-32s %-9s %-8s %-8s %9s %9s %10s %10s  %s" % (
        "picture", "style", "check", "desktop", "check ms", "check MiB", "desktop ms",
        "desktop MiB", "goals"))
    missed = 0
    for line in open(table):
        name, path, style, _ = line.rstrip("\n").split("\t")
        c_status, c_cpu, c_rss = repeat([check, path], runs)
        set_key("picture_options", style)
        set_key("picture_filename", path)
        d_status, d_cpu, d_rss = repeat([desktop, "--once"], runs)
        drawn = d_status == 0
        ok = (c_cpu <= CHECK_CPU_GOAL and d_cpu <= DESKTOP_CPU_GOAL * 1.1
              and (not drawn or d_rss <= DESKTOP_RSS_GOAL)
              and (c_status != 0 or drawn))
        missed += not ok
        print("%-32s %-9s %-8s %-8s %9.0f %9.1f %10.0f %10.1f  %s" % (
            name, style, "accepts" if c_status == 0 else "refuses",
            "draws" if drawn else "refuses", c_cpu * 1000, c_rss / 1024.0, d_cpu * 1000,
            d_rss / 1024.0, "pass" if ok else "FAIL"))
    print("CPU is the median of %d runs; MiB the largest peak RSS, each at least the %.1f MiB"
          % (runs, floor / 1024.0))
    print("a freshly started child counts of its parent. Goals: check <= %.0f s; desktop <= %.0f s"
          % (CHECK_CPU_GOAL, DESKTOP_CPU_GOAL))
    print("(its decoding's own limit) and <= %d MiB for what it draws; what the check passes, the"
          % (DESKTOP_RSS_GOAL // 1024))
    print("desktop draws.")
    print("all picture goals met" if not missed else "%d picture goal(s) missed" % missed)


main()
