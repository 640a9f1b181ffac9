"""Building and writing in Python against the tool: the same file but for the
environment record, which names the Python call; and writing back what was
read."""

import signal

import numpy
import pytest

import kiv
from conftest import DISCRETE, ROADS, body, command_line, fill


def build(inputs, name):
    if name in ROADS:
        kwargs = {k: fill(v, inputs) for k, v in ROADS[name][1].items()}
        return kiv.make_volume_source_space(**kwargs)
    args, kwargs = DISCRETE[name]
    return kiv.make_discrete_source_space(fill(args[1], inputs), **kwargs)


@pytest.mark.parametrize("name", sorted({**ROADS, **DISCRETE}))
def test_built_and_written_as_the_tool_does(name, inputs, tool_outputs, workdir):
    space = build(inputs, name)
    out = workdir / "python.vsk"
    kiv.write_source_spaces(out, [space])
    assert body(out) == body(tool_outputs[name])
    command = command_line(out)
    assert command.startswith(f"kiv.write_source_spaces({str(out)!r}, [kiv.make_")
    assert space.made_by in command


def test_the_margin_is_measured_as_asked_and_other_words_refused(inputs):
    kept = {to: kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=6, mindist_mm=8,
                                             mindist_to=to).nuse
            for to in ("vertices", "surface")}
    assert 0 < kept["surface"] < kept["vertices"]
    with pytest.raises(kiv.KivValueError, match="measured to vertices or surface, not vertex$"):
        kiv.make_volume_source_space(grid_mm=10, mindist_to="vertex")


def test_an_array_of_positions_gives_the_file_road(inputs, workdir):
    values = numpy.array([[10, 20, 30, 0, 0, 2], [-12.5, 4, 55.2, 1, 0, 0], [0, 0, 60, 0, 1, 1]])
    from_array = kiv.make_discrete_source_space(values, meters=True, head=True)
    from_file = kiv.make_discrete_source_space(inputs / "pos6.txt", meters=True, head=True)
    for name in ("rr", "nn", "inuse", "vertno"):
        numpy.testing.assert_array_equal(getattr(from_array, name), getattr(from_file, name))
    assert from_array.coord_frame == kiv.FRAME_HEAD
    numpy.testing.assert_array_equal(from_array.nn[0], [0, 0, 1])
    kiv.write_source_spaces(workdir / "a.vsk", from_array)
    kiv.write_source_spaces(workdir / "f.vsk", from_file)
    assert body(workdir / "a.vsk") == body(workdir / "f.vsk")
    assert "<3 x 6 array>, meters=True, head=True" in command_line(workdir / "a.vsk")
    # Millimetres by default, positions only: oriented along +z.
    mm = kiv.make_discrete_source_space([[10.0, 20.0, 30.0]])
    numpy.testing.assert_allclose(mm.rr, [[0.01, 0.02, 0.03]], rtol=1e-6)
    numpy.testing.assert_array_equal(mm.nn, [[0, 0, 1]])


def test_array_numbers_are_the_floats_of_their_text(workdir):
    # Doubles exactly midway between two floats, where a cast breaks the tie
    # to even but the text, a decimal near it, falls on one side; and others.
    rng = numpy.random.default_rng(3)
    f = rng.uniform(-200, 200, 60).astype(numpy.float32)
    g = numpy.nextafter(f, numpy.float32(numpy.inf))
    middle = (f.astype(float) + g.astype(float)) / 2
    values = numpy.concatenate([middle, rng.uniform(-200, 200, 59), [1 + 2.0**-24]])
    rows = values.reshape(-1, 3)
    path = workdir / "numbers.txt"
    path.write_text("".join(" ".join(repr(float(v)) for v in row) + "\n" for row in rows))
    from_array = kiv.make_discrete_source_space(rows, meters=True)
    from_file = kiv.make_discrete_source_space(path, meters=True)
    numpy.testing.assert_array_equal(from_array.rr, from_file.rr)
    # The cast alone would differ somewhere: the case is not idle.
    assert not numpy.array_equal(from_array.rr, rows.astype(numpy.float32))


@pytest.mark.parametrize("name", sorted({**ROADS, **DISCRETE}))
def test_what_was_read_is_written_back_unchanged(name, tool_outputs, workdir):
    spaces = kiv.read_source_spaces(tool_outputs[name])
    kiv.write_source_spaces(workdir / "again.vsk", spaces)
    assert body(workdir / "again.vsk") == body(tool_outputs[name])


def test_written_and_read_back(inputs, workdir):
    built = build(inputs, "mri")
    assert built.write_all
    kiv.write_source_spaces(workdir / "out.vsk", built)
    (back,) = kiv.read_source_spaces(workdir / "out.vsk")
    for name in ("rr", "nn", "inuse", "vertno", "neighbors"):
        numpy.testing.assert_array_equal(getattr(back, name), getattr(built, name), err_msg=name)
    for name in ("voxel_surf_RAS_t", "mri_voxel_surf_RAS_t", "mri_surf_RAS_RAS_t"):
        numpy.testing.assert_array_equal(getattr(back, name).matrix, getattr(built, name).matrix)
    assert (back.interpolator != built.interpolator).nnz == 0
    assert back.vol_dims == built.vol_dims and back.mri_dims == built.mri_dims


def test_points_in_use_only_renumbers_the_neighbours(inputs, workdir):
    built = kiv.make_volume_source_space(grid_mm=10, all=True)
    kiv.write_source_spaces(workdir / "sel.vsk", built, all_points=False)
    (sel,) = kiv.read_source_spaces(workdir / "sel.vsk")
    assert "all_points=False" in command_line(workdir / "sel.vsk")
    assert sel.np == built.nuse and sel.voxel_surf_RAS_t is None
    numpy.testing.assert_array_equal(sel.rr, built.rr[built.vertno])
    # One more slot, so that an empty slot (-1) stays -1.
    new_number = numpy.full(built.np + 1, -1)
    new_number[built.vertno] = numpy.arange(built.nuse)
    numpy.testing.assert_array_equal(sel.neighbors, new_number[built.neighbors[built.vertno]])


def test_ctrl_c_stays_with_python(workdir):
    # The writer's output file guards itself against signals; Python's own
    # handler of SIGINT (KeyboardInterrupt) must stay in place after it.
    before = signal.getsignal(signal.SIGINT)
    assert callable(before)
    kiv.write_source_spaces(workdir / "s.vsk", kiv.make_volume_source_space(grid_mm=12))
    kiv.plot_source_space(workdir / "s.vsk", workdir / "s.png")
    assert signal.getsignal(signal.SIGINT) is before
