"""Source spaces for MEG/EEG source modelling, as numpy arrays.

Reads, builds and writes the ``.vsk`` source-space files of
``kiv_volume_source_space`` through the same library the tool uses, reads
the volumes and surfaces it reads, and draws the picture of
``kiv_plot_source_space``.

Lengths are metres in every array, as in the files; the keyword arguments
that mirror the tool's options are millimetres, as on its command line, and
say so in their names (``grid_mm``).

Every failure raises an exception with the library's message, exactly as
the tool prints it: :class:`MemoryError` when memory runs out or a request
would need more than the process can have (a grid refused as too fine for
the machine, before any work); for a file that a system call failed on, a
:class:`KivOSError` (:class:`KivFileNotFoundError` and
:class:`KivPermissionError` for ENOENT and EACCES/EPERM: also the built-in
classes of those names) with ``errno`` and ``filename``; for a
value refused before any work, :class:`KivValueError` (also a
:class:`ValueError`); :class:`KivError`, the base of them all, for
everything else.

The library's progress lines and warnings go to the :mod:`logging` logger
``"kiv"``, a record per line: progress at INFO, warnings at WARNING.
Nothing is written to file descriptor 2. ``verbose`` on a call is a
shortcut for the level of that call's records: None (the default) leaves
it to the logger's level, True logs the progress whatever that level (and
when no handler is configured anywhere, writes the lines to
``sys.stderr``), False drops the progress; warnings are logged in every
case. Calls release the GIL, so threads may build, read, write and draw at
the same time.
"""

import errno
import logging
import os
import sys
from typing import NamedTuple

import numpy

from . import _kiv
from ._kiv import (
    KivError,
    KivFileNotFoundError,
    KivOSError,
    KivPermissionError,
    KivValueError,
    SourceSpace,
    Transform,
    Volume,
)
from ._values import write_nifti

__version__ = _kiv.__version__

__all__ = [
    "KivError",
    "KivFileNotFoundError",
    "KivOSError",
    "KivPermissionError",
    "KivValueError",
    "logger",
    "SourceSpace",
    "Surface",
    "Transform",
    "Volume",
    "SparseArrays",
    "FRAME_HEAD",
    "FRAME_MRI",
    "FRAME_MRI_VOXEL",
    "FRAME_RAS",
    "SPACE_SURFACE",
    "SPACE_VOLUME",
    "SPACE_DISCRETE",
    "read_source_spaces",
    "make_volume_source_space",
    "make_discrete_source_space",
    "write_source_spaces",
    "read_volume",
    "read_bem_surface",
    "read_surface",
    "plot_source_space",
    "write_nifti",
]

#: Coordinate frames (``coord_frame``, ``Transform.from_frame`` and ``to_frame``).
FRAME_HEAD = 4
FRAME_MRI = 5
FRAME_MRI_VOXEL = 2001
FRAME_RAS = 2002

#: Kinds of record (``SourceSpace.type``).
SPACE_SURFACE = 1
SPACE_VOLUME = 2
SPACE_DISCRETE = 3

#: Surfaces and source spaces are one record in the library.
Surface = SourceSpace

#: The logger that the library's progress (INFO) and warnings (WARNING) go to.
logger = logging.getLogger("kiv")


def _report(level, text, forced):
    """A line of the library's, as a record of the logger "kiv"."""
    lvl = logging.WARNING if level else logging.INFO
    if not (forced or logger.isEnabledFor(lvl)):
        return
    if forced and lvl < logging.WARNING and not logger.hasHandlers():
        # Asked for, with nowhere configured to go: where logging's last
        # resort writes warnings, the interpreter's current stderr.
        sys.stderr.write(text + "\n")
        return
    logger.handle(logger.makeRecord(logger.name, lvl, "(kiv)", 0, text, None, None))


_kiv.set_reporter(_report)


def _verbosity(verbose):
    """What a call hands on of its reports, as the binding counts it."""
    if verbose is None:
        return 1 if logger.isEnabledFor(logging.INFO) else 0
    return 2 if verbose else 0


