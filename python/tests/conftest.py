"""Shared fixtures: the build tree's package and programs, the test inputs,
the tool's outputs for them, the library's own read of a file, and a reader
of the tag sequence for comparing files.

The build tree is $KIV_BUILD_DIR, else build/ of the source tree; its
python/ directory holds the package, unless KIV_TEST_INSTALLED=1 asks for
the one the interpreter finds by itself (an installed package)."""

import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KIV_BUILD_DIR", SOURCE / "build")).resolve()
if os.environ.get("KIV_TEST_INSTALLED") != "1":
    sys.path.insert(0, str(BUILD / "python"))

TOOL = BUILD / "kiv_volume_source_space"
PLOT = BUILD / "kiv_plot_source_space"
SUPPORT = BUILD / "python" / "kiv_python_support"

# Tag kinds the comparisons look at.
FILE_ID = 100
BLOCK_START = 104
BLOCK_END = 105
COMMAND_LINE = 3551
KIV_BLOCK = 350
ENV_BLOCK = 358


def tool_env():
    env = dict(os.environ)
    env["KIV_ROOT"] = str(BUILD)
    return env


def run(program, args, cwd=None):
    return subprocess.run(
        [str(program)] + [str(a) for a in args],
        cwd=cwd,
        env=tool_env(),
        capture_output=True,
        text=True,
    )


def run_tool(args, cwd=None):
    """The tool's run; asserts success."""
    r = run(TOOL, args, cwd)
    assert r.returncode == 0, r.stderr
    return r


def tags(path):
    """The file's tags in link order: (position, kind, type, data)."""
    b = Path(path).read_bytes()
    out, pos = [], 0
    while True:
        kind, typ, size, nxt = struct.unpack(">iiii", b[pos : pos + 16])
        out.append((pos, kind, typ, b[pos + 16 : pos + 16 + size]))
        if nxt < 0:
            return out
        pos = pos + 16 + size if nxt == 0 else nxt


def block_kind(data):
    return struct.unpack(">i", data[:4])[0]


def body(path):
    """The file's bytes before the environment block, which is appended at
    the end, with what differs between any two runs masked: the file's
    identifier and the link from the top-level block to the environment
    block."""
    b = bytearray(Path(path).read_bytes())
    seq = tags(path)
    env = next(p for p, k, _, d in seq if k == BLOCK_START and block_kind(d) == ENV_BLOCK)
    top = next(p for p, k, _, d in seq if k == BLOCK_START and block_kind(d) == KIV_BLOCK)
    assert seq[0][1] == FILE_ID
    b[16:36] = bytes(20)
    b[top + 12 : top + 16] = bytes(4)
    return bytes(b[:env])


def command_line(path):
    return next(d for _, k, _, d in tags(path) if k == COMMAND_LINE).decode()


@pytest.fixture(scope="session")
def inputs(tmp_path_factory):
    """bem.vsk (inner skull 70 mm, sigma 0.3), inner.tri (the same skull),
    head.vxm/.vxz/.nii/.nii.gz (64^3, 4 mm), pos3.txt, pos6.txt."""
    d = tmp_path_factory.mktemp("inputs")
    subprocess.run([str(SUPPORT), "inputs", str(d)], check=True)
    (d / "pos3.txt").write_text("10 20 30\n# a comment\n-12.5 4 55.2\n0 0 60\n")
    (d / "pos6.txt").write_text("10 20 30 0 0 2\n-12.5 4 55.2 1 0 0\n0 0 60 0 1 1\n")
    return d


# The tool's runs that the tests read and rebuild: the tool's options, and
# the same in Python's keywords. {d} is the inputs directory.
ROADS = {
    "sphere": (["--grid", "10"], dict(grid_mm=10)),
    "sphere-all": (
        ["--origin", "5:-10:20", "--rad", "80", "--grid", "8.5", "--mindist", "3",
         "--exclude", "20", "--all"],
        dict(origin_mm=(5, -10, 20), radius_mm=80, grid_mm=8.5, mindist_mm=3,
             exclude_mm=20, all=True),
    ),
    "bem": (["--bem", "{d}/bem.vsk", "--grid", "7"], dict(bem="{d}/bem.vsk", grid_mm=7)),
    "surf": (["--surf", "{d}/inner.tri", "--grid", "9"], dict(surf="{d}/inner.tri", grid_mm=9)),
    "bem-to-surface": (
        ["--bem", "{d}/bem.vsk", "--grid", "6", "--mindist", "8", "--mindist-to", "surface"],
        dict(bem="{d}/bem.vsk", grid_mm=6, mindist_mm=8, mindist_to="surface"),
    ),
    "mri": (
        ["--bem", "{d}/bem.vsk", "--grid", "10", "--mri", "{d}/head.vxz"],
        dict(bem="{d}/bem.vsk", grid_mm=10, mri="{d}/head.vxz"),
    ),
    "mri-nifti": (
        ["--grid", "12", "--mri", "{d}/head.nii.gz"],
        dict(grid_mm=12, mri="{d}/head.nii.gz"),
    ),
}

DISCRETE = {
    "discrete": (["--pos", "{d}/pos3.txt"], dict()),
    "discrete-oriented": (["--pos", "{d}/pos6.txt", "--meters", "--head"],
                          dict(meters=True, head=True)),
}


def fill(value, d):
    if isinstance(value, str):
        return value.format(d=d)
    return value


@pytest.fixture(scope="session")
def tool_outputs(inputs, tmp_path_factory):
    """The tool's output file of each run in ROADS and DISCRETE, by name."""
    out = tmp_path_factory.mktemp("tool")
    files = {}
    for name, (args, _) in {**ROADS, **DISCRETE}.items():
        path = out / f"{name}.vsk"
        run_tool([fill(a, inputs) for a in args] + ["--src", path], cwd=out)
        files[name] = path
    return files


def library_read(path, tmp_path):
    """The library's own read of `path`: one dict of fields per source space
    (numpy arrays, numbers and strings)."""
    d = tmp_path / ("dump-" + Path(path).name)
    d.mkdir()
    r = subprocess.run([str(SUPPORT), "dump", str(path), str(d)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    spaces = []
    for k in range(len(list(d.glob("*.txt")))):
        fields = {}
        for line in (d / f"{k}.txt").read_text().splitlines():
            what, name, rest = line.split(" ", 2)
            if what == "scalar":
                fields[name] = float(rest)
            elif what == "string":
                fields[name] = rest
            else:
                dtype, count = rest.split()
                a = numpy.fromfile(d / f"{k}.{name}.bin", dtype=numpy.dtype(dtype))
                assert a.size == int(count)
                fields[name] = a
        spaces.append(fields)
    return spaces


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working directory (the environment record names it)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
