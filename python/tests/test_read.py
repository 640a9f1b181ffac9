"""Reading the tool's outputs: every field against the library's own read,
the interpolator with and without scipy, and arrays that are views."""

import gc
import sys

import numpy
import scipy.sparse
import pytest

import kiv
from conftest import DISCRETE, ROADS, library_read

ALL_OUTPUTS = sorted({**ROADS, **DISCRETE})


def transform_values(t):
    """A Transform as the library's 24 floats: rot, move, invrot, invmove."""
    m, i = t.matrix, t.inverse
    assert numpy.array_equal(m[3], [0, 0, 0, 1]) and numpy.array_equal(i[3], [0, 0, 0, 1])
    return numpy.concatenate([m[:3, :3].ravel(), m[:3, 3], i[:3, :3].ravel(), i[:3, 3]])


def sparse_arrays(a):
    if isinstance(a, kiv.SparseArrays):
        return a.format, a.shape, a.data, a.indices, a.indptr
    fmt = a.getformat()
    return fmt, a.shape, a.data, a.indices, a.indptr


def assert_same_as_library(space, lib):
    for name in ("type", "id", "coord_frame", "np", "nuse", "ntri", "nuse_tri"):
        assert getattr(space, name) == lib[name], name
    assert space.dist_limit == pytest.approx(lib["dist_limit"])
    assert space.subject == lib.get("subject")
    assert space.mri_volume == lib.get("mri_volume")
    for name, shape in (("rr", (-1, 3)), ("nn", (-1, 3)), ("tris", (-1, 3)), ("use_tris", (-1, 3)),
                        ("inuse", (-1,)), ("vertno", (-1,)), ("neighbor_counts", (-1,))):
        ours = getattr(space, name)
        if name not in lib:
            assert ours is None or ours.size == 0, name
            continue
        assert ours.dtype == lib[name].dtype, name
        numpy.testing.assert_array_equal(ours, lib[name].reshape(shape), err_msg=name)
    if "neighbors" in lib:
        counts = lib["neighbor_counts"]
        rows = numpy.split(lib["neighbors"], numpy.cumsum(counts)[:-1])
        expected = numpy.full((space.np, counts.max()), -1, numpy.int32)
        for k, r in enumerate(rows):
            expected[k, : len(r)] = r
        numpy.testing.assert_array_equal(space.neighbors, expected)
    else:
        assert space.neighbors is None
    assert space.vol_dims == tuple(lib["vol_dims"])
    assert space.mri_dims == tuple(lib["mri_dims"])
    numpy.testing.assert_array_equal(numpy.float32(space.voxel_size), lib["voxel_size"])
    for name in ("voxel_surf_RAS_t", "mri_voxel_surf_RAS_t", "mri_surf_RAS_RAS_t"):
        t = getattr(space, name)
        if name not in lib:
            assert t is None, name
            continue
        assert (t.from_frame, t.to_frame) == (lib[name + ".from"], lib[name + ".to"])
        numpy.testing.assert_array_equal(numpy.float32(transform_values(t)), lib[name])
    if "interpolator.data" in lib:
        fmt, shape, data, indices, indptr = sparse_arrays(space.interpolator)
        assert fmt == ("csr" if lib["interpolator.coding"] else "csc")
        assert shape == (lib["interpolator.m"], lib["interpolator.n"])
        numpy.testing.assert_array_equal(data, lib["interpolator.data"])
        numpy.testing.assert_array_equal(indices, lib["interpolator.inds"])
        numpy.testing.assert_array_equal(indptr, lib["interpolator.ptrs"])
    else:
        assert space.interpolator is None


@pytest.mark.parametrize("name", ALL_OUTPUTS)
def test_every_field_as_the_library_reads_it(name, tool_outputs, tmp_path):
    spaces = kiv.read_source_spaces(tool_outputs[name])
    lib = library_read(tool_outputs[name], tmp_path)
    assert len(spaces) == len(lib) == 1
    assert_same_as_library(spaces[0], lib[0])


def test_what_a_volume_grid_with_mri_holds(tool_outputs, inputs):
    (s,) = kiv.read_source_spaces(tool_outputs["mri"])
    assert s.type == kiv.SPACE_VOLUME and s.coord_frame == kiv.FRAME_MRI
    assert s.np == numpy.prod(s.vol_dims) and s.nuse == s.inuse.sum()
    numpy.testing.assert_array_equal(s.vertno, numpy.flatnonzero(s.inuse))
    assert s.rr.shape == s.nn.shape == (s.np, 3) and s.rr.dtype == numpy.float32
    assert s.neighbors.shape == (s.np, 26) and s.neighbors.dtype == numpy.int32
    # The grid transformation takes grid indices (x fastest) to the points.
    t = s.voxel_surf_RAS_t
    assert (t.from_frame, t.to_frame) == (kiv.FRAME_MRI_VOXEL, kiv.FRAME_MRI)
    k = numpy.array([3, 2, 5])
    point = k[0] + s.vol_dims[0] * (k[1] + s.vol_dims[1] * k[2])
    numpy.testing.assert_allclose((t.matrix @ [*k, 1])[:3], s.rr[point], atol=1e-6)
    numpy.testing.assert_allclose(t.matrix @ t.inverse, numpy.eye(4), atol=1e-6)
    assert s.mri_volume == str(inputs / "head.vxz")
    assert s.mri_dims == (64, 64, 64)
    assert s.mri_surf_RAS_RAS_t.to_frame == kiv.FRAME_RAS
    interp = s.interpolator
    assert interp.shape == (64**3, s.np)
    # Each row is empty or holds eight weights summing to 1.
    per_row = numpy.diff(interp.indptr)
    assert set(numpy.unique(per_row)) == {0, 8}
    sums = numpy.asarray(interp.sum(axis=1)).ravel()[per_row == 8]
    numpy.testing.assert_allclose(sums, 1, atol=1e-5)


