"""Source spaces as values: images through the exporter's code, spaces made
from arrays, restricted, copied and pickled; transformations and volumes."""

import copy
import multiprocessing
import os
import pickle
import shutil
import struct
import subprocess

import numpy
import pytest

import kiv
from conftest import BUILD, body, run, run_tool

EXPORTER = BUILD / "kiv_source_space_to_nifti"
DESCRIP = slice(148, 228)  # the header's free text: the exporter names its input file


def nifti(path):
    """(header bytes, voxels indexed [x, y, z], 4 x 4 sform) of a .nii file."""
    b = path.read_bytes()
    dims = struct.unpack("<8h", b[40:56])[1:4]
    dtype = {2: numpy.uint8, 8: numpy.int32, 16: numpy.float32}[struct.unpack("<h", b[70:72])[0]]
    voxels = numpy.frombuffer(b, dtype, count=int(numpy.prod(dims)), offset=352)
    srow = numpy.frombuffer(b[280:328], "<f4").reshape(3, 4)
    return b[:352], voxels.reshape(dims, order="F"), numpy.vstack([srow, [0, 0, 0, 1]])


def values_for(space):
    """One float32 value per point in use, some of them NaN."""
    v = numpy.random.default_rng(3).normal(size=space.nuse).astype(numpy.float32)
    v[::7] = numpy.nan
    return v


# (source file, --at, --values as the exporter takes it, --empty)
IMAGES = [
    ("sphere-all", "grid", "inuse", None),
    ("sphere-all", "grid", "index", None),
    ("sphere-all", "grid", "file", "nan"),
    ("mri", "grid", "file", None),
    ("mri", "mri", "inuse", None),
    ("mri", "mri", "index", None),
    ("mri", "mri", "file", "nan"),
]


@pytest.mark.parametrize("name,at,what,empty", IMAGES)
def test_images_equal_the_exporters(tool_outputs, tmp_path, name, at, what, empty):
    (space,) = kiv.read_source_spaces(tool_outputs[name])
    values, args = what, []
    if what == "file":
        values = values_for(space)
        (tmp_path / "v.txt").write_text("\n".join(repr(float(v)) for v in values))
        args = ["--values", tmp_path / "v.txt"]
    elif what != "inuse":
        args = ["--values", what]
    if empty:
        args += ["--empty", empty]
    theirs = tmp_path / "theirs.nii"
    r = run(EXPORTER, ["--src", tool_outputs[name], "--out", theirs, "--at", at] + args)
    assert r.returncode == 0, r.stderr
    fill = float(empty) if empty else 0.0
    kiv.write_nifti(tmp_path / "ours.nii", space, values, at=at, empty=fill)
    a, b = theirs.read_bytes(), (tmp_path / "ours.nii").read_bytes()
    assert len(a) == len(b)
    assert a[:DESCRIP.start] == b[:DESCRIP.start] and a[DESCRIP.stop:] == b[DESCRIP.stop:]

    header, voxels, sform = nifti(theirs)
    data, affine = space.to_volume(values, at=at, empty=fill)
    assert data.shape == voxels.shape and data.dtype == voxels.dtype
    numpy.testing.assert_array_equal(data, voxels)
    assert affine.dtype == numpy.float64 and affine.shape == (4, 4)
    numpy.testing.assert_array_equal(affine.astype(numpy.float32), sform)


def test_values_per_point_and_per_point_in_use_agree(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["sphere-all"])
    per_point = numpy.arange(space.np, dtype=numpy.float32)
    a, _ = space.to_volume(per_point, empty=-5)
    b, _ = space.to_volume(per_point[space.inuse != 0], empty=-5)
    numpy.testing.assert_array_equal(a, b)
    # Points out of use get `empty`, and the grid's voxels are its points.
    assert a.reshape(-1, order="F")[space.inuse == 0].tolist() == [-5] * (space.np - space.nuse)


