"""Ctrl-C during a long call: the call stops with KeyboardInterrupt long
before it would have ended, the file it was to replace keeps its old
content and no temporary file is left beside it. Each case runs in a child
interpreter that the test interrupts with SIGINT."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD

# The child says "ready" when the call to be interrupted is about to start,
# and ends with status 3 and the time of the KeyboardInterrupt.
CHILD = textwrap.dedent(
    """
    import sys, time
    sys.path.insert(0, sys.argv[1])
    import kiv
    grid, phase, out = float(sys.argv[2]), sys.argv[3], sys.argv[4]
    try:
        if phase == "build":
            print("ready", flush=True)
        s = kiv.make_volume_source_space(grid_mm=grid)
        if phase == "write":
            print("ready", flush=True)
        kiv.write_source_spaces(out, s, overwrite=True)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.time(), flush=True)
        sys.exit(3)
    """
)

# (phase interrupted, grid spacing, seconds after "ready"): a build of a
# fine grid takes over ten seconds here, the write of a finer grid several.
CASES = [("build", 0.6, 1.0), ("write", 0.8, 0.5)]


@pytest.mark.parametrize("phase, grid, delay", CASES, ids=[c[0] for c in CASES])
def test_sigint_stops_the_call_and_keeps_the_old_output(tmp_path, phase, grid, delay):
    out = tmp_path / "out.vsk"
    out.write_bytes(b"the old output")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, str(BUILD / "python"), str(grid), phase, str(out)],
        stdout=subprocess.PIPE,
        text=True,
        env=dict(os.environ, KIV_ROOT=str(BUILD)),
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        words = child.stdout.read().split()
        child.wait(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 3 and words[0] == "interrupted", words
    # The uninterrupted call runs for many seconds more; a generous bound
    # that still tells an interrupt from the call's end.
    assert float(words[1]) - sent < 3.0
    assert out.read_bytes() == b"the old output"
    assert sorted(os.listdir(tmp_path)) == ["out.vsk"]


def test_an_interrupted_call_leaves_the_next_one_alone(tmp_path):
    """The flag belongs to the interrupted call: the next call runs to its end."""
    script = textwrap.dedent(
        """
        import os, signal, sys, threading
        sys.path.insert(0, sys.argv[1])
        import kiv
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            kiv.make_volume_source_space(grid_mm=0.6)
            sys.exit("not interrupted")
        except KeyboardInterrupt:
            pass
        s = kiv.make_volume_source_space(grid_mm=10)
        kiv.write_source_spaces(sys.argv[2], s)
        print(s.nuse)
        """
    )
    out = tmp_path / "after.vsk"
    r = subprocess.run(
        [sys.executable, "-c", script, str(BUILD / "python"), str(out)],
        capture_output=True,
        text=True,
        env=dict(os.environ, KIV_ROOT=str(BUILD)),
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) > 0 and out.stat().st_size > 0
