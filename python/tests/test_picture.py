"""The picture from objects as from files, and as an array of the PNG's
pixels."""

import copy
import pickle

import numpy
import pytest

import kiv
from conftest import PLOT, run

TITLE_ROWS = 24  # the title names the file, or "source space" for an object


def test_array_is_the_pictures_pixels(tool_outputs, inputs, workdir):
    src = tool_outputs["mri"]
    picture = kiv.plot_source_space(src, bem=inputs / "bem.vsk", slices=3)
    assert picture.dtype == numpy.uint8 and picture.ndim == 3 and picture.shape[2] == 4
    assert (picture[..., 3] == 255).all()
    r = run(PLOT, ["--src", src, "--out", workdir / "tool.png", "--bem", inputs / "bem.vsk",
                   "--slices", "3"])
    assert r.returncode == 0, r.stderr
    image = pytest.importorskip("PIL.Image")
    with image.open(workdir / "tool.png") as png:
        numpy.testing.assert_array_equal(picture, numpy.asarray(png.convert("RGBA")))


# (what, the source and MRI as files, the same as objects).
OBJECTS = [
    ("volume with MRI", lambda t, i: (t["mri"], i / "head.vxz"),
     lambda t, i: (kiv.read_source_spaces(t["mri"]), kiv.read_volume(i / "head.vxz"))),
    ("discrete", lambda t, i: (t["discrete"], None),
     lambda t, i: (kiv.read_source_spaces(t["discrete"])[0], None)),
]


@pytest.mark.parametrize("case", OBJECTS, ids=[c[0] for c in OBJECTS])
def test_objects_draw_as_their_files(case, tool_outputs, inputs):
    _, files, objects = case
    src, mri = files(tool_outputs, inputs)
    space, volume = objects(tool_outputs, inputs)
    from_files = kiv.plot_source_space(src, mri=mri, bem=inputs / "bem.vsk", slices=2)
    from_objects = kiv.plot_source_space(space, mri=volume, bem=inputs / "bem.vsk", slices=2)
    assert from_files.shape == from_objects.shape
    numpy.testing.assert_array_equal(from_files[TITLE_ROWS:], from_objects[TITLE_ROWS:])


@pytest.mark.parametrize("road", [
    dict(bem="{d}/bem.vsk"), dict(surf="{d}/inner.tri"), dict(origin_mm=(5, -10, 20), radius_mm=70),
], ids=["bem", "surf", "sphere"])
def test_a_built_space_remembers_its_outline(road, inputs, workdir):
    kwargs = {k: v.format(d=inputs) if isinstance(v, str) else v for k, v in road.items()}
    space = kiv.make_volume_source_space(grid_mm=10, **kwargs)
    kiv.write_source_spaces(workdir / "s.vsk", space)
    kind = next(iter(road)) if "origin_mm" not in road else "sphere"
    assert space.bounding_surface[0] == kind
    outline = {"bem": dict(bem=kwargs.get("bem")), "surf": dict(surf=kwargs.get("surf")),
               "sphere": dict(origin_mm=road.get("origin_mm"), radius_mm=road.get("radius_mm"))}
    remembered = kiv.plot_source_space(space, slices=2)
    asked = kiv.plot_source_space(space, slices=2, **outline[kind])
    bare = kiv.plot_source_space(workdir / "s.vsk", slices=2)
    numpy.testing.assert_array_equal(remembered, asked)
    assert not numpy.array_equal(remembered[TITLE_ROWS:], bare[TITLE_ROWS:])
    # Copies and pickles remember it too.
    for again in (pickle.loads(pickle.dumps(space)), copy.copy(space), space.copy()):
        assert again.bounding_surface == space.bounding_surface
        assert again.mri_path == space.mri_path


def test_a_list_of_spaces_draws_its_volume_space(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["sphere"])
    numpy.testing.assert_array_equal(kiv.plot_source_space([space]),
                                     kiv.plot_source_space(space))
    with pytest.raises(TypeError):
        kiv.plot_source_space(["x.vsk"])