@pytest.mark.parametrize("name,call,error,match", [
    ("sphere-all", lambda s: s.to_volume([1.0, 2.0]), ValueError, "2 entries"),
    ("sphere-all", lambda s: s.to_volume("mean"), ValueError, "values must be"),
    ("sphere-all", lambda s: s.to_volume("inuse", at="head"), ValueError, "at must be"),
    ("sphere", lambda s: s.to_volume("inuse"), kiv.KivError, "has no grid"),
    ("sphere-all", lambda s: s.to_volume("inuse", at="mri"), kiv.KivError, "no interpolator"),
    ("discrete", lambda s: s.to_volume("inuse"), kiv.KivError, "discrete source space"),
])
def test_images_refused(tool_outputs, name, call, error, match):
    (space,) = kiv.read_source_spaces(tool_outputs[name])
    with pytest.raises(error, match=match):
        call(space)


def test_write_nifti_refuses_a_bad_name_and_keeps_the_old_file(tool_outputs, workdir):
    (space,) = kiv.read_source_spaces(tool_outputs["sphere"])
    with pytest.raises(kiv.KivError, match="should end with .nii or .nii.gz"):
        kiv.write_nifti(workdir / "x.img", space)
    (workdir / "kept.nii").write_bytes(b"old")
    with pytest.raises(kiv.KivError, match="has no grid"):
        kiv.write_nifti(workdir / "kept.nii", space)
    assert (workdir / "kept.nii").read_bytes() == b"old"
    assert sorted(p.name for p in workdir.iterdir()) == ["kept.nii"]


# --- spaces from arrays ----------------------------------------------------------------


def test_grid_from_arrays_is_the_tools_grid(tool_outputs, workdir):
    (tool,) = kiv.read_source_spaces(tool_outputs["sphere-all"])
    made = kiv.SourceSpace.from_arrays(tool.rr, tool.nn, tool.inuse, grid_shape=tool.vol_dims,
                                       grid_affine=tool.voxel_surf_RAS_t)
    assert made.type == kiv.SPACE_VOLUME
    numpy.testing.assert_array_equal(made.neighbors, tool.neighbors)
    assert made.voxel_surf_RAS_t == tool.voxel_surf_RAS_t
    assert made.voxel_size == tool.voxel_size
    kiv.write_source_spaces(workdir / "made.vsk", made, all_points=True)
    assert body(workdir / "made.vsk") == body(tool_outputs["sphere-all"])


@pytest.mark.parametrize("grid", [False, True])
def test_from_arrays_write_read_round_trip(workdir, grid):
    rng = numpy.random.default_rng(5)
    dims = (4, 3, 5)
    n = int(numpy.prod(dims))
    rr = rng.uniform(-0.08, 0.08, (n, 3))
    nn = rng.normal(size=(n, 3))
    inuse = rng.uniform(size=n) < 0.6
    keywords = {}
    if grid:
        affine = numpy.array([[0, 0.004, 0, -0.01], [0.005, 0, 0, 0.02], [0, 0, 0.006, -0.03],
                              [0, 0, 0, 1]])
        keywords = dict(grid_shape=dims, grid_affine=affine)
    made = kiv.SourceSpace.from_arrays(rr, nn, inuse, **keywords)
    kiv.write_source_spaces(workdir / "m.vsk", made, all_points=True)
    (back,) = kiv.read_source_spaces(workdir / "m.vsk")
    assert back.type == (kiv.SPACE_VOLUME if grid else kiv.SPACE_DISCRETE)
    numpy.testing.assert_array_equal(back.rr, rr.astype(numpy.float32))
    numpy.testing.assert_array_equal(back.nn, nn.astype(numpy.float32))
    numpy.testing.assert_array_equal(back.inuse, inuse.astype(numpy.int32))
    numpy.testing.assert_array_equal(back.vertno, numpy.flatnonzero(inuse))
    if grid:
        assert back.vol_dims == dims
        numpy.testing.assert_array_equal(back.voxel_surf_RAS_t.matrix,
                                         affine.astype(numpy.float32))
        numpy.testing.assert_array_equal(back.neighbors, made.neighbors)
        numpy.testing.assert_allclose(back.voxel_size, (0.005, 0.004, 0.006), rtol=1e-6)
        # A neighbour names the point one step away along its slot, both in use.
        k = int(numpy.flatnonzero(inuse)[0])
        x, y, z = k % 4, k // 4 % 3, k // 12
        up = k + 12 if z + 1 < 5 and inuse[k + 12] else -1
        assert back.neighbors[k, 5] == up