def test_without_scipy_the_interpolator_is_its_arrays(tool_outputs, monkeypatch):
    (s,) = kiv.read_source_spaces(tool_outputs["mri"])
    with_scipy = s.interpolator
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    plain = s.interpolator
    assert isinstance(plain, kiv.SparseArrays)
    assert plain.format == "csr" and plain.shape == with_scipy.shape
    for a, b in ((plain.data, with_scipy.data), (plain.indices, with_scipy.indices),
                 (plain.indptr, with_scipy.indptr)):
        assert a.dtype == b.dtype
        numpy.testing.assert_array_equal(a, b)


def test_arrays_are_read_only_views_that_keep_their_record(tool_outputs):
    spaces = kiv.read_source_spaces(tool_outputs["mri"])
    s = spaces[0]
    a, b = s.interpolator, s.interpolator
    # Two asks give views of one block, not copies.
    assert numpy.shares_memory(a.data, b.data)
    assert numpy.shares_memory(s.rr, s.rr)
    with pytest.raises(ValueError):
        s.rr[0, 0] = 1
    rr, data = s.rr, a.data
    expected_rr, expected_data = rr.copy(), data.copy()
    del spaces, s, a, b
    gc.collect()
    numpy.testing.assert_array_equal(rr, expected_rr)
    numpy.testing.assert_array_equal(data, expected_data)


def test_interpolator_can_be_left_out(tool_outputs):
    (s,) = kiv.read_source_spaces(tool_outputs["mri"], interpolator=False)
    assert s.interpolator is None
    assert s.mri_dims == (64, 64, 64) and s.mri_voxel_surf_RAS_t is not None


# Each csr method a user calls, on the interpolator as read and on a plain
# scipy matrix of writable copies of its arrays: the same result, and the
# record's arrays unchanged (a method that writes works on copies).
CSR_METHODS = {
    "astype": lambda m, v: m.astype(numpy.float64) @ v.astype(numpy.float64),
    "max": lambda m, v: m.max(),
    "min": lambda m, v: m.min(),
    "sum": lambda m, v: (m.sum(), m.sum(axis=0), m.sum(axis=1)),
    "matvec": lambda m, v: m @ v,
    "matmat": lambda m, v: m @ numpy.stack([v, 2 * v], axis=1),
    "eliminate_zeros": lambda m, v: (m.eliminate_zeros(), m.nnz, m @ v)[1:],
    "sort_indices": lambda m, v: (m.sort_indices(), m.has_sorted_indices, m.indices)[1:],
    "sum_duplicates": lambda m, v: (m.sum_duplicates(), m.nnz, m.indices)[1:],
    "tocsc": lambda m, v: (m.tocsc().max(), m.tocsc() @ v),
    "T": lambda m, v: (m.T.max(), m.T @ numpy.ones(m.shape[0], numpy.float32)),
    "T.sort_indices": lambda m, v: (m.T.sort_indices(), m.T.nnz)[1],
    "scale in place": lambda m, v: (m.__imul__(2) @ v),
    "set a value": lambda m, v: (m.__setitem__((0, 0), 5.0), m[0, 0], m.nnz)[1:],
}


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b, strict=True))
    if hasattr(a, "toarray"):
        a, b = a.toarray(), b.toarray()
    return numpy.array_equal(numpy.asarray(a), numpy.asarray(b))


@pytest.mark.filterwarnings("ignore::scipy.sparse.SparseEfficiencyWarning")
@pytest.mark.parametrize("method", CSR_METHODS)
def test_the_interpolator_works_as_any_csr_matrix(tool_outputs, method):
    (s,) = kiv.read_source_spaces(tool_outputs["mri"])
    view = s.interpolator
    plain = scipy.sparse.csr_matrix(
        (view.data.copy(), view.indices.copy(), view.indptr.copy()), shape=view.shape)
    v = numpy.linspace(0, 1, view.shape[1], dtype=numpy.float32)
    before = [a.copy() for a in (view.data, view.indices, view.indptr)]
    assert isinstance(view, scipy.sparse.csr_matrix)
    assert same(CSR_METHODS[method](view, v), CSR_METHODS[method](plain, v))
    again = s.interpolator
    for a, b in zip(before, (again.data, again.indices, again.indptr)):
        numpy.testing.assert_array_equal(a, b)


def test_the_interpolator_says_how_its_rows_are_ordered(tool_outputs):
    """The flags are those of the file's rows; the common read hands over
    views, not copies, and scipy's own check agrees with the reader."""
    (s,) = kiv.read_source_spaces(tool_outputs["mri"])
    m = s.interpolator
    assert numpy.shares_memory(m.data, s.interpolator.data)
    rows = numpy.split(m.indices, m.indptr[1:-1])
    ascending = all(numpy.all(numpy.diff(r) > 0) for r in rows)
    assert m.has_sorted_indices == ascending
    assert m.has_canonical_format == ascending
    m.sort_indices()
    assert not numpy.shares_memory(m.indices, s.interpolator.indices) or ascending