# The sphere road reads the icosahedron that ships with the package, unless
# KIV_ROOT names another install tree, as it does for the tool.
os.environ.setdefault("KIV_ROOT", os.path.dirname(os.path.abspath(__file__)))


class SparseArrays(NamedTuple):
    """A sparse matrix as its compressed arrays, for use without scipy.

    ``format`` is ``"csr"`` (row-compressed: ``indptr`` has ``shape[0] + 1``
    entries and ``indices`` are columns) or ``"csc"``. ``data`` is
    float32, ``indices`` and ``indptr`` int32, all read-only views.
    """

    format: str
    shape: tuple
    data: numpy.ndarray
    indices: numpy.ndarray
    indptr: numpy.ndarray


class _CopyOnWrite:
    """A scipy matrix over a record's read-only arrays that behaves as any
    other: a method that changes the arrays in place (sorting the indices,
    summing duplicates, dropping zeros, setting values, resizing) first
    gives the matrix copies of its own, once. Reading methods use the views
    as they are, so nothing is copied unless asked for."""

    def _own_arrays(self):
        for name in ("data", "indices", "indptr"):
            a = getattr(self, name)
            if not a.flags.writeable:
                setattr(self, name, a.copy())

    def sort_indices(self):
        if not self.has_sorted_indices:
            self._own_arrays()
        return super().sort_indices()

    def sum_duplicates(self):
        if not self.has_canonical_format:
            self._own_arrays()
        return super().sum_duplicates()

    def eliminate_zeros(self):
        self._own_arrays()
        return super().eliminate_zeros()

    def resize(self, *shape):
        self._own_arrays()
        return super().resize(*shape)

    def setdiag(self, values, k=0):
        self._own_arrays()
        return super().setdiag(values, k)

    def __setitem__(self, key, value):
        self._own_arrays()
        return super().__setitem__(key, value)

    def __imul__(self, other):
        self._own_arrays()
        return super().__imul__(other)

    def __itruediv__(self, other):
        self._own_arrays()
        return super().__itruediv__(other)


def _view_classes(scipy_sparse):
    """CsrView and CscView, made once scipy is first needed (the package
    works without it): ``scipy.sparse.csr_matrix`` and ``csc_matrix`` over
    read-only views of a record's arrays that copy them before any method
    that writes into them. The transpose, which shares the arrays, is such
    a view as well."""
    global CsrView, CscView
    if "CsrView" not in globals():

        class CsrView(_CopyOnWrite, scipy_sparse.csr_matrix):
            __doc__ = _view_classes.__doc__

        class CscView(_CopyOnWrite, scipy_sparse.csc_matrix):
            __doc__ = _view_classes.__doc__

        for c in (CsrView, CscView):
            c.__module__ = __name__
            c.__qualname__ = c.__name__
        CsrView._csc_container = CscView
        CscView._csr_container = CsrView
    return CsrView, CscView


def _sparse(parts):
    if parts is None:
        return None
    fmt, shape, data, indices, indptr, is_sorted, canonical = parts
    try:
        import scipy.sparse
    except ImportError:
        return SparseArrays(fmt, tuple(shape), data, indices, indptr)
    csr, csc = _view_classes(scipy.sparse)
    m = (csr if fmt == "csr" else csc)((data, indices, indptr), shape=tuple(shape), copy=False)
    # As the reader found them: scipy then neither checks nor sorts again.
    if is_sorted:
        m.has_sorted_indices = True
    if canonical:
        m.has_canonical_format = True
    return m


def _interpolator(self):
    """The grid-to-MRI interpolation matrix, or None.

    One row per MRI voxel (row x + width * (y + height * z)), one column per
    grid point (all ``np`` of them); a row holds no entry or the eight
    trilinear weights (float32) of the grid cell around the voxel. A
    ``scipy.sparse.csr_matrix`` (:class:`CsrView`) when scipy is installed,
    else :class:`SparseArrays`. Its arrays are read-only views of the
    record, not copies; a method that changes them in place (such as
    ``sort_indices`` or ``eliminate_zeros``) first makes the matrix its own
    copies. ``has_sorted_indices`` says whether the file's rows are sorted.
    ``(interpolator @ values).reshape(mri_dims, order="F")`` turns a value
    per grid point into a volume indexed [x, y, z].
    """
    return _sparse(self._interpolator_parts())


