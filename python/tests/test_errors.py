"""Failures raise KivError with the message the programs print, the
interpreter lives on, and the library is quiet unless asked."""

import errno
import os
import pickle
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

    def reporter(level, text, forced):
        heard.append((level, text + "\n"))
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


def test_quiet_unless_asked(tool_outputs, workdir, capfd, caplog):
    """The logger "kiv" at its default level (WARNING, from the root)
    receives no progress, and nothing is printed."""
    kiv.make_volume_source_space(grid_mm=12)
    kiv.read_source_spaces(tool_outputs["mri"])
    space = kiv.make_volume_source_space(grid_mm=12, verbose=False)
    kiv.write_source_spaces(workdir / "v.vsk", space)
    assert capfd.readouterr() == ("", "")
    assert [r for r in caplog.records if r.name == "kiv"] == []
    assert command_line(workdir / "v.vsk").startswith("kiv.write_source_spaces(")


def unreadable(workdir):
    """A path that cannot be written for lack of permission, also as root
    (where mode bits do not stop anyone): a directory on a file system that
    refuses new files, when this machine has one."""
    if os.geteuid() != 0:
        d = workdir / "locked"
        d.mkdir()
        d.chmod(0o500)
        return d / "out.vsk"
    for d in ("/sys", "/proc/sys"):
        try:
            fd = os.open(os.path.join(d, "kiv-probe"), os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o600)
        except PermissionError:
            return Path(d) / "kiv-out.vsk"
        except OSError:
            continue
        os.close(fd)
        os.unlink(os.path.join(d, "kiv-probe"))
    pytest.skip("no place refuses a new file to this user")


# (what, the call given the inputs and the working directory, class, the
# file named, errno). The messages are the library's (checked above).
FILE_CASES = [
    ("source-space file", lambda i, d: kiv.read_source_spaces(d / "missing.vsk"),
     kiv.KivFileNotFoundError, "missing.vsk", errno.ENOENT),
    ("BEM file", lambda i, d: kiv.make_volume_source_space(bem=d / "missing.vsk"),
     kiv.KivFileNotFoundError, "missing.vsk", errno.ENOENT),
    ("compressed MRI", lambda i, d: kiv.make_volume_source_space(mri=d / "missing.vxz"),
     kiv.KivFileNotFoundError, "missing.vxz", errno.ENOENT),
    ("NIfTI volume", lambda i, d: kiv.read_volume(d / "missing.nii"),
     kiv.KivFileNotFoundError, "missing.nii", errno.ENOENT),
    ("position file", lambda i, d: kiv.make_discrete_source_space(d / "missing.txt"),
     kiv.KivFileNotFoundError, "missing.txt", errno.ENOENT),
    ("output directory", lambda i, d: kiv.write_source_spaces(
        d / "no" / "out.vsk", kiv.make_volume_source_space(grid_mm=20)),
     kiv.KivFileNotFoundError, "no/out.vsk", errno.ENOENT),
    ("output refused", lambda i, d: kiv.write_source_spaces(
        unreadable(d), kiv.make_volume_source_space(grid_mm=20)),
     kiv.KivPermissionError, "out.vsk", errno.EACCES),
]


@pytest.mark.parametrize("case", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_file_failures_are_os_errors_with_errno_and_name(case, inputs, workdir):
    _, call, cls, name, code = case
    with pytest.raises(cls) as e:
        call(inputs, workdir)
    builtin = FileNotFoundError if code == errno.ENOENT else PermissionError
    assert isinstance(e.value, kiv.KivError) and isinstance(e.value, builtin)
    assert e.value.errno == code
    assert e.value.filename.endswith(name)
    assert str(e.value) == e.value.strerror and e.value.filename in str(e.value)
    again = pickle.loads(pickle.dumps(e.value))
    assert (type(again), str(again), again.errno, again.filename) == (
        cls, str(e.value), code, e.value.filename)


@pytest.mark.parametrize("call", [
    lambda: kiv.make_volume_source_space(grid_mm=0),
    lambda: kiv.make_volume_source_space(radius_mm=-5),
    lambda: kiv.make_volume_source_space(mindist_mm=float("nan")),
    lambda: kiv.make_volume_source_space(bem="a.vsk", surf="b.tri"),
    lambda: kiv.make_discrete_source_space([[1, 2, float("inf")]]),
    lambda: kiv.plot_source_space(kiv.make_volume_source_space(grid_mm=20), slices=0),
], ids=["grid", "radius", "mindist", "bem and surf", "position", "slices"])
def test_refused_values_are_value_errors(call):
    with pytest.raises(kiv.KivValueError) as e:
        call()
    assert isinstance(e.value, ValueError) and isinstance(e.value, kiv.KivError)


def test_other_failures_stay_kiv_errors(tool_outputs, workdir):
    with pytest.raises(kiv.KivError) as e:
        kiv.read_source_spaces(damaged(tool_outputs, workdir))
    assert not isinstance(e.value, (OSError, ValueError))
