"""Source spaces for MEG/EEG source modelling, as numpy arrays.

Arrays are metres (float32) unless said otherwise; shapes in the comments.
"""

import logging
import os
from typing import Any, Iterable, Literal, NamedTuple, Sequence, Union

import numpy
import numpy.typing as npt

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Values = Union[Literal["inuse", "index"], npt.ArrayLike]

__version__: str

FRAME_HEAD: int
FRAME_MRI: int
FRAME_MRI_VOXEL: int
FRAME_RAS: int
SPACE_SURFACE: int
SPACE_VOLUME: int
SPACE_DISCRETE: int

class KivError(Exception):
    """A failure of the library; str() is its message as the tool prints it.
    Memory that runs out, or a request that would need more than the process
    can have, raises MemoryError with the library's message instead."""

class KivValueError(KivError, ValueError):
    """A value given to the library was refused before any work."""

class KivOSError(KivError, OSError):
    """A system call failed on a file: errno and filename say which; str()
    and strerror are the library's message."""

class KivFileNotFoundError(KivOSError, FileNotFoundError): ...
class KivPermissionError(KivOSError, PermissionError): ...

#: Progress (INFO) and warnings (WARNING) of the library, a record per line.
logger: logging.Logger

class Transform:
    """An affine transformation between two coordinate frames (metres)."""

    @property
    def from_frame(self) -> int: ...
    @property
    def to_frame(self) -> int: ...
    @property
    def matrix(self) -> npt.NDArray[numpy.float64]:
        """(4, 4) homogeneous: rotation/scaling and translation, last row 0 0 0 1."""
    @property
    def inverse(self) -> npt.NDArray[numpy.float64]:
        """(4, 4) the inverse as the library stores it."""
    def apply(self, points: npt.ArrayLike) -> npt.NDArray[numpy.float64]:
        """(n, 3) points mapped through the transformation."""
    def inverted(self) -> Transform:
        """The inverse transformation, to_frame -> from_frame."""
    def __matmul__(self, other: Transform) -> Transform:
        """t @ u: u first, then t."""

class SparseArrays(NamedTuple):
    """A sparse matrix as its compressed arrays (when scipy is missing)."""

    format: str  # "csr" or "csc"
    shape: tuple[int, int]
    data: npt.NDArray[numpy.float32]  # (nnz,)
    indices: npt.NDArray[numpy.int32]  # (nnz,)
    indptr: npt.NDArray[numpy.int32]  # (shape[0] + 1,) for csr