def _dist(self):
    """Distances between the points (metres, float32) up to ``dist_limit``,
    a symmetric np x np sparse matrix, or None (scipy matrix or
    :class:`SparseArrays`)."""
    return _sparse(self._dist_parts())


SourceSpace.interpolator = property(_interpolator)
SourceSpace.dist = property(_dist)


def _path(name):
    return os.fsencode(name)


def _call(name, *args, **kwargs):
    items = [repr(a) for a in args]
    items += [f"{k}={v!r}" for k, v in kwargs.items()]
    return f"kiv.{name}({', '.join(items)})"


def _number(value, what):
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {value!r}") from None


def _label_list(labels):
    """The tool's --labels text from a comma-separated string or a list of
    label numbers and names."""
    if isinstance(labels, str):
        return labels
    items = []
    for v in labels:
        if isinstance(v, str):
            if "," in v:
                raise ValueError(f"a label name holds no comma: {v!r}")
            items.append(v)
        elif isinstance(v, (int, numpy.integer)) and not isinstance(v, bool):
            items.append(str(int(v)))
        else:
            raise TypeError(f"labels must be label numbers or names, not {v!r}")
    return ",".join(items)


def read_source_spaces(path, *, interpolator=True, verbose=None):
    """Every source space of a ``.vsk`` file, in file order.

    Fields, as the library's reader fills them (arrays are read-only views;
    ``np`` points, ``nuse`` of them in use):

    - ``type``: 1 surface, 2 volume, 3 discrete; ``id``; ``subject`` (or None);
      ``coord_frame`` (5 MRI surface RAS, 4 head, ...);
    - ``rr``, ``nn``: (np, 3) float32, positions in metres and unit normals;
    - ``inuse``: (np,) int32 flags; ``vertno``: (nuse,) int32 numbers of the
      points in use, increasing;
    - ``tris``: (ntri, 3) int32 vertex numbers from 0, or None; ``use_tris``
      likewise; ``nearest`` (np,) int32 and ``nearest_dist`` (np,) float32
      metres, or None; ``dist`` (sparse, metres) and ``dist_limit``;
    - volume grids: ``neighbors`` (np, 26) int32 point numbers, -1 for an
      empty slot (rows padded with -1 when counts differ, see
      ``neighbor_counts``); ``vol_dims`` (points along x, y, z);
      ``voxel_size`` (metres); ``voxel_surf_RAS_t``, the :class:`Transform`
      from grid indices (frame 2001) to MRI coordinates (frame 5);
    - MRI: ``mri_volume`` (file name), ``mri_dims`` (width, height, depth),
      ``mri_voxel_surf_RAS_t`` (voxel to MRI surface RAS),
      ``mri_surf_RAS_RAS_t`` (surface RAS to scanner RAS, frame 2002) and
      ``interpolator``;
    - ``mri_mni_t``: the :class:`Transform` from MRI surface RAS (5) to MNI
      Talairach (2003) of a space made with ``--mni-xfm``, or None.

    ``interpolator=False`` leaves the interpolator out (it is most of a file
    made with an MRI). Raises :class:`KivError`.
    """
    made_by = _call("read_source_spaces", os.fspath(path))
    return _kiv.read_source_spaces(_path(path), bool(interpolator), _verbosity(verbose), made_by)


