"""Read timings of the Python package for bench_read, which runs this script
and prints the figures beside the library's own:

  bench_read.py FILE RUNS

Prints one line per measure, "NAME WALL CPU" (medians in seconds, CPU time
of the process): a plain read of the file's bytes into memory, the whole
file read into numpy (the interpolator's arrays as views), and the read
with interpolator=False."""

import sys

import kiv
from bench_figures import measure


def plain_read(path):
    with open(path, "rb", buffering=0) as f:
        assert len(f.read()) > 0


def numpy_read(path):
    (s,) = kiv.read_source_spaces(path)
    parts = s._interpolator_parts()
    assert s.rr.nbytes > 0 and parts[2].nbytes > 0


def numpy_read_skip(path):
    (s,) = kiv.read_source_spaces(path, interpolator=False)
    assert s.rr.nbytes > 0


def main():
    path, runs = sys.argv[1], int(sys.argv[2])
    plain_read(path)  # into the page cache
    numpy_read(path)
    measure("plain_read", runs, lambda: plain_read(path))
    measure("numpy_read", runs, lambda: numpy_read(path))
    measure("numpy_read_skip", runs, lambda: numpy_read_skip(path))


main()