def test_from_arrays_defaults():
    made = kiv.SourceSpace.from_arrays(numpy.ones((5, 3)), coord_frame="head")
    assert (made.type, made.coord_frame, made.nuse) == (kiv.SPACE_DISCRETE, kiv.FRAME_HEAD, 5)
    numpy.testing.assert_array_equal(made.nn, numpy.tile(numpy.float32([0, 0, 1]), (5, 1)))
    numpy.testing.assert_array_equal(made.inuse, numpy.ones(5, numpy.int32))
    assert made.neighbors is None and made.voxel_surf_RAS_t is None


@pytest.mark.parametrize("kwargs,match", [
    (dict(rr=numpy.zeros((4, 2))), "rr must be an"),
    (dict(rr=numpy.zeros((4, 3)), nn=numpy.zeros((3, 3))), "nn must be"),
    (dict(rr=numpy.zeros((4, 3)), inuse=[1, 0]), "inuse must"),
    (dict(rr=numpy.zeros((4, 3)), grid_shape=(2, 2, 1)), "both grid_shape and grid_affine"),
    (dict(rr=numpy.zeros((4, 3)), grid_shape=(2, 2, 2), grid_affine=numpy.eye(4)),
     "product is the 4 points"),
    (dict(rr=numpy.zeros((4, 3)), grid_shape=(2, 2, 1), grid_affine=numpy.eye(4),
          coord_frame="head"), "must be \"mri\""),
    (dict(rr=numpy.zeros((4, 3)), coord_frame="mni"), "coord_frame must be"),
])
def test_from_arrays_refuses(kwargs, match):
    with pytest.raises(ValueError, match=match):
        kiv.SourceSpace.from_arrays(**kwargs)


