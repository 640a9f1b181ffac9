"""Time of kiv.SourceSpace.from_arrays for a million points, beside what
numpy takes to copy the same arrays once, and of the copies that make a
space a value (copy, pickle round trip beside numpy's for as many bytes,
restrict).

  PYTHONPATH=build/python /usr/bin/python3 bench/bench_from_arrays.py [RUNS]

Prints one line per measure: "NAME POINTS SECONDS" (the median of RUNS,
default 5)."""

import pickle
import statistics
import sys
import time

import numpy

import kiv


def measure(name, n, runs, work):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        work()
        times.append(time.perf_counter() - t0)
    print(name, n, f"{statistics.median(times):.4f}", flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    dims = (100, 100, 100)
    n = int(numpy.prod(dims))
    step = 0.002
    idx = numpy.indices(dims).reshape(3, -1, order="F").T
    rr = (idx * step - 0.1).astype(numpy.float32)
    nn = numpy.tile(numpy.float32([0, 0, 1]), (n, 1))
    inuse = (numpy.linalg.norm(rr, axis=1) < 0.09).astype(numpy.int32)
    affine = numpy.diag([step, step, step, 1.0])
    affine[:3, 3] = -0.1

    measure("numpy_copy_of_the_arrays", n, runs, lambda: (rr.copy(), nn.copy(), inuse.copy()))
    measure("from_arrays_discrete", n, runs,
            lambda: kiv.SourceSpace.from_arrays(rr, nn, inuse))
    measure("from_arrays_grid", n, runs,
            lambda: kiv.SourceSpace.from_arrays(rr, nn, inuse, grid_shape=dims,
                                                grid_affine=affine))
    grid = kiv.SourceSpace.from_arrays(rr, nn, inuse, grid_shape=dims, grid_affine=affine)
    measure("copy_grid", n, runs, grid.copy)
    measure("pickle_round_trip_grid", n, runs, lambda: pickle.loads(pickle.dumps(grid, -1)))
    # The floor: numpy's own round trip of as many bytes as the space's pickle.
    same = numpy.zeros(len(pickle.dumps(grid, -1)), numpy.uint8)
    measure("pickle_round_trip_numpy_same_bytes", n, runs,
            lambda: pickle.loads(pickle.dumps(same, -1)))
    half = rr[:, 0] < 0
    measure("restrict_grid", n, runs, lambda: grid.restrict(half))


if __name__ == "__main__":
    main()
