"""The measure of the Python benchmark scripts: one line "NAME WALL CPU"
(medians in seconds) for the C++ benchmark that runs the script and reads
the lines (bench/support/bench_timing.h)."""

import resource
import statistics
import time


def cpu_seconds(children):
    """User plus system time of every thread of the process, and with
    `children` of the children it waited for."""
    whos = [resource.RUSAGE_SELF]
    if children:
        whos.append(resource.RUSAGE_CHILDREN)
    total = 0.0
    for who in whos:
        u = resource.getrusage(who)
        total += u.ru_utime + u.ru_stime
    return total


def measure(name, runs, work, children=False):
    """Runs work() `runs` times and prints the medians of its wall clock
    and CPU time."""
    walls, cpus = [], []
    for _ in range(runs):
        w0, c0 = time.perf_counter(), cpu_seconds(children)
        work()
        walls.append(time.perf_counter() - w0)
        cpus.append(cpu_seconds(children) - c0)
    print(name, statistics.median(walls), statistics.median(cpus), flush=True)
