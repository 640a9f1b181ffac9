"""Failures raise KivError with the message the programs print, the
interpreter lives on, and the library is quiet unless asked."""

import os
import re
import shutil
import sys
from pathlib import Path

import pytest

import kiv
from conftest import BUILD, PLOT, TOOL, command_line, run


def assert_printed_last(message, program, args, cwd):
    """The program fails and prints `message` as its last line, which may
    complete a progress line ("Reading x...") that a child's own complaint
    has not interrupted."""
    r = run(program, args, cwd)
    assert r.returncode == 1
    assert message and r.stderr.endswith(message + "\n"), r.stderr
    before = r.stderr[: -len(message) - 1]
    assert before == "" or before.endswith(("\n", "...")), r.stderr


def damaged(tool_outputs, workdir):
    """The BEM road's output cut off in the middle of a tag."""
    data = tool_outputs["bem"].read_bytes()
    path = workdir / "damaged.vsk"
    path.write_bytes(data[: len(data) // 2 + 3])
    return path


# (what, the Python call, the program and its arguments that fail the same
# way). Reading failures are compared with the picture program, which reads
# source-space files; the rest with the tool.
CASES = [
    ("damaged file", lambda t, d, i: kiv.read_source_spaces(damaged(t, d)),
     lambda t, d, i: (PLOT, ["--src", damaged(t, d), "--out", d / "x.png"])),
    ("missing file", lambda t, d, i: kiv.read_source_spaces(d / "missing.vsk"),
     lambda t, d, i: (PLOT, ["--src", d / "missing.vsk", "--out", d / "x.png"])),
    ("missing BEM file", lambda t, d, i: kiv.make_volume_source_space(bem=d / "missing.vsk"),
     lambda t, d, i: (TOOL, ["--bem", d / "missing.vsk", "--src", d / "out.vsk"])),
    ("device as output",
     lambda t, d, i: kiv.write_source_spaces(os.devnull, kiv.read_source_spaces(t["sphere"]),
                                             overwrite=True),
     lambda t, d, i: (TOOL, ["--grid", "10", "--src", os.devnull])),
    ("grid of 0", lambda t, d, i: kiv.make_volume_source_space(grid_mm=0),
     lambda t, d, i: (TOOL, ["--grid", "0", "--src", d / "out.vsk"])),
    ("radius of 0", lambda t, d, i: kiv.make_volume_source_space(radius_mm=0),
     lambda t, d, i: (TOOL, ["--rad", "0", "--src", d / "out.vsk"])),
    ("MRI of an unknown kind", lambda t, d, i: kiv.make_volume_source_space(mri=d / "T1.mgz"),
     lambda t, d, i: (TOOL, ["--mri", d / "T1.mgz", "--src", d / "out.vsk"])),
    ("zero normal",
     lambda t, d, i: kiv.make_discrete_source_space([[1, 2, 3, 0, 0, 1], [1, 2, 3, 0, 0, 0]]),
     lambda t, d, i: (TOOL, ["--pos", i / "zero-normal.txt", "--src", d / "out.vsk"])),
    ("damaged volume", lambda t, d, i: kiv.read_volume(i / "bad.vxz"),
     lambda t, d, i: (TOOL, ["--mri", i / "bad.vxz", "--src", d / "out.vsk"])),
]


@pytest.fixture(scope="module")
def bad_inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("bad")
    (d / "zero-normal.txt").write_text("1 2 3 0 0 1\n1 2 3 0 0 0\n")
    (d / "bad.vxz").write_bytes(b"\x1f\x8b\x08\x00" + b"not gzip data at all" * 10)
    return d


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure_raises_the_programs_message(case, tool_outputs, workdir, bad_inputs, capfd):
    _, call, program_run = case
    with pytest.raises(kiv.KivError) as e:
        call(tool_outputs, workdir, bad_inputs)
    # Quiet: not even gzip's own complaint reaches stderr.
    assert capfd.readouterr().err == ""
    program, args = program_run(tool_outputs, workdir, bad_inputs)
    assert_printed_last(str(e.value), program, args, workdir)
    assert not (workdir / "out.vsk").exists()


def test_failed_write_leaves_an_existing_file_alone(tool_outputs, workdir):
    target = workdir / "kept.vsk"
    shutil.copy(tool_outputs["sphere"], target)
    before = target.read_bytes()
    empty = kiv.make_volume_source_space(grid_mm=10, mindist_mm=200)
    assert empty.nuse == 0
    with pytest.raises(kiv.KivError, match="No vertices in use"):
        kiv.write_source_spaces(target, empty, overwrite=True)
    assert target.read_bytes() == before
    assert sorted(os.listdir(workdir)) == ["kept.vsk"]


def test_argument_errors_are_python_errors():
    with pytest.raises(ValueError):
        kiv.make_volume_source_space(bem="a.vsk", surf="b.tri")
    with pytest.raises(ValueError):
        kiv.make_discrete_source_space([[1.0, 2.0]])
    with pytest.raises(TypeError):
        kiv.write_source_spaces("x.vsk", ["not a source space"])


def build_type():
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return ""


def test_module_is_a_fortified_build():
    """Quiet must hold where fprintf becomes __fprintf_chk: the test tree's
    optimised build is such a build, and the quiet tests below run on it."""
    if build_type() not in ("RelWithDebInfo", "Release"):
        pytest.skip("not an optimised build")
    data = Path(kiv._kiv.__file__).read_bytes()
    assert re.search(rb"__\w+_chk\0", data), "built without -D_FORTIFY_SOURCE=2"


def test_verbose_reports_go_to_the_reporter(workdir, capfd, monkeypatch):
    heard = []
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def reporter(level, text):
        heard.append((level, text))
        if text.startswith("Setting up the sphere"):
            raise RuntimeError("a reporter that fails does not stop the call")

    old = kiv._kiv.set_reporter(reporter)
    try:
        kiv.make_volume_source_space(grid_mm=12, verbose=True)
    finally:
        kiv._kiv.set_reporter(old)
    out, err = capfd.readouterr()
    assert out == ""
    assert "Setting up the sphere...\n" not in err
    # What the reporter raised is shown as unraisable, once.
    assert [str(u.exc_value) for u in unraisable] == ["a reporter that fails does not stop the call"]
    text = "".join(t for _, t in heard)
    tool = run(TOOL, ["--grid", "12", "--src", workdir / "t.vsk"], workdir).stderr
    assert text and text in tool
    assert {level for level, _ in heard} <= {0, 1}


def test_quiet_unless_verbose(tool_outputs, workdir, capfd):
    kiv.make_volume_source_space(grid_mm=12)
    kiv.read_source_spaces(tool_outputs["mri"])
    assert capfd.readouterr() == ("", "")
    space = kiv.make_volume_source_space(grid_mm=12, verbose=True)
    kiv.write_source_spaces(workdir / "v.vsk", space, verbose=True)
    out, err = capfd.readouterr()
    assert out == ""
    assert "Setting up the sphere...\n" in err
    assert "sources remaining after excluding" in err
    # The same lines as the tool's run.
    tool = run(TOOL, ["--grid", "12", "--src", workdir / "t.vsk"], workdir).stderr
    assert err in tool
    assert command_line(workdir / "v.vsk").startswith("kiv.write_source_spaces(")
