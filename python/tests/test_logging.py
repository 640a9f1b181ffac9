"""The library's lines reach the logger "kiv" and nowhere else; verbose is a
shortcut for the level; the traps say so."""

import logging
import shutil
import subprocess
import sys
import textwrap

import numpy
import pytest

import kiv
from conftest import BUILD, TOOL, run


def child(script, tmp_path):
    """Runs `script` in a fresh interpreter whose file descriptor 2 is a
    file; returns its stdout and what reached descriptor 2."""
    err = tmp_path / "fd2"
    with open(err, "wb") as fd2:
        r = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            cwd=tmp_path, env={"PYTHONPATH": str(BUILD / "python"), "PATH": "/usr/bin:/bin"},
            stdout=subprocess.PIPE, stderr=fd2, text=True, timeout=120)
    assert r.returncode == 0, err.read_text()
    return r.stdout, err.read_bytes()


def test_progress_reaches_a_handler_and_nothing_reaches_fd2(tmp_path, bad_volume):
    out, fd2 = child(f"""
        import logging, kiv
        heard = []
        class Keep(logging.Handler):
            def emit(self, record):
                heard.append((record.levelno, record.getMessage()))
        logging.getLogger("kiv").addHandler(Keep())
        logging.getLogger("kiv").setLevel(logging.INFO)
        kiv.write_source_spaces("v.vsk", kiv.make_volume_source_space(grid_mm=12))
        kiv.make_discrete_source_space([[0.01, 0.02, 0.03]])
        try:
            kiv.read_volume({str(bad_volume)!r})
        except kiv.KivError:
            pass
        for level, text in heard:
            print(level, text)
        """, tmp_path)
    assert fd2 == b""
    heard = [line.split(" ", 1) for line in out.splitlines()]
    info = [t for level, t in heard if level == "20"]
    warnings = [t for level, t in heard if level == "30"]
    # The tool's own lines, one record each, without their newline.
    tool = run(TOOL, ["--grid", "12", "--src", tmp_path / "t.vsk"], tmp_path).stderr
    assert "Setting up the sphere..." in info[0]
    assert "sources remaining after excluding" in "\n".join(info)
    assert all(t and "\n" not in t for t in info)
    assert "\n".join(info[:5]) in tool
    assert len(warnings) == 1 and "metres given as millimetres" in warnings[0]


def test_without_handlers_verbose_writes_to_sys_stderr(tmp_path):
    """Asked for with nowhere configured: the interpreter's stderr object,
    which a notebook or a replaced sys.stderr captures."""
    out, fd2 = child("""
        import io, sys, kiv
        keep, sys.stderr = sys.stderr, io.StringIO()
        kiv.make_volume_source_space(grid_mm=12, verbose=True)
        kiv.make_volume_source_space(grid_mm=12)
        caught, sys.stderr = sys.stderr.getvalue(), keep
        print(caught, end="")
        """, tmp_path)
    assert fd2 == b""
    assert out.startswith("Setting up the sphere...")
    assert out.count("Setting up the sphere") == 1


@pytest.fixture
def heard():
    """The records of the logger "kiv", as (level, message); its level is
    restored afterwards."""
    records = []
    handler = logging.Handler()
    handler.emit = lambda r: records.append((r.levelno, r.getMessage()))
    logger = logging.getLogger("kiv")
    level = logger.level
    logger.addHandler(handler)
    yield records
    logger.removeHandler(handler)
    logger.setLevel(level)


# (logger level, verbose, progress heard). Warnings are heard in every case.
LEVELS = [
    (logging.WARNING, None, False),
    (logging.WARNING, True, True),
    (logging.INFO, None, True),
    (logging.INFO, False, False),
]


@pytest.mark.parametrize("level, verbose, progress", LEVELS)
def test_verbose_is_a_shortcut_for_the_level(heard, level, verbose, progress):
    logging.getLogger("kiv").setLevel(level)
    kiv.make_volume_source_space(grid_mm=12, origin_mm=(0.001, 0, 0), verbose=verbose)
    levels = [lv for lv, _ in heard]
    assert (logging.INFO in levels) == progress
    assert levels.count(logging.WARNING) == 1


@pytest.fixture(scope="module")
def bad_volume(tmp_path_factory):
    path = tmp_path_factory.mktemp("badvol") / "bad.vxz"
    path.write_bytes(b"\x1f\x8b\x08\x00" + b"not gzip data at all" * 10)
    return path


def moved_mri_output(inputs, tmp_path):
    """A space whose MRI, named relatively, is neither in the working
    directory nor beside the file."""
    d = tmp_path / "moved"
    d.mkdir()
    shutil.copy(relative_mri_output(inputs, tmp_path), d / "rel.vsk")
    return d / "rel.vsk"