def make_volume_source_space(
    *,
    bem=None,
    surf=None,
    origin_mm=None,
    radius_mm=None,
    grid_mm=_kiv.DEFAULT_GRID_MM,
    mindist_mm=_kiv.DEFAULT_MINDIST_MM,
    exclude_mm=_kiv.DEFAULT_EXCLUDE_MM,
    mindist_to="vertices",
    all=False,
    mri=None,
    mni_xfm=None,
    template_grid=False,
    template_box_mm=None,
    verbose=None,
    seg=None,
    labels=None,
    lut=None,
):
    """A volume source space, as ``kiv_volume_source_space`` makes it.

    The bounding surface is the inner skull of the BEM file ``bem``, the
    Brellix surface file ``surf``, or else the sphere of ``radius_mm``
    around ``origin_mm`` (x, y, z in MRI coordinates; default 0, 0, 0 and
    ``DEFAULT_RADIUS_MM``; ignored, with a warning, beside ``bem`` or
    ``surf``). ``grid_mm``,
    ``mindist_mm`` and ``exclude_mm`` are the tool's ``--grid``,
    ``--mindist`` and ``--exclude``. ``mindist_to`` is ``--mindist-to``:
    ``"vertices"`` measures ``mindist_mm`` to the surface's nearest vertex,
    ``"surface"`` to the nearest point of its triangles. ``mri`` (``.vxm``,
    ``.vxz``, ``.nii``, ``.nii.gz``) attaches the interpolator to that
    volume. ``mni_xfm``, the
    subject's linear MNI transform file (or ``"auto"``: the one that the
    ``.vxm``/``.vxz`` ``mri`` names), is ``--mni-xfm``: the result keeps
    surface RAS -> MNI as ``mri_mni_t``. ``template_grid`` (with ``mni_xfm``)
    is ``--template-grid``: the grid laid out in MNI space over
    ``template_box_mm`` (x0, x1, y0, y1, z0, z1; default the MNI brain box),
    the same for every subject. The result's
    ``write_all`` is the form the tool would write: all points with ``all``
    or ``mri``, else the points in use only. ``seg``, ``labels`` and ``lut``
    are the tool's ``--seg``, ``--labels`` and ``--lut``: ``labels`` is a
    list of label numbers or names, or one comma-separated string; without
    ``bem`` and ``surf`` the grid covers the chosen labels. The result's
    ``labels`` and ``label_table`` then hold each point's label and the
    chosen labels. The numbers are the tool's for the same options. Raises :class:`KivError` with the tool's message, or
    :class:`MemoryError` when the grid is too fine for the memory that the
    process can have (refused at once, before the build).

    The result remembers its bounding surface (``bounding_surface``), which
    :func:`plot_source_space` outlines, and the MRI's absolute name
    (``mri_path``), resolved now. Warnings (logger ``"kiv"``): numbers
    below 1 mm that look like metres, options the road ignores, no point
    kept.
    """
    if bem is not None and surf is not None:
        raise KivValueError("give bem or surf, not both")
    given = {}
    origin = []
    if origin_mm is not None:
        origin = list(origin_mm)
        if len(origin) != 3:
            raise KivValueError("origin_mm needs three values (x, y, z)")
        origin = [_number(v, "origin_mm") for v in origin]
    radius = None if radius_mm is None else _number(radius_mm, "radius_mm")
    if bem is not None:
        given["bem"] = os.fspath(bem)
    elif surf is not None:
        given["surf"] = os.fspath(surf)
    else:
        given["origin_mm"] = (0.0, 0.0, 0.0) if origin_mm is None else tuple(origin_mm)
        given["radius_mm"] = _kiv.DEFAULT_RADIUS_MM if radius_mm is None else radius_mm
    numbers = [_number(v, k) for v, k in
               ((grid_mm, "grid_mm"), (mindist_mm, "mindist_mm"), (exclude_mm, "exclude_mm"))]
    given.update(grid_mm=grid_mm, mindist_mm=mindist_mm, exclude_mm=exclude_mm)
    if mindist_to != "vertices":
        given["mindist_to"] = mindist_to
    if all:
        given["all"] = True
    if mri is not None:
        given["mri"] = os.fspath(mri)
    if seg is not None:
        given["seg"] = os.fspath(seg)
    if labels is not None:
        given["labels"] = _label_list(labels)
    if lut is not None:
        given["lut"] = os.fspath(lut)
    if mni_xfm is not None:
        given["mni_xfm"] = os.fspath(mni_xfm)
    box = []
    if template_grid:
        given["template_grid"] = True
    if template_box_mm is not None:
        box = list(template_box_mm)
        if len(box) != 6:
            raise KivValueError("template_box_mm needs six values (x0, x1, y0, y1, z0, z1)")
        box = [_number(v, "template_box_mm") for v in box]
        given["template_box_mm"] = tuple(template_box_mm)
    made_by = _call("make_volume_source_space", **given)
    return _kiv.build_volume(
        _path(bem) if bem is not None else b"",
        _path(surf) if surf is not None and bem is None else b"",
        origin, radius, *numbers, bool(all),
        _path(mri) if mri is not None else b"",
        _verbosity(verbose), made_by, mindist_to=str(mindist_to),
        mni_xfm=_path(mni_xfm) if mni_xfm is not None else b"",
        template_grid=bool(template_grid), template_box_mm=box,
        seg=_path(seg) if seg is not None else b"",
        labels=given["labels"].encode() if labels is not None else b"",
        lut=_path(lut) if lut is not None else b"")


