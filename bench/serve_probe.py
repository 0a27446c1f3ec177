#!/usr/bin/env python3
"""Starts lumara-server on a free loopback port and measures it as a client
would see it. Prints tab-separated:
  startup_ms   from exec until it says it is serving
  rss_kib      resident memory after each of the six pictures was fetched
  idle_ticks   CPU ticks (user + system) it used over IDLE seconds while
               nobody asked for anything, after the fetches
  idle_s       the length of that idle spell
  tick_hz      ticks per second
Usage: serve_probe.py SERVER IDLE_SECONDS [server options...]"""
import os
import subprocess
import sys
import time
import urllib.request

PATHS = [
    "/earth/mercator/1600.jpg",
    "/earth/peters/1600.jpg",
    "/earth/mollweide/1600.jpg",
    "/earth/rectangular/1600.jpg",
    "/earth/hemisphere/1600.jpg",
    "/moon/800.jpg",
]


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return int(fields[11]) + int(fields[12])


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    server, idle = sys.argv[1], float(sys.argv[2])
    t0 = time.perf_counter()
    proc = subprocess.Popen([server, "--address", "127.0.0.1", "--port", "0"] + sys.argv[3:],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = proc.stdout.readline()
        startup_ms = (time.perf_counter() - t0) * 1000
        if "serving on http://127.0.0.1:" not in line:
            print("lumara-server did not start: " + line.strip(), file=sys.stderr)
            sys.exit(1)
        base = line.strip().split("serving on ", 1)[1].rstrip("/")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        for path in PATHS:
            with opener.open(base + path, timeout=30) as r:
                r.read()
        time.sleep(0.2)
        rss = vm_rss_kib(proc.pid)
        before = cpu_ticks(proc.pid)
        time.sleep(idle)
        ticks = cpu_ticks(proc.pid) - before
        print("%.1f\t%d\t%d\t%.1f\t%d" % (startup_ms, rss, ticks, idle, os.sysconf("SC_CLK_TCK")))
    finally:
        proc.terminate()
        proc.wait(timeout=10)


main()
