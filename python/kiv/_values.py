"""Source spaces as values: made from arrays, copied, restricted, pickled,
printed and painted into images; transformations applied and composed.

The methods are put on the module's classes here; the package's namespace
gives them out (kiv.write_nifti, kiv.SourceSpace.from_arrays)."""

import os

import numpy

from . import _kiv
from ._kiv import SourceSpace, Transform, Volume

_FRAMES = {4: "head", 5: "mri", 2001: "mri_voxel", 2002: "ras", 2003: "mni_tal"}
_KINDS = {1: "surface", 2: "volume", 3: "discrete"}


def _frame_name(f):
    return _FRAMES.get(f, str(f))


# --- images -------------------------------------------------------------------------


def _image_values(src, values):
    """(kind, given) for the library: "inuse", "index", or float32 values,
    one per point in use in point order."""
    if isinstance(values, str):
        if values not in ("inuse", "index"):
            raise ValueError(f'values must be "inuse", "index" or an array, not {values!r}')
        return values, None
    v = numpy.asarray(values)
    if v.ndim != 1 or not (numpy.issubdtype(v.dtype, numpy.number) or v.dtype == bool):
        raise ValueError("values must be a 1-D array of numbers, one per point")
    v = v.astype(numpy.float32)
    if v.shape[0] == src.nuse:
        return "given", v
    if v.shape[0] == src.np:
        return "given", numpy.ascontiguousarray(v[src.inuse != 0])
    raise ValueError(
        f"values has {v.shape[0]} entries: the source space has {src.np} points, "
        f"{src.nuse} of them in use"
    )


def _at(at):
    if at not in ("grid", "mri"):
        raise ValueError(f'at must be "grid" or "mri", not {at!r}')
    return at


def to_volume(self, values, at="grid", empty=0.0, frame="native"):
    """The image of a value per point of a volume source space: ``(data,
    affine)``, as ``kiv_source_space_to_nifti`` makes it.

    ``values`` is ``"inuse"`` (uint8 0/1 at the grid; at the MRI, float32
    fraction of the points in use around each voxel), ``"index"`` (int32
    point number, -1 where no point is in use), or an array of one value per
    point (``np`` of them) or per point in use (``nuse``, in point order),
    painted as float32. ``at="grid"`` gives one voxel per grid point (the
    space needs its whole grid: built with ``all=True`` or ``mri=``);
    ``at="mri"`` one voxel per voxel of the MRI through the interpolator
    (read with ``interpolator=True``). ``empty`` is the value of the points
    out of use and the MRI voxels away from any, for given values.

    ``data`` is indexed [x, y, z], an array of its own; ``affine`` is 4 x 4 float64 from voxel
    indices to millimetres in the exporter's frame: the MRI's scanner RAS
    when the space holds its surface RAS -> scanner RAS transformation, else
    surface RAS; with ``frame="mni"``, MNI space through ``mri_mni_t`` (a
    space made with ``mni_xfm=``), ``--frame mni`` of the exporter. Raises
    :class:`KivError` for a space with no grid, no interpolator or (for
    ``"mni"``) no MNI transformation.
    """
    # The lattice, the values and their frame are chosen apart, so that a
    # choice of frame joins them as one more keyword.
    kind, given = _image_values(self, values)
    data, affine, _code = self._to_volume(_at(at), kind, given, float(empty), frame)
    return data, affine


def write_nifti(path, src, values="inuse", at="grid", empty=0.0, frame="native"):
    """Writes the image of :meth:`SourceSpace.to_volume` to ``path``
    (``.nii`` or ``.nii.gz``) with the exporter's own writer: the file
    ``kiv_source_space_to_nifti`` writes for the same space and values but
    for the header's description. The file appears whole or not at all.
    Raises :class:`KivError`."""
    if not isinstance(src, SourceSpace):
        raise TypeError(f"not a kiv.SourceSpace: {src!r}")
    kind, given = _image_values(src, values)
    shown = "given values" if kind == "given" else kind
    _kiv._write_nifti(os.fsencode(path), src, _at(at), kind, given, float(empty),
                      f"kiv.write_nifti, {shown} at {at}" + (", MNI" if frame == "mni" else ""), frame)


# --- spaces as values ----------------------------------------------------------------


def _from_arrays(cls, rr, nn=None, inuse=None, *, grid_shape=None, grid_affine=None,
                 coord_frame="mri"):
    """A source space from arrays, in metres.

    ``rr`` (n, 3) positions; ``nn`` (n, 3) orientations, used as given (None:
    +z); ``inuse`` n flags (None: every point). With ``grid_shape`` (points
    along x, y, z; x fastest in ``rr``) and ``grid_affine`` (4 x 4 from grid
    indices to MRI coordinates in metres, or a :class:`Transform`) it is a
    volume source space, whose neighbours the library computes as the grid
    builder does; otherwise a discrete one. ``coord_frame`` is ``"mri"`` or
    ``"head"`` (discrete only).
    """
    if isinstance(grid_affine, Transform):
        if (grid_affine.from_frame, grid_affine.to_frame) != (2001, 5):
            raise ValueError(f"grid_affine maps grid indices (mri_voxel) to mri, not {grid_affine!r}")
        grid_affine = grid_affine.matrix
    n = numpy.shape(rr)[0] if numpy.ndim(rr) == 2 else "?"
    made_by = f"kiv.SourceSpace.from_arrays(<{n} points>"
    if grid_shape is not None:
        made_by += f", grid_shape={tuple(int(v) for v in grid_shape)!r}"
    made_by += ")"
    shape = None if grid_shape is None else [int(v) for v in grid_shape]
    return _kiv._from_arrays(rr, nn, inuse, shape, grid_affine, coord_frame, made_by)


