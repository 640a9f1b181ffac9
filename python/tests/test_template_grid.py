"""Template grids from Python: the tool's grid for the same options, and the
tool's refusals."""


import numpy
import pytest

import kiv
from conftest import body, run_tool

XFM = """MNI Transform File
% a test subject
Transform_Type = Linear;
Linear_Transform =
 1.06 -0.12 0.03 2.5
 0.14 0.97 0.08 -11.0
 -0.02 -0.09 1.04 6.25;
"""

BOX = (-80, 80, -100, 70.5, -60, 90)

def test_template_grid_as_the_tool(inputs, workdir):
    xfm = workdir / "talairach.xfm"
    xfm.write_text(XFM)
    tool = workdir / "tool.vsk"
    run_tool(["--bem", inputs / "bem.vsk", "--grid", "10", "--mri", inputs / "head.vxz",
              "--mni-xfm", xfm, "--template-grid", "--template-box",
              ":".join(str(v) for v in BOX), "--src", tool])
    space = kiv.make_volume_source_space(bem=inputs / "bem.vsk", grid_mm=10,
                                         mri=inputs / "head.vxz", mni_xfm=xfm,
                                         template_grid=True, template_box_mm=BOX)
    kiv.write_source_spaces(workdir / "python.vsk", [space])
    assert body(workdir / "python.vsk") == body(tool)
    # -80 ... 80, -100 ... 80, -60 ... 90 mm at 10 mm.
    assert space.np == 17 * 19 * 16
    assert "template_grid=True, template_box_mm=(-80, 80, -100, 70.5, -60, 90)" in space.made_by


def test_refusals():
    with pytest.raises(kiv.KivError, match=r"^--template-grid needs --mni-xfm\.$"):
        kiv.make_volume_source_space(grid_mm=20, template_grid=True)
    with pytest.raises(kiv.KivValueError, match="template_box_mm needs six values"):
        kiv.make_volume_source_space(grid_mm=20, template_box_mm=(1, 2, 3))
    with pytest.raises(kiv.KivValueError) as e:
        kiv.make_volume_source_space(grid_mm=20, template_box_mm=(80, -80, -100, 70.5, -60, 90))
    assert str(e.value) == ("The template box must have each lower bound below its upper one : "
                            "80:-80:-100:70.5:-60:90")
    with pytest.raises(kiv.KivValueError, match="^Incomprehensible template box : 0:1:0:1:nan:1$"):
        kiv.make_volume_source_space(grid_mm=20, template_box_mm=(0, 1, 0, 1, numpy.nan, 1))
