"""Two threads at once get what one after the other gets, each with its own
error message."""

import threading

import numpy

import kiv
from conftest import body


def on_threads(n, work):
    """Runs work(k, start) on threads k = 0 ... n-1 and waits for them all;
    `start` is a barrier of the n threads."""
    start = threading.Barrier(n)
    threads = [threading.Thread(target=work, args=(k, start)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def in_threads(*calls):
    """Runs the calls at the same time, each on its own thread, a few times
    over; returns each call's results (a value or the exception)."""
    rounds = 3
    results = [[None] * rounds for _ in calls]

    def work(k, start):
        for r in range(rounds):
            start.wait()
            try:
                results[k][r] = calls[k]()
            except Exception as e:  # noqa: BLE001 - compared below
                results[k][r] = e

    on_threads(len(calls), work)
    return results


def same_space(a, b):
    for name in ("rr", "inuse", "neighbors"):
        numpy.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    ia, ib = a.interpolator, b.interpolator
    assert (ia is None) == (ib is None)
    if ia is not None:
        assert (ia != ib).nnz == 0


def test_builds_and_reads_at_once_equal_one_after_the_other(inputs, tool_outputs):
    calls = [
        lambda: kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=10,
                                             mri=inputs / "head.vxz"),
        lambda: kiv.make_volume_source_space(grid_mm=6),
        lambda: kiv.read_source_spaces(tool_outputs["mri"])[0],
    ]
    alone = [c() for c in calls]
    for k, runs in enumerate(in_threads(*calls)):
        for r in runs:
            assert isinstance(r, kiv.SourceSpace), r
            same_space(r, alone[k])


def test_each_thread_gets_its_own_message(tmp_path):
    # Quick failures, over and over on four threads: with one message for
    # the process, one thread's failure soon replaces or frees the message
    # that another is about to read.
    calls = [
        (lambda: kiv.read_source_spaces(tmp_path / "a.vsk"),
         f"{tmp_path}/a.vsk : No such file or directory"),
        (lambda: kiv.read_volume(tmp_path / "b.vxm"), f"{tmp_path}/b.vxm : No such file or directory"),
        (lambda: kiv.make_volume_source_space(grid_mm=0), "Grid spacing must be positive"),
        (lambda: kiv.make_volume_source_space(radius_mm=-1), "Radius must be positive"),
    ]
    seen = [set() for _ in calls]

    def work(k, start):
        start.wait()
        for _ in range(5000):
            try:
                calls[k][0]()
            except kiv.KivError as e:
                seen[k].add(str(e))

    on_threads(len(calls), work)
    assert seen == [{message} for _, message in calls]


def test_writes_and_pictures_at_once_equal_one_after_the_other(inputs, tool_outputs, tmp_path):
    # Each call prepares an output file beside its target and renames it in:
    # at once, every file still lands whole, and a refused target fails with
    # its own message while the others succeed.
    space = kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=10,
                                         mri=inputs / "head.vxz")
    (read,) = kiv.read_source_spaces(tool_outputs["bem"])
    (tmp_path / "dir.vsk").mkdir()

    def write(s, name):
        return lambda: (kiv.write_source_spaces(tmp_path / name, s, overwrite=True)
                        or body(tmp_path / name))

    def picture(name):
        def draw():
            kiv.plot_source_space(tool_outputs["mri"], tmp_path / name, slices=2)
            return (tmp_path / name).read_bytes()
        return draw

    calls = [write(space, "a.vsk"), write(space, "b.vsk"), write(read, "c.vsk"),
             picture("a.png"), picture("b.png"),
             lambda: kiv.write_source_spaces(tmp_path / "dir.vsk", read, overwrite=True)]
    alone = []
    for c in calls:
        try:
            alone.append(c())
        except kiv.KivError as e:
            alone.append(str(e))
    assert alone[-1] == f"{tmp_path}/dir.vsk is not a regular file"
    for k, runs in enumerate(in_threads(*calls)):
        for r in runs:
            assert (str(r) if isinstance(r, kiv.KivError) else r) == alone[k], k
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "a.png", "a.vsk", "b.png", "b.vsk", "c.vsk", "dir.vsk"]
