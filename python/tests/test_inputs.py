"""Volumes and surfaces as the tool reads them, and the picture."""

import numpy
import pytest

import kiv
from conftest import PLOT, run

HEAD = 64


@pytest.mark.parametrize("name", ["head.vxm", "head.vxz", "head.nii", "head.nii.gz"])
def test_volume_voxels_and_transformations(name, inputs):
    v = kiv.read_volume(inputs / name)
    assert v.dims == (HEAD, HEAD, HEAD) and v.nframes == 1
    assert v.data.shape == v.dims and v.data.dtype == numpy.uint8
    # Voxel (x, y, z) is data[x, y, z]; the file stores x fastest.
    raw = numpy.frombuffer((inputs / "head.vxm").read_bytes()[284 : 284 + HEAD**3], numpy.uint8)
    numpy.testing.assert_array_equal(v.data, raw.reshape((HEAD,) * 3, order="F"))
    numpy.testing.assert_allclose(v.voxel_size, [0.004] * 3)
    t = v.voxel_surf_RAS_t
    assert (t.from_frame, t.to_frame) == (kiv.FRAME_MRI_VOXEL, kiv.FRAME_MRI)
    # The volume's centre is the origin of surface RAS.
    numpy.testing.assert_allclose((t.matrix @ [32, 32, 32, 1])[:3], 0, atol=1e-7)
    assert v.surf_RAS_RAS_t.to_frame == kiv.FRAME_RAS


def test_volume_transformation_is_the_one_in_the_mri_output(inputs, tool_outputs):
    v = kiv.read_volume(inputs / "head.vxz")
    (s,) = kiv.read_source_spaces(tool_outputs["mri"], interpolator=False)
    numpy.testing.assert_array_equal(v.voxel_surf_RAS_t.matrix, s.mri_voxel_surf_RAS_t.matrix)
    numpy.testing.assert_array_equal(v.surf_RAS_RAS_t.matrix, s.mri_surf_RAS_RAS_t.matrix)


def test_header_only_and_frames(inputs):
    header = kiv.read_volume(inputs / "head.vxm", frame=-2)
    assert header.data is None and header.frames == []
    every = kiv.read_volume(inputs / "head.vxm", frame=-1)
    assert len(every.frames) == 1
    with pytest.raises(kiv.KivError, match=r"Frame number out of range 0\.\.\.0 \(1\)"):
        kiv.read_volume(inputs / "head.vxm", frame=1)


def test_bem_and_brellix_surfaces(inputs):
    bem, sigma = kiv.read_bem_surface(inputs / "bem.vsk")
    assert bem.id == 1 and sigma == pytest.approx(0.3)
    assert bem.rr.shape == (642, 3) and bem.tris.shape == (1280, 3)
    assert bem.tris.min() == 0 and bem.tris.max() == bem.np - 1
    numpy.testing.assert_allclose(numpy.linalg.norm(bem.rr, axis=1), 0.07, rtol=1e-5)
    numpy.testing.assert_allclose(numpy.linalg.norm(bem.nn, axis=1), 1, rtol=1e-5)
    scalp, _ = kiv.read_bem_surface(inputs / "bem.vsk", 4)
    assert scalp.id == 4 and scalp.np == 162
    surf = kiv.read_surface(inputs / "inner.tri")
    numpy.testing.assert_array_equal(surf.tris, bem.tris)
    numpy.testing.assert_allclose(surf.rr, bem.rr, atol=1e-7)
    with pytest.raises(kiv.KivError):
        kiv.read_bem_surface(inputs / "bem.vsk", 3)


def test_picture_as_the_program_draws_it(tool_outputs, inputs, workdir):
    src = tool_outputs["mri"]
    for ext in ("png", "svg", "pdf"):
        kiv.plot_source_space(src, workdir / f"py.{ext}", bem=inputs / "bem.vsk", slices=3)
        assert (workdir / f"py.{ext}").stat().st_size > 0
    r = run(PLOT, ["--src", src, "--out", workdir / "tool.png", "--bem", inputs / "bem.vsk",
                   "--slices", "3"])
    assert r.returncode == 0, r.stderr
    assert (workdir / "py.png").read_bytes() == (workdir / "tool.png").read_bytes()
    assert (workdir / "py.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(kiv.KivError, match="should end with .png, .svg or .pdf"):
        kiv.plot_source_space(src, workdir / "py.gif")
