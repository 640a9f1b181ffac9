"""A grid too fine for the memory that the process can have is refused at
once with MemoryError, before the build, and the interpreter lives on: in
a child process under an address-space limit (ulimit -v), as a notebook
kernel on a small machine would meet it."""

import json
import subprocess
import sys

import pytest

from conftest import tool_env

LIMIT = 4_000_000 * 1024  # ulimit -v 4000000

CHILD = r"""
import json, resource, sys, threading
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.path[:0] = json.loads(sys.argv[2])
import kiv, logging
kwargs = json.loads(sys.argv[3])
seen = {"warned": []}
# Warnings to the test rather than to logging's last resort on stderr.
keep = logging.Handler()
keep.emit = lambda record: seen["warned"].append(record.getMessage())
logging.getLogger("kiv").addHandler(keep)

def call():
    try:
        kiv.make_volume_source_space(**kwargs)
        seen["type"] = "none"
    except BaseException as e:
        seen["type"], seen["message"] = type(e).__name__, str(e)

if sys.argv[4] == "thread":
    worker = threading.Thread(target=call)
    worker.start()
    worker.join()
else:
    call()
# Still usable after the refusal.
seen["after"] = kiv.make_volume_source_space(grid_mm=20).nuse
print(json.dumps(seen))
"""

# The sphere's box at each spacing; the default radius is 90 mm.
CASES = [
    ({"grid_mm": 0.3}, 217081801),
    ({"grid_mm": 0.005, "radius_mm": 2}, 517781627),
    ({"grid_mm": 0.01, "radius_mm": 2}, 65450827),
    ({"grid_mm": 0.5}, 47045881),
]


def refused(kwargs, where):
    r = subprocess.run(
        [sys.executable, "-c", CHILD, str(LIMIT), json.dumps(sys.path), json.dumps(kwargs),
         where],
        env=tool_env(), capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    return json.loads(r.stdout)


@pytest.mark.parametrize("kwargs,points", CASES, ids=[str(c[0]) for c in CASES])
def test_grid_too_large_raises_memory_error(kwargs, points):
    seen = refused(kwargs, "main")
    assert seen["type"] == "MemoryError", seen
    head = f"The grid of {points} points needs about "
    tail = " this process can have. Use a coarser --grid."
    message = seen["message"]
    assert message.startswith(head) and message.endswith(tail), message
    need, have = message[len(head):-len(tail)].split(" of memory, more than the ")
    assert need.endswith(" GB") and float(need[:-3]) > 4.0, message
    assert have.endswith((" GB", " MB")), message
    assert seen["after"] > 0
    # Said before the refusal: such a grid looks like metres.
    assert [w for w in seen["warned"] if "is below 1 mm" in w]


def test_refusal_on_a_worker_thread():
    seen = refused({"grid_mm": 0.005, "radius_mm": 2}, "thread")
    assert seen["type"] == "MemoryError", seen
    assert "Use a coarser --grid." in seen["message"]
    assert seen["after"] > 0