def test_grid_affine_must_map_grid_indices_to_mri(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"], interpolator=False)
    with pytest.raises(ValueError, match="grid_affine maps grid indices"):
        kiv.SourceSpace.from_arrays(space.rr, grid_shape=space.vol_dims,
                                    grid_affine=space.mri_surf_RAS_RAS_t)


def test_singular_grid_affine_is_refused():
    with pytest.raises(kiv.KivError, match="cannot be inverted"):
        kiv.SourceSpace.from_arrays(numpy.zeros((4, 3)), grid_shape=(2, 2, 1),
                                    grid_affine=numpy.zeros((4, 4)))


# --- restrict ---------------------------------------------------------------------------


def test_restrict_keeps_the_masked_points_and_remakes_the_grid(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"])
    before = space.inuse.copy(), space.interpolator.copy()
    mask = space.rr[:, 0] > 0
    kept = space.restrict(mask)
    expected = (space.inuse != 0) & mask
    numpy.testing.assert_array_equal(kept.inuse != 0, expected)
    assert kept.nuse == expected.sum()
    numpy.testing.assert_array_equal(kept.vertno, numpy.flatnonzero(expected))
    assert kept.vol_dims == space.vol_dims and kept.voxel_surf_RAS_t == space.voxel_surf_RAS_t
    # The neighbours as the grid builder makes them for that selection.
    rebuilt = kiv.SourceSpace.from_arrays(space.rr, space.nn, expected,
                                          grid_shape=space.vol_dims,
                                          grid_affine=space.voxel_surf_RAS_t)
    numpy.testing.assert_array_equal(kept.neighbors, rebuilt.neighbors)
    # The interpolator is made again: fewer cells hold a point in use.
    assert kept.interpolator.shape == space.interpolator.shape
    assert 0 < kept.interpolator.nnz < space.interpolator.nnz
    # Point numbers give the same space; the original is as it was.
    by_number = space.restrict(numpy.flatnonzero(mask))
    numpy.testing.assert_array_equal(by_number.inuse, kept.inuse)
    assert (by_number.interpolator != kept.interpolator).nnz == 0
    numpy.testing.assert_array_equal(space.inuse, before[0])
    assert (space.interpolator != before[1]).nnz == 0


def test_restrict_without_the_whole_grid_empties_the_dropped_slots(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["bem"])  # the points in use only
    assert space.voxel_surf_RAS_t is None
    kept = space.restrict(numpy.arange(0, space.np, 2))
    expected = space.neighbors.copy()
    out = kept.inuse == 0
    expected[out] = -1
    expected[numpy.isin(expected, numpy.flatnonzero(out))] = -1
    numpy.testing.assert_array_equal(kept.neighbors, expected)
    assert kept.nuse == (space.np + 1) // 2


def test_restrict_to_every_point_changes_nothing(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"])
    same = space.restrict(numpy.ones(space.np, bool))
    numpy.testing.assert_array_equal(same.neighbors, space.neighbors)
    assert (same.interpolator != space.interpolator).nnz == 0


@pytest.mark.parametrize("which,error", [
    (numpy.ones(3, bool), ValueError),
    (numpy.array([0, 10**9]), IndexError),
    (numpy.array([0.5]), ValueError),
])
def test_restrict_refuses(tool_outputs, which, error):
    (space,) = kiv.read_source_spaces(tool_outputs["sphere"])
    with pytest.raises(error):
        space.restrict(which)


def test_restrict_refuses_a_surface(inputs):
    surface, _ = kiv.read_bem_surface(inputs / "bem.vsk")
    with pytest.raises(ValueError, match="volume and discrete"):
        surface.restrict([0])


# --- copies and pickles -----------------------------------------------------------------


def fields(space):
    """Every public field of a space; sparse matrices as their arrays."""
    out = {}
    for name in dir(space):
        if name.startswith("_") or name in ("interpolator", "dist"):
            continue
        value = getattr(space, name)
        if not callable(value):
            out[name] = value
    for name in ("interpolator", "dist"):
        parts = getattr(space, f"_{name}_parts")()
        for k, part in enumerate(parts or ()):
            out[f"{name}{k}"] = part
    return out


def assert_same(a, b):
    fa, fb = fields(a), fields(b)
    assert fa.keys() == fb.keys()
    for name in fa:
        x, y = fa[name], fb[name]
        if isinstance(x, numpy.ndarray):
            assert x.dtype == y.dtype, name
            numpy.testing.assert_array_equal(x, y, err_msg=name)
            assert not y.flags.writeable, name
        elif isinstance(x, kiv.Transform):
            assert x == y, name
        else:
            assert x == y, name


@pytest.fixture(scope="module")
def spaces(tool_outputs, inputs):
    (sphere,) = kiv.read_source_spaces(tool_outputs["sphere"])
    (mri,) = kiv.read_source_spaces(tool_outputs["mri"])
    (discrete,) = kiv.read_source_spaces(tool_outputs["discrete-oriented"])
    surface, _ = kiv.read_bem_surface(inputs / "bem.vsk")
    built = kiv.make_volume_source_space(grid_mm=15, all=True)
    return dict(sphere=sphere, mri=mri, discrete=discrete, surface=surface, built=built,
                tri=kiv.read_surface(inputs / "inner.tri"))


@pytest.mark.parametrize("name", ["sphere", "mri", "discrete", "surface", "built", "tri"])
@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy", "method"])
def test_copies_are_exact(spaces, name, how, workdir):
    space = spaces[name]
    other = {"pickle": lambda s: pickle.loads(pickle.dumps(s)), "copy": copy.copy,
             "deepcopy": copy.deepcopy, "method": lambda s: s.copy()}[how](space)
    assert other is not space
    assert_same(space, other)
    assert repr(other) == repr(space)
    if name != "surface" and name != "tri":
        kiv.write_source_spaces(workdir / "a.vsk", space)
        kiv.write_source_spaces(workdir / "b.vsk", other)
        assert body(workdir / "a.vsk") == body(workdir / "b.vsk")


def test_file_names_that_are_not_utf8_survive_a_pickle(inputs, workdir):
    odd = os.fsencode(workdir) + b"/odd\xff"
    os.mkdir(odd)
    for name in ("bem.vsk", "head.vxz"):
        shutil.copy(inputs / name, os.fsdecode(odd + b"/" + name.encode()))
    space = kiv.make_volume_source_space(bem=odd + b"/bem.vsk", grid_mm=10,
                                         mri=odd + b"/head.vxz")
    again = pickle.loads(pickle.dumps(space))
    assert again.mri_path == space.mri_path == os.fsdecode(odd + b"/head.vxz")
    assert again.bounding_surface == space.bounding_surface


@pytest.mark.parametrize("change", [
    dict(rr=numpy.zeros((2, 3), numpy.float32)),
    dict(version=2),
    dict(nuse=10**6),
])
def test_a_damaged_pickle_is_refused(spaces, change):
    restore, (state,) = spaces["mri"].__reduce__()
    with pytest.raises(ValueError, match="pickled kiv.SourceSpace"):
        restore({**state, **change})


def test_a_copy_outlives_its_original(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"])
    rr = space.rr.copy()
    other = space.copy()
    del space
    numpy.testing.assert_array_equal(other.rr, rr)


def build_space(grid_mm):
    return kiv.make_volume_source_space(grid_mm=grid_mm)


def test_a_pool_builds_spaces(tool_outputs):
    with multiprocessing.get_context("fork").Pool(2) as pool:
        built = pool.map(build_space, [10, 12])
    for grid, space in zip([10, 12], built):
        assert_same(space, build_space(grid))


# --- transforms and volumes ---------------------------------------------------------------


def test_transforms_apply_compose_and_invert(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"], interpolator=False)
    grid, ras = space.voxel_surf_RAS_t, space.mri_surf_RAS_RAS_t
    points = numpy.array([[0, 0, 0], [1, 2, 3], [16, 0, 5.5]])
    m = grid.matrix
    numpy.testing.assert_allclose(grid.apply(points), points @ m[:3, :3].T + m[:3, 3])
    both = ras @ grid
    assert (both.from_frame, both.to_frame) == (kiv.FRAME_MRI_VOXEL, kiv.FRAME_RAS)
    numpy.testing.assert_allclose(both.apply(points), ras.apply(grid.apply(points)), atol=1e-12)
    numpy.testing.assert_allclose(both.inverted().apply(both.apply(points)), points, atol=1e-4)
    back = grid.inverted()
    assert (back.from_frame, back.to_frame) == (kiv.FRAME_MRI, kiv.FRAME_MRI_VOXEL)
    numpy.testing.assert_array_equal(back.matrix, grid.inverse)
    assert pickle.loads(pickle.dumps(both)) == both
    assert repr(both) == "<kiv.Transform mri_voxel -> ras, 4 x 4>"
    with pytest.raises(ValueError, match="cannot compose"):
        grid @ ras
    with pytest.raises(ValueError, match="points must be"):
        grid.apply(numpy.zeros((2, 4)))


def test_volume_affine_is_the_images_own(inputs):
    header, _, sform = nifti(inputs / "head.nii")
    volume = kiv.read_volume(inputs / "head.nii")
    numpy.testing.assert_array_equal(volume.affine.astype(numpy.float32), sform)
    assert repr(volume) == "<kiv.Volume head.nii, 64 x 64 x 64 voxels of 4 x 4 x 4 mm, 1 frame, frame ras>"


def test_volume_affine_matches_the_images_at_the_mri(tool_outputs, inputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri-nifti"])
    _, affine = space.to_volume("inuse", at="mri")
    volume = kiv.read_volume(inputs / "head.nii.gz")
    numpy.testing.assert_array_equal(volume.affine, affine)


def test_reprs(tool_outputs):
    (space,) = kiv.read_source_spaces(tool_outputs["mri"], interpolator=False)
    assert repr(space) == (f"<kiv.SourceSpace volume, {space.nuse} of {space.np} points in use, "
                           f"grid 17 x 17 x 17 at 10 mm, frame mri, MRI {space.mri_volume}>")
    (discrete,) = kiv.read_source_spaces(tool_outputs["discrete-oriented"])
    assert repr(discrete) == "<kiv.SourceSpace discrete, 3 of 3 points in use, frame head>"


# --- the package ---------------------------------------------------------------------------


def test_version_is_the_tools():
    r = run_tool(["--version"])
    assert f"version {kiv.__version__} " in r.stdout + r.stderr


def test_write_refuses_to_replace_unless_asked(tool_outputs, workdir):
    (space,) = kiv.read_source_spaces(tool_outputs["sphere"])
    (workdir / "old.vsk").write_bytes(b"old")
    with pytest.raises(FileExistsError) as e:
        kiv.write_source_spaces(workdir / "old.vsk", space)
    assert e.value.filename == str(workdir / "old.vsk")
    assert (workdir / "old.vsk").read_bytes() == b"old"
    kiv.write_source_spaces(workdir / "old.vsk", space, overwrite=True)
    assert body(workdir / "old.vsk") == body(tool_outputs["sphere"])