class SourceSpace:
    """A surface or source space; arrays are read-only views of the record."""

    @classmethod
    def from_arrays(
        cls,
        rr: npt.ArrayLike,
        nn: npt.ArrayLike | None = None,
        inuse: npt.ArrayLike | None = None,
        *,
        grid_shape: Sequence[int] | None = None,
        grid_affine: npt.ArrayLike | Transform | None = None,
        coord_frame: Literal["mri", "head"] = "mri",
    ) -> SourceSpace:
        """A volume space (with grid_shape and grid_affine, grid indices ->
        metres) or a discrete one, from arrays in metres."""
    def copy(self) -> SourceSpace:
        """A copy with arrays of its own."""
    def restrict(self, mask_or_indices: npt.ArrayLike) -> SourceSpace:
        """A new space with only these points (np flags or point numbers) in use."""
    def to_volume(
        self,
        values: _Values,
        at: Literal["grid", "mri"] = "grid",
        empty: float = 0.0,
        frame: Literal["native", "mni"] = "native",
    ) -> tuple[npt.NDArray[Any], npt.NDArray[numpy.float64]]:
        """(data indexed [x, y, z], 4 x 4 voxel -> mm affine) as the exporter makes it."""

    @property
    def type(self) -> int:
        """SPACE_SURFACE 1, SPACE_VOLUME 2 or SPACE_DISCRETE 3."""
    @property
    def id(self) -> int: ...
    @property
    def subject(self) -> str | None: ...
    @property
    def coord_frame(self) -> int:
        """Frame of rr and nn: FRAME_MRI 5 or FRAME_HEAD 4."""
    @property
    def np(self) -> int:
        """Number of points."""
    @property
    def nuse(self) -> int:
        """Number of points in use."""
    @property
    def rr(self) -> npt.NDArray[numpy.float32]:
        """(np, 3) positions, metres."""
    @property
    def nn(self) -> npt.NDArray[numpy.float32]:
        """(np, 3) unit normals (orientations)."""
    @property
    def inuse(self) -> npt.NDArray[numpy.int32]:
        """(np,) nonzero for a point in use."""
    @property
    def vertno(self) -> npt.NDArray[numpy.int32]:
        """(nuse,) numbers of the points in use, increasing."""
    @property
    def ntri(self) -> int: ...
    @property
    def tris(self) -> npt.NDArray[numpy.int32] | None:
        """(ntri, 3) vertex numbers from 0."""
    @property
    def nuse_tri(self) -> int: ...
    @property
    def use_tris(self) -> npt.NDArray[numpy.int32] | None:
        """(nuse_tri, 3) vertex numbers from 0."""
    @property
    def nearest(self) -> npt.NDArray[numpy.int32] | None:
        """(np,) the nearest point in use of each point."""
    @property
    def nearest_dist(self) -> npt.NDArray[numpy.float32] | None:
        """(np,) distance to it, metres."""
    @property
    def dist(self) -> object | None:
        """(np, np) sparse float32 distances, metres: scipy matrix or SparseArrays."""
    @property
    def dist_limit(self) -> float: ...
    @property
    def neighbors(self) -> npt.NDArray[numpy.int32] | None:
        """(np, 26) for a grid: neighbour point numbers, -1 for none."""
    @property
    def neighbor_counts(self) -> npt.NDArray[numpy.int32] | None:
        """(np,) slots of each row of neighbors."""
    @property
    def voxel_surf_RAS_t(self) -> Transform | None:
        """Grid indices (FRAME_MRI_VOXEL) to MRI coordinates (FRAME_MRI)."""
    @property
    def vol_dims(self) -> tuple[int, int, int]:
        """Grid points along x, y, z."""
    @property
    def voxel_size(self) -> tuple[float, float, float]:
        """Grid spacing along x, y, z, metres."""
    @property
    def mri_volume(self) -> str | None:
        """File name of the MRI the interpolator maps to."""
    @property
    def mri_path(self) -> str | None:
        """That MRI's absolute name: resolved when built, or when read as
        written or beside the file; None when none resolves."""
    @property
    def bounding_surface(self) -> tuple | None:
        """Of a built volume space: ("bem", path), ("surf", path) or
        ("sphere", (x, y, z) mm, radius mm); None otherwise."""
    @property
    def mri_voxel_surf_RAS_t(self) -> Transform | None: ...
    @property
    def mri_surf_RAS_RAS_t(self) -> Transform | None: ...
    @property
    def mri_mni_t(self) -> Transform | None:
        """MRI surface RAS (5) -> MNI Talairach (2003), from --mni-xfm."""
    @property
    def mri_dims(self) -> tuple[int, int, int]:
        """MRI width, height, depth in voxels."""
    @property
    def labels(self) -> npt.NDArray[numpy.int32] | None:
        """(np,) each point's segmentation label, 0 for none (read-only)."""
    @property
    def label_table(self) -> dict[int, tuple[str, tuple[int, int, int, int]]]:
        """The chosen labels: number -> (name, (r, g, b, a))."""
    @property
    def interpolator(self) -> object | None:
        """(width*height*depth, np) float32 trilinear weights: a
        scipy.sparse.csr_matrix, or SparseArrays without scipy."""
    @property
    def write_all(self) -> bool:
        """Whether the tool writes this space with all points."""
    @property
    def made_by(self) -> str:
        """The Python call that made it."""

