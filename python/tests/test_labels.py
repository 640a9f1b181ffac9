"""Grids restricted to segmentation labels from Python: the tool's file for
the same options, the labels and their table on the record, and the ways of
naming the labels. The synthetic head serves as the segmentation: its
voxels are bytes, and the ventricles hold 35, the skull 25."""

import numpy
import pytest

import kiv
from conftest import body, run_tool


@pytest.fixture
def lut(tmp_path):
    path = tmp_path / "lut.txt"
    path.write_text("25 Skull 200 200 200 255\n35 Ventricles 10 20 250 0\n")
    return path


def test_built_as_the_tool_builds_it(inputs, lut, workdir):
    seg = inputs / "head.nii.gz"
    tool = workdir / "tool.vsk"
    run_tool(["--bem", inputs / "bem.vsk", "--grid", "4", "--seg", seg, "--lut", lut,
              "--labels", "Ventricles,25", "--src", tool])
    space = kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=4, seg=seg, lut=lut,
                                         labels=["Ventricles", 25])
    out = workdir / "python.vsk"
    kiv.write_source_spaces(out, [space])
    assert body(out) == body(tool)

    assert space.labels.shape == (space.np,)
    assert not space.labels.flags.writeable
    assert numpy.array_equal(space.labels != 0, space.inuse != 0)
    assert set(numpy.unique(space.labels)) == {0, 25, 35}
    table = space.label_table
    assert list(table) == [35, 25]
    assert table[35] == ("Ventricles", (10, 20, 250, 0))

    back = kiv.read_source_spaces(out)[0]
    assert numpy.array_equal(back.labels, space.labels[space.inuse != 0])
    assert back.label_table == table


def test_labels_as_a_string_or_a_list(inputs):
    seg = inputs / "head.nii.gz"
    one = kiv.make_volume_source_space(grid_mm=8, seg=seg, labels="35, 25")
    other = kiv.make_volume_source_space(grid_mm=8, seg=seg, labels=[numpy.int16(35), 25])
    assert numpy.array_equal(one.labels, other.labels)
    assert one.label_table == {35: ("35", one.label_table[35][1]),
                               25: ("25", one.label_table[25][1])}
    assert "labels='35,25'" in other.made_by


def test_space_without_labels():
    space = kiv.make_volume_source_space(grid_mm=20)
    assert space.labels is None
    assert space.label_table == {}


@pytest.mark.parametrize("labels, error, message", [
    ([35.0], TypeError, "labels must be label numbers or names"),
    (["a,b"], ValueError, "holds no comma"),
    ("Ventricles", kiv.KivError, "names need a label table"),
    ("12", kiv.KivError, "holds no voxel of label 12"),
])
def test_refused_labels(inputs, labels, error, message):
    with pytest.raises(error, match=message):
        kiv.make_volume_source_space(grid_mm=8, seg=inputs / "head.nii.gz", labels=labels)