def relative_mri_output(inputs, tmp_path):
    """A space built with the MRI named relatively, written beside it."""
    d = tmp_path / "beside"
    d.mkdir()
    shutil.copy(inputs / "head.vxz", d / "head.vxz")
    run(TOOL, ["--grid", "20", "--mri", "head.vxz", "--src", "rel.vsk"], d)
    return d / "rel.vsk"


# (what, the call given the inputs, the tool's outputs and a directory,
# the warning's words).
TRAPS = [
    ("metres as millimetres",
     lambda i, t, d: kiv.make_discrete_source_space(
         kiv.read_source_spaces(t["discrete"])[0].rr),
     "metres given as millimetres"),
    ("millimetres as metres",
     lambda i, t, d: kiv.make_discrete_source_space([[10, 20, 30]], meters=True),
     "millimetres given as metres"),
    ("origin in metres", lambda i, t, d: kiv.make_volume_source_space(
        origin_mm=(0.005, -0.01, 0.02), grid_mm=10), "origin_mm = (0.005, -0.01, 0.02)"),
    ("radius in metres", lambda i, t, d: kiv.make_volume_source_space(
        radius_mm=0.09, grid_mm=10), "radius_mm = 0.09 is below 1 mm"),
    ("grid in metres", lambda i, t, d: kiv.make_volume_source_space(
        radius_mm=3, grid_mm=0.5, mindist_mm=0), "grid_mm = 0.5 is below 1 mm"),
    ("no point kept", lambda i, t, d: kiv.make_volume_source_space(
        grid_mm=10, mindist_mm=200), "no points in use (0 of "),
    ("sphere beside a BEM", lambda i, t, d: kiv.make_volume_source_space(
        bem=i / "bem.vsk", radius_mm=80, grid_mm=10), "origin_mm and radius_mm are ignored"),
    ("outline replaced", lambda i, t, d: kiv.plot_source_space(
        t["sphere"], bem=i / "bem.vsk", radius_mm=80, no_mri=True), "bem= and surf= are ignored"),
    ("MRI beside a discrete space", lambda i, t, d: kiv.plot_source_space(
        t["discrete"], mri=i / "head.vxz"), "drawn as projections, without an MRI"),
    ("MRI gone, reading", lambda i, t, d: kiv.read_source_spaces(moved_mri_output(i, d)),
     "was not found, as written or beside the file"),
    ("MRI gone, plotting", lambda i, t, d: kiv.plot_source_space(moved_mri_output(i, d)),
     "was not found: drawn without an MRI"),
]


@pytest.mark.parametrize("case", TRAPS, ids=[c[0] for c in TRAPS])
def test_traps_warn(case, heard, inputs, tool_outputs, tmp_path):
    _, call, words = case
    call(inputs, tool_outputs, tmp_path)
    warnings = [text for level, text in heard if level == logging.WARNING]
    # Some traps spring others (a radius of 0.09 mm keeps no point).
    assert any(words in w for w in warnings), warnings


def test_plain_calls_do_not_warn(heard, inputs, tool_outputs, tmp_path):
    kiv.make_volume_source_space(grid_mm=10)
    kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=10)
    kiv.make_discrete_source_space(inputs / "pos3.txt")
    kiv.make_discrete_source_space([[0.01, 0.02, 0.03]], meters=True)
    kiv.read_source_spaces(tool_outputs["mri"])
    kiv.plot_source_space(tool_outputs["sphere"])
    assert [text for level, text in heard if level >= logging.WARNING] == []


def test_mri_path_is_absolute_and_found_beside_the_file(inputs, tmp_path, monkeypatch):
    written = relative_mri_output(inputs, tmp_path)
    monkeypatch.chdir(written.parent)
    built = kiv.make_volume_source_space(grid_mm=20, mri="head.vxz")
    assert built.mri_volume == "head.vxz"
    monkeypatch.chdir(tmp_path)
    # Resolved when built; when read, beside the file it was read from.
    expected = str(written.parent / "head.vxz")
    assert built.mri_path == expected
    (space,) = kiv.read_source_spaces(written)
    assert (space.mri_volume, space.mri_path) == ("head.vxz", expected)
    # Drawn from anywhere with its MRI: as asked for by name.
    numpy.testing.assert_array_equal(kiv.plot_source_space(built),
                                     kiv.plot_source_space(built, mri=expected))
    assert not numpy.array_equal(kiv.plot_source_space(built),
                                 kiv.plot_source_space(built, no_mri=True))
