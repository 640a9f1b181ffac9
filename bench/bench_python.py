"""Timings of the Python package for bench_python, which runs this script and
prints the figures beside the library's and the tool's own:

  bench_python.py read FILE RUNS         read FILE into numpy
  bench_python.py build VOLUME OUT RUNS  build the default sphere with
                                         --mri VOLUME and write it to OUT
  bench_python.py discrete OUT N RUNS    build from an (N, 6) array of
                                         positions and orientations and
                                         write it to OUT; also counts the
                                         files the build leaves besides OUT

Prints one line per measure, "NAME WALL CPU" (medians in seconds; CPU time
of every thread of the process and of the children it waited for, such as
the gzip that decompresses a .vxz, as for the tool's run)."""

import os
import shutil
import sys
import tempfile

import numpy

import kiv

from bench_figures import measure


def read_views(path):
    (s,) = kiv.read_source_spaces(path)
    parts = s._interpolator_parts()
    assert parts[2].nbytes > 0
    return s, parts


def read_scipy(path):
    (s,) = kiv.read_source_spaces(path)
    assert s.interpolator.nnz > 0


def main():
    what = sys.argv[1]
    if what == "read":
        path, runs = sys.argv[2], int(sys.argv[3])
        read_views(path)  # the file into the page cache, as for the library's read
        measure("read_views", runs, lambda: read_views(path), children=True)
        measure("read_scipy", runs, lambda: read_scipy(path), children=True)
    elif what == "build":
        volume, out, runs = sys.argv[2], sys.argv[3], int(sys.argv[4])

        def build():
            kiv.write_source_spaces(out, kiv.make_volume_source_space(mri=volume), overwrite=True)

        measure("build", runs, build, children=True)
    elif what == "discrete":
        out, n, runs = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
        rng = numpy.random.default_rng(7)
        rows = numpy.hstack([rng.uniform(-80, 80, (n, 3)), rng.normal(size=(n, 3))])
        # A build writes nothing but its output: temporary files go to a
        # directory of this run's own, watched with the output's directory.
        private = tempfile.mkdtemp(prefix="kiv-bench-")
        os.environ["TMPDIR"] = tempfile.tempdir = private
        watched = {os.path.dirname(os.path.abspath(out)), private}
        before = {d: set(os.listdir(d)) for d in watched}

        def discrete():
            kiv.write_source_spaces(out, kiv.make_discrete_source_space(rows), overwrite=True)

        measure("discrete", runs, discrete, children=True)
        left = sum(len(set(os.listdir(d)) - before[d]) for d in watched)
        left -= int(os.path.exists(out))
        print("discrete_files_besides_output", left, 0, flush=True)
        shutil.rmtree(private, ignore_errors=True)


if __name__ == "__main__":
    main()
