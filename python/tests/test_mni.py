"""mni_xfm: the subject's surface RAS -> MNI transformation kept with the
source space, as the tool keeps it for --mni-xfm."""

import numpy
import pytest

import kiv
from conftest import body, run_tool

# Scanner RAS -> MNI, mm.
XFM = ("MNI Transform File\n% a test's\nTransform_Type = Linear;\nLinear_Transform =\n"
       " 0.9 -0.2 0 4\n 0.2 0.9 0 -6\n 0 0 1.1 8;\n")


def test_made_written_and_read_as_the_tool_does(inputs, workdir):
    xfm = workdir / "talairach.xfm"
    xfm.write_text(XFM)
    args = dict(bem=inputs / "bem.vsk", grid_mm=10, mri=inputs / "head.vxz")
    space = kiv.make_volume_source_space(**args, mni_xfm=xfm)
    t = space.mri_mni_t
    assert isinstance(t, kiv.Transform)
    assert (t.from_frame, t.to_frame) == (kiv.FRAME_MRI, 2003)
    # Surface RAS -> scanner RAS of the volume, then the file's matrix.
    ras = space.mri_surf_RAS_RAS_t.matrix
    m = numpy.array([[0.9, -0.2, 0, 0.004], [0.2, 0.9, 0, -0.006], [0, 0, 1.1, 0.008], [0, 0, 0, 1]])
    numpy.testing.assert_allclose(t.matrix, m @ ras, rtol=1e-6, atol=1e-9)
    assert "mni_xfm=" in space.made_by

    kiv.write_source_spaces(workdir / "python.vsk", space)
    run_tool(["--bem", inputs / "bem.vsk", "--grid", "10", "--mri", inputs / "head.vxz",
              "--mni-xfm", xfm, "--src", workdir / "tool.vsk"])
    assert body(workdir / "python.vsk") == body(workdir / "tool.vsk")
    (back,) = kiv.read_source_spaces(workdir / "tool.vsk")
    numpy.testing.assert_array_equal(back.mri_mni_t.matrix, t.matrix)
    assert kiv.make_volume_source_space(**args).mri_mni_t is None


def test_refused_without_a_surface_ras_step(workdir):
    (workdir / "talairach.xfm").write_text(XFM)
    with pytest.raises(kiv.KivError, match="the sphere carries no volume geometry"):
        kiv.make_volume_source_space(grid_mm=20, mni_xfm=workdir / "talairach.xfm")


def test_images_in_mni_space(inputs, workdir):
    xfm = workdir / "talairach.xfm"
    xfm.write_text(XFM)
    args = dict(bem=inputs / "bem.vsk", grid_mm=10, mri=inputs / "head.vxz")
    space = kiv.make_volume_source_space(**args, mni_xfm=xfm)
    data, affine = space.to_volume("inuse", frame="mni")
    native, _ = space.to_volume("inuse")
    numpy.testing.assert_array_equal(data, native)
    grid = space.voxel_surf_RAS_t.matrix.copy()
    grid[:3] *= 1000
    mni = space.mri_mni_t.matrix.copy()
    mni[:3, 3] *= 1000
    numpy.testing.assert_allclose(affine, mni @ grid, rtol=1e-9, atol=1e-9)

    # The file: the MNI frame code and the same affine, as the exporter writes it.
    kiv.write_nifti(workdir / "mni.nii", space, frame="mni")
    header = (workdir / "mni.nii").read_bytes()[:348]
    assert numpy.frombuffer(header[254:256], "<i2")[0] == 4
    srow = numpy.frombuffer(header[280:328], "<f4").reshape(3, 4)
    numpy.testing.assert_allclose(srow, affine[:3], rtol=1e-6, atol=1e-4)

    plain = kiv.make_volume_source_space(**args)
    with pytest.raises(kiv.KivError, match="has no MNI transformation"):
        plain.to_volume("inuse", frame="mni")
    with pytest.raises(kiv.KivError, match="has no MNI transformation"):
        kiv.write_nifti(workdir / "none.nii", plain, frame="mni")
    assert not (workdir / "none.nii").exists()
    with pytest.raises(ValueError, match="frame must be"):
        space.to_volume("inuse", frame="talairach")