def make_discrete_source_space(positions, *, meters=False, head=False, verbose=None):
    """A discrete source space, as ``kiv_volume_source_space --pos`` makes it.

    ``positions`` is a position file (path), or an (n, 3) array of
    positions or an (n, 6) array of positions and orientations (which are
    normalised). Values are millimetres, or metres with ``meters``; MRI
    coordinates, or head coordinates with ``head`` (stored as given, with
    that frame). An array's numbers become the floats the tool reads from
    their shortest text, so the source space is the tool's for that file.
    Raises :class:`KivError`.
    """
    given = {}
    if meters:
        given["meters"] = True
    if head:
        given["head"] = True
    if isinstance(positions, (str, bytes, os.PathLike)):
        made_by = _call("make_discrete_source_space", os.fspath(positions), **given)
        return _kiv.build_discrete(_path(positions), bool(meters), bool(head), _verbosity(verbose),
                                   made_by)
    values = numpy.asarray(positions, dtype=float)
    if values.ndim != 2 or values.shape[1] not in (3, 6) or values.shape[0] == 0:
        raise KivValueError(f"positions must be an (n, 3) or (n, 6) array, not {values.shape}")
    made_by = (
        f"kiv.make_discrete_source_space(<{values.shape[0]} x {values.shape[1]} array>"
        + "".join(f", {k}=True" for k in given)
        + ")"
    )
    return _kiv.build_discrete(values, bool(meters), bool(head), _verbosity(verbose), made_by)


def write_source_spaces(path, spaces, *, all_points=None, overwrite=False, verbose=None):
    """Writes source spaces to a ``.vsk`` file with the library's writer.

    The file appears complete or not at all (written beside ``path`` and
    renamed over it); a ``path`` that exists and is no regular file is
    refused. ``all_points`` chooses the form: all points with their in-use
    flags and the grid's transformation, or only the points in use; by
    default the form the tool would write for these spaces (all points when
    any of them asks for it, see ``SourceSpace.write_all``). The
    environment record names this call. For the same inputs the file equals
    the tool's output but for that record. An existing ``path`` raises
    :class:`FileExistsError` unless ``overwrite`` (the tool replaces its
    output; a script rarely means to). Raises :class:`KivError`.
    """
    if not overwrite and os.path.lexists(path):
        raise FileExistsError(errno.EEXIST, "File exists (pass overwrite=True to replace it)",
                              os.fspath(path))
    if isinstance(spaces, SourceSpace):
        spaces = [spaces]
    spaces = list(spaces)
    for s in spaces:
        if not isinstance(s, SourceSpace):
            raise TypeError(f"not a kiv.SourceSpace: {s!r}")
    as_the_tool = any(s.write_all for s in spaces)
    if all_points is None:
        all_points = as_the_tool
    args = [repr(os.fspath(path)), "[" + ", ".join(s.made_by for s in spaces) + "]"]
    if all_points != as_the_tool:
        args.append(f"all_points={bool(all_points)!r}")
    command = f"kiv.write_source_spaces({', '.join(args)})"
    _kiv.write_source_spaces(_path(path), spaces, bool(all_points), command, _verbosity(verbose))