Surface = SourceSpace

class Volume:
    """An MRI volume; data is a read-only view of the frame read."""

    @property
    def filename(self) -> str | None: ...
    @property
    def dims(self) -> tuple[int, int, int]:
        """Width, height, depth in voxels."""
    @property
    def nframes(self) -> int: ...
    @property
    def type(self) -> int: ...
    @property
    def voxel_size(self) -> tuple[float, float, float]:
        """Metres."""
    @property
    def x_ras(self) -> list[float]: ...
    @property
    def y_ras(self) -> list[float]: ...
    @property
    def z_ras(self) -> list[float]: ...
    @property
    def c_ras(self) -> list[float]:
        """Centre in scanner RAS, metres."""
    @property
    def voxel_surf_RAS_t(self) -> Transform | None: ...
    @property
    def surf_RAS_RAS_t(self) -> Transform | None: ...
    @property
    def data(self) -> npt.NDArray[numpy.generic] | None:
        """(width, height, depth) voxels indexed [x, y, z]: uint8, int16 or float32."""
    @property
    def frames(self) -> list[npt.NDArray[numpy.generic]]: ...
    @property
    def scan_parameters(self) -> dict[str, float]: ...
    @property
    def affine(self) -> npt.NDArray[numpy.float64] | None:
        """(4, 4) voxel -> scanner RAS, millimetres."""

def read_source_spaces(
    path: _Path, *, interpolator: bool = True, verbose: bool | None = None
) -> list[SourceSpace]: ...
def make_volume_source_space(
    *,
    bem: _Path | None = None,
    surf: _Path | None = None,
    origin_mm: Sequence[float] | None = None,
    # The library's defaults (kiv._kiv.DEFAULT_*_MM), not copied here.
    radius_mm: float | None = None,
    grid_mm: float = ...,
    mindist_mm: float = ...,
    exclude_mm: float = ...,
    mindist_to: Literal["vertices", "surface"] = "vertices",
    all: bool = False,
    mri: _Path | None = None,
    mni_xfm: _Path | None = None,
    template_grid: bool = False,
    template_box_mm: Sequence[float] | None = None,
    verbose: bool | None = None,
    seg: _Path | None = None,
    labels: str | Sequence[int | str] | None = None,
    lut: _Path | None = None,
) -> SourceSpace: ...
def make_discrete_source_space(
    positions: _Path | npt.ArrayLike,
    *,
    meters: bool = False,
    head: bool = False,
    verbose: bool | None = None,
) -> SourceSpace: ...
def write_source_spaces(
    path: _Path,
    spaces: SourceSpace | Iterable[SourceSpace],
    *,
    all_points: bool | None = None,
    overwrite: bool = False,
    verbose: bool | None = None,
) -> None: ...
def write_nifti(
    path: _Path,
    src: SourceSpace,
    values: _Values = "inuse",
    at: Literal["grid", "mri"] = "grid",
    empty: float = 0.0,
    frame: Literal["native", "mni"] = "native",
) -> None: ...
def read_volume(path: _Path, *, frame: int = 0, verbose: bool | None = None) -> Volume: ...
def read_bem_surface(
    path: _Path, id: int = 1, *, verbose: bool | None = None
) -> tuple[SourceSpace, float]: ...
def read_surface(path: _Path, *, verbose: bool | None = None) -> SourceSpace: ...
def plot_source_space(
    src: _Path | SourceSpace | Sequence[SourceSpace],
    out: _Path | None = None,
    *,
    mri: _Path | Volume | None = None,
    no_mri: bool = False,
    bem: _Path | None = None,
    surf: _Path | None = None,
    origin_mm: Sequence[float] | None = None,
    radius_mm: float | None = None,
    slices: int | None = None,
    interp: str | None = None,
    verbose: bool | None = None,
) -> npt.NDArray[numpy.uint8] | None:
    """Into the file out, or without it returned as (h, w, 4) RGBA pixels."""