def _copy(self):
    """A copy with every array of its own (the arrays stay read-only)."""
    return self._copy()


def _restrict(self, mask_or_indices):
    """A new source space with only the given points in use: a boolean mask
    of the ``np`` points, or point numbers. Points already out of use stay
    out. The grid is kept; a grid's neighbours and interpolator are made
    again for the points now in use, as the tool makes them. Volume and
    discrete spaces only."""
    which = numpy.asarray(mask_or_indices)
    made_by = f"{self.made_by}.restrict(<{which.size} {'flags' if which.dtype == bool else 'points'}>)"
    return self._restrict(which, made_by)


def _restore(state):
    return _kiv._space_from_state(state)


def _reduce(self):
    return (_restore, (self._state(),))


def _deepcopy(self, memo):
    return self._copy()


def _repr(self):
    kind = _KINDS.get(self.type, str(self.type))
    parts = [f"{kind}, {self.nuse} of {self.np} points in use"]
    if self.voxel_surf_RAS_t is not None:
        dims = " x ".join(str(d) for d in self.vol_dims)
        step = " x ".join(f"{1000 * v:g}" for v in self.voxel_size)
        if len(set(self.voxel_size)) == 1:
            step = f"{1000 * self.voxel_size[0]:g}"
        parts.append(f"grid {dims} at {step} mm")
    parts.append(f"frame {_frame_name(self.coord_frame)}")
    if self.mri_volume is not None:
        parts.append(f"MRI {self.mri_volume}")
    return f"<kiv.SourceSpace {', '.join(parts)}>"


SourceSpace.from_arrays = classmethod(_from_arrays)
SourceSpace.copy = _copy
SourceSpace.__copy__ = _copy
SourceSpace.__deepcopy__ = _deepcopy
SourceSpace.__reduce__ = _reduce
SourceSpace.restrict = _restrict
SourceSpace.to_volume = to_volume
SourceSpace.__repr__ = _repr


# --- transformations ------------------------------------------------------------------


def _apply(self, points):
    """The (n, 3) points (metres) mapped through the transformation, as
    float64; a single point (3,) gives one point."""
    p = numpy.asarray(points, dtype=float)
    if p.shape[-1:] != (3,) or p.ndim > 2:
        raise ValueError(f"points must be an (n, 3) array, not {p.shape}")
    m = self.matrix
    return p @ m[:3, :3].T + m[:3, 3]


def _matmul(self, other):
    """``t @ u``: u first, then t (u's to_frame must be t's from_frame)."""
    if not isinstance(other, Transform):
        return NotImplemented
    if other.to_frame != self.from_frame:
        raise ValueError(
            f"cannot compose: the right one maps to {_frame_name(other.to_frame)}, "
            f"the left one from {_frame_name(self.from_frame)}"
        )
    return _kiv._transform(other.from_frame, self.to_frame, self.matrix @ other.matrix,
                           other.inverse @ self.inverse)


def _inverted(self):
    """The inverse as a Transform (to_frame -> from_frame), from the stored
    inverse."""
    return _kiv._transform(self.to_frame, self.from_frame, self.inverse, self.matrix)


def _transform_repr(self):
    return (f"<kiv.Transform {_frame_name(self.from_frame)} -> {_frame_name(self.to_frame)}, "
            f"4 x 4>")


def _transform_eq(self, other):
    if not isinstance(other, Transform):
        return NotImplemented
    return (self.from_frame == other.from_frame and self.to_frame == other.to_frame
            and numpy.array_equal(self.matrix, other.matrix)
            and numpy.array_equal(self.inverse, other.inverse))


def _make_transform(from_frame, to_frame, matrix, inverse):
    return _kiv._transform(from_frame, to_frame, matrix, inverse)


def _transform_reduce(self):
    return (_make_transform, (self.from_frame, self.to_frame, self.matrix, self.inverse))


Transform.apply = _apply
Transform.__matmul__ = _matmul
Transform.inverted = _inverted
Transform.__repr__ = _transform_repr
Transform.__eq__ = _transform_eq
Transform.__hash__ = None
Transform.__reduce__ = _transform_reduce


# --- volumes --------------------------------------------------------------------------


def _affine(self):
    """(4, 4) float64: voxel indices to scanner RAS in millimetres (to the
    MRI's surface RAS when the file gives no scanner frame), the affine a
    NIfTI image of this volume carries; None without a voxel
    transformation."""
    return _kiv._volume_affine(self)


def _volume_repr(self):
    name = os.path.basename(self.filename) if self.filename else "?"
    dims = " x ".join(str(d) for d in self.dims)
    size = " x ".join(f"{1000 * v:g}" for v in self.voxel_size)
    frame = "ras" if self.surf_RAS_RAS_t is not None else "mri"
    return (f"<kiv.Volume {name}, {dims} voxels of {size} mm, {self.nframes} frame"
            f"{'' if self.nframes == 1 else 's'}, frame {frame}>")


Volume.affine = property(_affine)
Volume.__repr__ = _volume_repr