def read_volume(path, *, frame=0, verbose=None):
    """An MRI volume (``.vxm``, ``.vxz``, ``.nii``, ``.nii.gz``).

    ``data`` is the frame read, indexed [x, y, z] (shape ``dims`` = width,
    height, depth; uint8, int16 or float32 as stored; a read-only view).
    ``voxel_surf_RAS_t`` maps voxel indices to MRI surface RAS (metres),
    ``surf_RAS_RAS_t`` surface RAS to scanner RAS; either may be None.
    ``voxel_size`` in metres. ``frame`` -1 reads every frame (``frames``),
    -2 the header only. Raises :class:`KivError`.
    """
    return _kiv.read_volume(_path(path), int(frame), _verbosity(verbose))


def read_bem_surface(path, id=1, *, verbose=None):
    """Surface ``id`` (default 1, the inner skull) of a BEM file.

    Returns ``(surface, sigma)``: the surface's ``rr`` (n, 3) float32
    metres, ``tris`` (ntri, 3) int32 vertex numbers from 0 and ``nn`` unit
    normals (n, 3) float32 (computed when the file has none); ``sigma`` its
    conductivity, or -1 when the file has none. Raises :class:`KivError`.
    """
    made_by = _call("read_bem_surface", os.fspath(path), id)
    return _kiv.read_bem_surface(_path(path), int(id), _verbosity(verbose), made_by)


def read_surface(path, *, verbose=None):
    """A Brellix triangle or quadrilateral surface file with its geometry:
    ``rr`` (n, 3) float32 metres, ``tris`` (ntri, 3) int32 vertex numbers
    from 0, ``nn`` (n, 3) unit vertex normals. Raises :class:`KivError`."""
    made_by = _call("read_surface", os.fspath(path))
    return _kiv.read_surface(_path(path), _verbosity(verbose), made_by)


def plot_source_space(
    src,
    out=None,
    *,
    mri=None,
    no_mri=False,
    bem=None,
    surf=None,
    origin_mm=None,
    radius_mm=None,
    slices=None,
    interp=None,
    verbose=None,
):
    """The picture of ``kiv_plot_source_space``: into the file ``out``
    (``.png``, ``.svg`` or ``.pdf``), or, without ``out``, returned as an
    (h, w, 4) uint8 RGBA array, ready for ``matplotlib.pyplot.imshow``
    (the pixels of the PNG file).

    ``src`` is a source-space file, a :class:`SourceSpace`, or a sequence of
    them (the first volume space is drawn, else the first discrete one, as
    for a file). The keywords are the program's options: ``mri`` a
    :class:`Volume` or a file (else the MRI the space names, from its
    ``mri_path`` for an object), ``no_mri``, the outline from ``bem``,
    ``surf`` or the sphere of ``radius_mm`` around ``origin_mm`` (else, for a
    space that :func:`make_volume_source_space` built, its own bounding
    surface), ``slices`` per orientation and ``interp`` (``"trilinear"`` or
    ``"nearest"``). Warnings (logger ``"kiv"``): an outline option that
    another replaces, an MRI that is not drawn. Raises :class:`KivError`.
    """
    def text(value):
        return b"" if value is None else str(value).encode()

    if not isinstance(src, (str, bytes, os.PathLike, SourceSpace)):
        spaces = list(src)
        for s in spaces:
            if not isinstance(s, SourceSpace):
                raise TypeError(f"not a kiv.SourceSpace: {s!r}")
        picked = [s for s in spaces if s.type == SPACE_VOLUME] + \
            [s for s in spaces if s.type == SPACE_DISCRETE]
        if not picked:
            raise KivValueError("no volume or discrete source space to draw")
        src = picked[0]
    if not isinstance(src, SourceSpace):
        src = _path(src)
    if mri is not None and not isinstance(mri, Volume):
        mri = _path(mri)
    origin = b""
    if origin_mm is not None:
        origin = ":".join(repr(_number(v, "origin_mm")) for v in origin_mm).encode()
    radius = b"" if radius_mm is None else repr(_number(radius_mm, "radius_mm")).encode()
    return _kiv.plot(
        src, b"" if out is None else _path(out), mri, bool(no_mri),
        b"" if bem is None else _path(bem), b"" if surf is None else _path(surf),
        origin, radius, text(None if slices is None else int(slices)), text(interp),
        _verbosity(verbose))
