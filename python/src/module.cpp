// kiv._kiv: the library's records as Python objects with numpy arrays.
//
// Arrays are views into the library's own blocks, never copies of them: each
// view's base is a capsule that keeps the record it belongs to alive, so a
// 273 MiB interpolator is handed over in constant time, and the record is
// released with its last view. The views are read-only: a record's counts
// and arrays stay consistent for the writer.
//
// Every call into the library releases the GIL, hands the library's reports
// to the reporter (set_reporter) line by line as its `verbose` mode says, and
// turns a failure into an exception with the library's pending message,
// which is the calling thread's own, of the class its kind says (reports.h).
//
// A call runs on a thread of its own while the caller's thread waits for it
// in short slices and, between them, lets the interpreter run its signal
// handlers: Ctrl-C raises the call's cancel flag, the library returns
// through its failure path at its next coarse step (no output replaced, no
// temporary left), and KeyboardInterrupt propagates. Each call has its own
// flag, so an interrupt stops only the call it was meant for.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "err/errors.h"
#include "kiv/command_line.h"
#include "kiv/misc.h"
#include "python/src/library_calls.h"
#include "python/src/records.h"
#include "python/src/reports.h"

namespace py = pybind11;

namespace kivpy {
namespace {

constexpr const char* kRefusedMemory = "Out of memory: the system refused a request for memory.";

// How long the interpreter's thread waits for a call between two looks at
// the signals: a small part of the half second that an interrupt may take.
constexpr std::chrono::milliseconds kSignalSlice{20};

// `work`'s outcome, handed from the thread that runs it to the one waiting.
template <class R> struct Outcome {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  std::optional<R> result;
  std::exception_ptr error;
};

// Runs `work` (which may throw) on a thread of its own that watches `flag`,
// and returns its result or throws what it threw. Called with the GIL, which
// is released except while the signals are looked at; when a signal
// handler raises (KeyboardInterrupt), the flag goes up, the call is waited
// for and the handler's exception propagates. Where no thread can be
// started, `work` runs here, without the GIL and without interrupts.
template <class F> auto interruptible(F&& work) {
  using R = decltype(work());
  errCancelFlag flag;
  Outcome<R> out;
  auto body = [&] {
    const errCancelFlag* const was = err_watch_cancel(&flag);
    try {
      out.result.emplace(work());
    } catch (...) {
      out.error = std::current_exception();
    }
    err_watch_cancel(was);
    const std::lock_guard<std::mutex> hold(out.lock);
    out.done = true;
    out.ended.notify_one();
  };
  std::thread worker;
  {
    const py::gil_scoped_release nogil;
    try {
      worker = std::thread(body);
    } catch (const std::system_error&) {
      body();
    }
  }
  bool interrupted = false;
  if (worker.joinable()) {
    for (;;) {
      {
        const py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> hold(out.lock);
        if (out.ended.wait_for(hold, kSignalSlice, [&] { return out.done; }))
          break;
      }
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        err_raise_cancel(&flag);
        break;
      }
    }
    const py::gil_scoped_release nogil;
    worker.join();
  }
  if (interrupted)
    throw py::error_already_set();
  if (out.error)
    std::rethrow_exception(out.error);
  return std::move(*out.result);
}

// One call into the library: interruptible, its reports to the reporter as
// `verbose` (a ReportMode) says, with no message left pending from before.
// Throws Failure when `failed` says the result is a failure.
template <class F, class Failed> auto library_call(int verbose, F&& f, Failed&& failed) {
  return interruptible([&] {
    const CallReports reports(verbose);
    err_clear_error();
    // What a container inside the library could not get ends as MemoryError
    // too, not as a bare std::bad_alloc; the library's records are released
    // on the way out as on any failure.
    auto result = [&] {
      try {
        return f();
      } catch (const std::bad_alloc&) {
        err_clear_error();
        throw Failure(kRefusedMemory, ERR_NO_MEMORY);
      }
    }();
    if (failed(result))
      throw take_pending_error();
    return result;
  });
}

template <class F> int status_call(int verbose, F&& f) {
  return library_call(verbose, std::forward<F>(f), [](int rc) { return rc != 0; });
}

template <class F> auto handle_call(int verbose, F&& f) {
  return library_call(verbose, std::forward<F>(f), [](const auto& p) { return !p; });
}

py::object optional_fs_str(const char* s) { return s ? py::object(fs_str(s)) : py::none(); }

// --- views ------------------------------------------------------------------

// A read-only array over `data`, laid out as `shape` and `strides` say, that
// keeps `owner` alive.
py::array read_only_view(const std::shared_ptr<void>& owner, const py::dtype& dt,
                         std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides,
                         const void* data) {
  auto* keep = new std::shared_ptr<void>(owner);
  const py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
  py::array a(dt, std::move(shape), std::move(strides), data, base);
  a.attr("flags").attr("writeable") = false;
  return a;
}

// A read-only array over `data` that keeps `owner` alive.
template <class T>
py::array view(const std::shared_ptr<void>& owner, const T* data, std::vector<py::ssize_t> shape) {
  py::ssize_t count = 1;
  for (py::ssize_t d : shape)
    count *= d;
  if (!data || count == 0)
    return py::array_t<T>(shape);
  return read_only_view(owner, py::dtype::of<T>(), std::move(shape), {}, data);
}

// The n values at `data` as a view, or None when the record has none.
template <class T>
py::object optional_view(const std::shared_ptr<void>& owner, const T* data, int n) {
  if (!data)
    return py::none();
  return view(owner, data, {n});
}

// The rows x 3 matrix of a row-pointer block, or None.
template <class T> py::object rows3(const std::shared_ptr<void>& owner, T* const* m, int rows) {
  if (!m)
    return py::none();
  return view(owner, m[0], {rows, 3});
}

// --- records ----------------------------------------------------------------

py::array_t<double> homogeneous(const float rot[3][3], const float move[3]) {
  py::array_t<double> a({4, 4});
  auto m = a.mutable_unchecked<2>();
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      m(i, j) = i == 3 ? (j == 3 ? 1.0 : 0.0) : (j == 3 ? move[i] : rot[i][j]);
  return a;
}

py::object transform(const veskCoordTrans* t) {
  if (!t)
    return py::none();
  return py::cast(
      Transform{t->from, t->to, homogeneous(t->rot, t->move), homogeneous(t->invrot, t->invmove)});
}

// The parts of a sparse matrix: ("csr" or "csc", (m, n), data, indices,
// pointers, sorted, canonical), views into its one block and what the
// reader found of the order of the indices (False: not known to be).
py::object sparse_parts(const std::shared_ptr<void>& owner, const kivSparseMatrix* a) {
  if (!a)
    return py::none();
  const bool rows = a->coding == VESKT_CODING_RCS;
  const int nptr = (rows ? a->m : a->n) + 1;
  return py::make_tuple(rows ? "csr" : "csc", py::make_tuple(a->m, a->n),
                        view(owner, a->data, {a->nz}), view(owner, a->inds, {a->nz}),
                        view(owner, a->ptrs, {nptr}), a->sorted != 0, a->canonical != 0);
}

// Neighbour rows, padded with -1 to the longest, read-only as every array
// of a record; None when there are none.
py::object neighbors(const kivSourceSpace& s) {
  if (!s.neighbor_vert || !s.nneighbor_vert)
    return py::none();
  int width = 0;
  for (int k = 0; k < s.np; ++k)
    width = std::max(width, s.nneighbor_vert[k]);
  py::array_t<int> a({s.np, width});
  int* out = a.mutable_data();
  std::fill(out, out + static_cast<std::size_t>(s.np) * width, -1);
  for (int k = 0; k < s.np; ++k)
    std::copy(s.neighbor_vert[k], s.neighbor_vert[k] + s.nneighbor_vert[k],
              out + static_cast<std::size_t>(k) * width);
  a.attr("flags").attr("writeable") = false;
  return a;
}

py::object nearest(const kivSourceSpace& s, bool distances) {
  if (!s.nearest)
    return py::none();
  if (distances) {
    py::array_t<float> a(s.np);
    for (int k = 0; k < s.np; ++k)
      a.mutable_data()[k] = s.nearest[k].dist;
    a.attr("flags").attr("writeable") = false;
    return a;
  }
  py::array_t<int> a(s.np);
  for (int k = 0; k < s.np; ++k)
    a.mutable_data()[k] = s.nearest[k].nearest;
  a.attr("flags").attr("writeable") = false;
  return a;
}

py::tuple triple(const int v[3]) { return py::make_tuple(v[0], v[1], v[2]); }

py::dict label_table(const kivSourceSpace& s) {
  py::dict table;
  for (int j = 0; s.label_table && j < s.nlabel; ++j) {
    const kivLabel& l = s.label_table[j];
    table[py::int_(l.id)] = py::make_tuple(
        optional_fs_str(l.name), py::make_tuple(l.rgba[0], l.rgba[1], l.rgba[2], l.rgba[3]));
  }
  return table;
}

py::dtype voxel_dtype(int type) {
  switch (type) {
  case VXM_TYPE_UCHAR:
    return py::dtype::of<unsigned char>();
  case VXM_TYPE_SHORT:
    return py::dtype::of<short>();
  case VXM_TYPE_INT:
    return py::dtype::of<int>();
  default:
    return py::dtype::of<float>();
  }
}

// One frame as an array indexed [x, y, z] (x fastest in memory).
py::object frame_array(const Volume& v, const kivMRIvolume* vol) {
  if (!vol || !vol->data)
    return py::none();
  const py::dtype dt = voxel_dtype(vol->type);
  const py::ssize_t item = dt.itemsize();
  return read_only_view(v.owner(), dt, {vol->width, vol->height, vol->depth},
                        {item, item * vol->width, item * vol->width * vol->height}, vol->data);
}

// A space read from a file is written back in the form it was read from:
// all points when the file carries the grid's transformation (only the
// all-points form does) or the space is no volume grid, else the points in
// use.
bool written_with_all_points(const kivSourceSpace& s) {
  return s.type != VESKV_SPACE_VOLUME || s.voxel_surf_RAS_t || s.interpolator;
}

py::object bounding_surface(const SourceSpace& x) {
  const Bounding& b = x.bounding;
  if (!b.bem.empty() || !b.surf.empty())
    return py::make_tuple(b.bem.empty() ? "surf" : "bem", fs_str((b.bem + b.surf).c_str()));
  if (!b.sphere)
    return py::none();
  // In float, as the tool's numbers are: 90, not 90.0000036.
  const auto mm = [](float m) { return static_cast<double>(kMmPerM * m); };
  return py::make_tuple("sphere", py::make_tuple(mm(b.r0[0]), mm(b.r0[1]), mm(b.r0[2])), mm(b.rad));
}

void define_source_space(py::module_& m) {
  using S = SourceSpace;
  py::class_<S>(m, "SourceSpace",
                "A surface or source space; arrays are read-only views of the record.")
      .def_property_readonly(
          "type", [](const S& x) { return x.r().type; },
          "Kind of record: 1 surface, 2 volume, 3 discrete.")
      .def_property_readonly(
          "id", [](const S& x) { return x.r().id; }, "Surface or source-space id; -1 for none.")
      .def_property_readonly(
          "subject", [](const S& x) { return optional_fs_str(x.r().subject); },
          "Subject name, or None.")
      .def_property_readonly(
          "coord_frame", [](const S& x) { return x.r().coord_frame; },
          "Frame of rr and nn: 5 MRI (surface RAS), 4 head.")
      .def_property_readonly(
          "np", [](const S& x) { return x.r().np; }, "Number of points.")
      .def_property_readonly(
          "nuse", [](const S& x) { return x.r().nuse; }, "Number of points in use.")
      .def_property_readonly(
          "rr", [](const S& x) { return rows3(x.owner(), x.r().rr, x.r().np); },
          "(np, 3) float32: positions, metres.")
      .def_property_readonly(
          "nn", [](const S& x) { return rows3(x.owner(), x.r().nn, x.r().np); },
          "(np, 3) float32: unit normals (orientations).")
      .def_property_readonly(
          "inuse", [](const S& x) { return optional_view(x.owner(), x.r().inuse, x.r().np); },
          "(np,) int32: nonzero for a point in use.")
      .def_property_readonly(
          "vertno", [](const S& x) { return optional_view(x.owner(), x.r().vertno, x.r().nuse); },
          "(nuse,) int32: numbers of the points in use, increasing.")
      .def_property_readonly(
          "ntri", [](const S& x) { return x.r().ntri; }, "Number of triangles.")
      .def_property_readonly(
          "tris", [](const S& x) { return rows3(x.owner(), x.r().itris, x.r().ntri); },
          "(ntri, 3) int32: vertex numbers from 0, or None.")
      .def_property_readonly(
          "nuse_tri", [](const S& x) { return x.r().nuse_tri; },
          "Number of triangles of the points in use.")
      .def_property_readonly(
          "use_tris", [](const S& x) { return rows3(x.owner(), x.r().use_itris, x.r().nuse_tri); },
          "(nuse_tri, 3) int32: vertex numbers from 0, or None.")
      .def_property_readonly(
          "nearest", [](const S& x) { return nearest(x.r(), false); },
          "(np,) int32: the nearest point in use of each point, or None (a read-only copy).")
      .def_property_readonly(
          "nearest_dist", [](const S& x) { return nearest(x.r(), true); },
          "(np,) float32: the distance to it, metres, or None (a read-only copy).")
      .def_property_readonly(
          "dist_limit", [](const S& x) { return x.r().dist_limit; },
          "Distance limit of dist, metres; -1 for none.")
      .def("_dist_parts", [](const S& x) { return sparse_parts(x.owner(), x.r().dist); })
      .def_property_readonly(
          "neighbors", [](const S& x) { return neighbors(x.r()); },
          "(np, 26) int32 for a grid: the neighbours' point numbers, -1 for an empty slot; rows "
          "padded with -1 to the longest (a read-only copy). None when there are none.")
      .def_property_readonly(
          "neighbor_counts",
          [](const S& x) { return optional_view(x.owner(), x.r().nneighbor_vert, x.r().np); },
          "(np,) int32: slots in each row of neighbors, or None.")
      .def_property_readonly(
          "voxel_surf_RAS_t", [](const S& x) { return transform(x.r().voxel_surf_RAS_t); },
          "Transform from grid indices (frame 2001) to MRI coordinates (frame 5), or None.")
      .def_property_readonly(
          "vol_dims", [](const S& x) { return triple(x.r().vol_dims); },
          "Grid points along x, y and z.")
      .def_property_readonly(
          "voxel_size",
          [](const S& x) {
            const float* v = x.r().voxel_size;
            return py::make_tuple(v[0], v[1], v[2]);
          },
          "Grid spacing along x, y and z, metres.")
      .def_property_readonly(
          "mri_volume", [](const S& x) { return optional_fs_str(x.r().MRI_volume); },
          "File name of the MRI that the interpolator maps to, or None.")
      .def_property_readonly(
          "mri_path", [](const S& x) { return optional_fs_str(or_null(x.mri_path)); },
          "Absolute name of that MRI: resolved when built, or when read as written or beside "
          "the file; None when it names none or none resolves.")
      .def_property_readonly("bounding_surface", bounding_surface,
                             "What a built volume space was bounded by: ('bem', path), "
                             "('surf', path), ('sphere', (x, y, z) mm, radius mm), or None.")
      .def_property_readonly(
          "mri_voxel_surf_RAS_t", [](const S& x) { return transform(x.r().MRI_voxel_surf_RAS_t); },
          "Transform from that MRI's voxels (2001) to MRI surface RAS (5), or None.")
      .def_property_readonly(
          "mri_surf_RAS_RAS_t", [](const S& x) { return transform(x.r().MRI_surf_RAS_RAS_t); },
          "Transform from MRI surface RAS (5) to scanner RAS (2002), or None.")
      .def_property_readonly(
          "mri_mni_t", [](const S& x) { return transform(x.r().MRI_RAS_MNI_tal_t); },
          "Transform from MRI surface RAS (5) to MNI Talairach (2003), or None.")
      .def_property_readonly(
          "mri_dims", [](const S& x) { return triple(x.r().MRI_vol_dims); },
          "That MRI's width, height and depth in voxels.")
      .def_property_readonly(
          "labels", [](const S& x) { return optional_view(x.owner(), x.r().labels, x.r().np); },
          "(np,) int32: each point's segmentation label, 0 for none; None for a space made "
          "without labels.")
      .def_property_readonly(
          "label_table", [](const S& x) { return label_table(x.r()); },
          "The chosen labels: {number: (name, (r, g, b, a))}, in the order asked for (a copy).")
      .def("_interpolator_parts",
           [](const S& x) { return sparse_parts(x.owner(), x.r().interpolator); })
      .def_readonly(
          "write_all", &S::write_all,
          "Whether the tool writes this space with all points (else the points in use only).")
      .def_readonly("made_by", &S::made_by, "The Python call that made this record.");
}

void define_volume(py::module_& m) {
  using V = Volume;
  py::class_<V>(m, "Volume", "An MRI volume.")
      .def_property_readonly(
          "filename", [](const V& v) { return optional_fs_str(v.m->filename); }, "The file read.")
      .def_property_readonly(
          "dims", [](const V& v) { return py::make_tuple(v.m->width, v.m->height, v.m->depth); },
          "Width, height and depth in voxels.")
      .def_property_readonly(
          "nframes", [](const V& v) { return v.m->nframes; }, "Frames in the file.")
      .def_property_readonly(
          "type", [](const V& v) { return v.m->type; }, "Voxel type: 0 uint8, 3 float32, 4 int16.")
      .def_property_readonly(
          "voxel_size",
          [](const V& v) { return py::make_tuple(v.m->xsize, v.m->ysize, v.m->zsize); },
          "Voxel sizes along x, y and z, metres.")
      .def_property_readonly(
          "x_ras", [](const V& v) { return std::vector<float>(v.m->x_ras, v.m->x_ras + 3); },
          "Direction of the voxel x axis in RAS.")
      .def_property_readonly(
          "y_ras", [](const V& v) { return std::vector<float>(v.m->y_ras, v.m->y_ras + 3); },
          "Direction of the voxel y axis in RAS.")
      .def_property_readonly(
          "z_ras", [](const V& v) { return std::vector<float>(v.m->z_ras, v.m->z_ras + 3); },
          "Direction of the voxel z axis in RAS.")
      .def_property_readonly(
          "c_ras", [](const V& v) { return std::vector<float>(v.m->c_ras, v.m->c_ras + 3); },
          "Centre of the volume in scanner RAS, metres.")
      .def_property_readonly(
          "voxel_surf_RAS_t", [](const V& v) { return transform(v.m->voxel_surf_RAS_t); },
          "Transform from voxel indices (2001) to MRI surface RAS (5), or None.")
      .def_property_readonly(
          "surf_RAS_RAS_t", [](const V& v) { return transform(v.m->surf_RAS_RAS_t); },
          "Transform from MRI surface RAS (5) to scanner RAS (2002), or None.")
      .def_property_readonly(
          "data",
          [](const V& v) -> py::object {
            const kivMRIdata& m = *v.m;
            if (m.current_vol < 0 || m.current_vol >= m.nvol)
              return py::none();
            return frame_array(v, m.volumes[m.current_vol]);
          },
          "(width, height, depth) voxels of the frame read, indexed [x, y, z]; uint8, int16 or "
          "float32 as stored; a read-only view. None when no frame was read.")
      .def_property_readonly(
          "frames",
          [](const V& v) {
            py::list frames;
            for (int k = 0; k < v.m->nvol; ++k)
              frames.append(frame_array(v, v.m->volumes[k]));
            return frames;
          },
          "Every frame read, as data.")
      .def_property_readonly(
          "scan_parameters",
          [](const V& v) {
            const kivMRIdata& m = *v.m;
            py::dict d;
            d["TR"] = m.TR;
            d["TE"] = m.TE;
            d["TI"] = m.TI;
            d["flip_angle"] = m.flip_angle;
            d["fov"] = m.fov;
            return d;
          },
          "TR, TE, TI, flip angle and field of view as stored; 0 when absent.");
}

void define_transform(py::module_& m) {
  py::class_<Transform>(m, "Transform", "An affine transformation between two coordinate frames.")
      .def_readonly("from_frame", &Transform::from_frame, "Frame it maps from.")
      .def_readonly("to_frame", &Transform::to_frame, "Frame it maps to.")
      .def_readonly("matrix", &Transform::matrix,
                    "(4, 4) float64: rotation and scaling, translation in metres, last row "
                    "0 0 0 1.")
      .def_readonly("inverse", &Transform::inverse, "(4, 4) float64: the inverse as stored.");
}

void define_calls(py::module_& m) {
  m.def(
      "read_source_spaces",
      [](const std::string& name, bool interpolator, int verbose, const std::string& made_by) {
        std::vector<SpacePtr> spaces;
        std::vector<std::string> mris;
        status_call(verbose, [&] { return read_source_spaces(name, interpolator, spaces, &mris); });
        std::vector<SourceSpace> out;
        for (std::size_t k = 0; k < spaces.size(); ++k) {
          const bool all = written_with_all_points(*spaces[k]);
          out.push_back({std::move(spaces[k]), all, made_by, mris[k], {}});
        }
        return out;
      },
      py::arg("name"), py::arg("interpolator"), py::arg("verbose"), py::arg("made_by"));
  m.def(
      "build_volume",
      [](const std::string& bem, const std::string& surf, const std::vector<double>& origin_mm,
         std::optional<double> radius_mm, double grid_mm, double mindist_mm, double exclude_mm,
         bool all, const std::string& mri, int verbose, const std::string& made_by,
         const std::string& mindist_to, const std::string& mni_xfm, bool template_grid,
         const std::vector<double>& template_box_mm, const std::string& seg,
         const std::string& labels, const std::string& lut) {
        // An empty origin and no radius: the defaults, not given.
        VolumeArgs a;
        a.mni_xfm = mni_xfm;
        a.template_grid = template_grid;
        a.template_box_mm = template_box_mm;
        a.bem = bem;
        a.surf = surf;
        a.mri = mri;
        a.seg = seg;
        a.labels = labels;
        a.lut = lut;
        for (std::size_t c = 0; c < 3 && c < origin_mm.size(); ++c)
          a.origin_mm[c] = origin_mm[c];
        a.origin_given = !origin_mm.empty();
        a.radius_given = radius_mm.has_value();
        a.radius_mm = radius_mm.value_or(static_cast<double>(kMmPerM * kDefaultSphereRadius));
        a.grid_mm = grid_mm;
        a.mindist_mm = mindist_mm;
        a.exclude_mm = exclude_mm;
        a.all = all;
        a.mindist_to = mindist_to;
        bool write_all = true;
        Bounding bounding;
        SpacePtr s = handle_call(verbose, [&] { return build_volume(a, &write_all, &bounding); });
        return SourceSpace{std::move(s), write_all, made_by, mri.empty() ? "" : absolute_path(mri),
                           bounding};
      },
      py::arg("bem"), py::arg("surf"), py::arg("origin_mm"), py::arg("radius_mm"),
      py::arg("grid_mm"), py::arg("mindist_mm"), py::arg("exclude_mm"), py::arg("all"),
      py::arg("mri"), py::arg("verbose"), py::arg("made_by"), py::arg("mindist_to") = "vertices",
      py::arg("mni_xfm") = std::string(), py::arg("template_grid") = false,
      py::arg("template_box_mm") = std::vector<double>(), py::arg("seg") = std::string(),
      py::arg("labels") = std::string(), py::arg("lut") = std::string());
  m.def(
      "build_discrete",
      [](const py::object& positions, bool meters, bool head, int verbose,
         const std::string& made_by) {
        bool write_all = true;
        SpacePtr s;
        if (py::isinstance<py::bytes>(positions)) {
          const std::string name = positions.cast<std::string>();
          s = handle_call(verbose, [&] {
            return build_discrete(name.c_str(), nullptr, 0, 0, meters, head, &write_all);
          });
        } else {
          // (n, 3) or (n, 6) float64, read in place when it is C-contiguous.
          const auto rows =
              py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(positions);
          if (!rows || rows.ndim() != 2 || (rows.shape(1) != 3 && rows.shape(1) != 6) ||
              rows.shape(0) <= 0 || rows.shape(0) > INT_MAX)
            throw py::value_error("positions must be an (n, 3) or (n, 6) array");
          const double* data = rows.data();
          const int n = static_cast<int>(rows.shape(0));
          const int per_row = static_cast<int>(rows.shape(1));
          s = handle_call(verbose, [&] {
            return build_discrete(nullptr, data, n, per_row, meters, head, &write_all);
          });
        }
        return SourceSpace{std::move(s), write_all, made_by, {}, {}};
      },
      py::arg("positions"), py::arg("meters"), py::arg("head"), py::arg("verbose"),
      py::arg("made_by"));
  m.attr("DEFAULT_RADIUS_MM") = static_cast<double>(kMmPerM * kDefaultSphereRadius);
  m.attr("DEFAULT_GRID_MM") = static_cast<double>(kMmPerM * kDefaultGridSpacing);
  m.attr("DEFAULT_MINDIST_MM") = static_cast<double>(kMmPerM * kDefaultMinDistance);
  m.attr("DEFAULT_EXCLUDE_MM") = 0.0;
  m.def(
      "write_source_spaces",
      [](const std::string& name, const std::vector<SourceSpace>& spaces, bool write_all,
         const std::string& command, int verbose) {
        std::vector<kivSourceSpace*> records;
        for (const SourceSpace& s : spaces)
          records.push_back(s.s.get());
        status_call(verbose,
                    [&] { return write_source_spaces(name, records, write_all, command); });
      },
      py::arg("name"), py::arg("spaces"), py::arg("write_all"), py::arg("command"),
      py::arg("verbose"));
  m.def(
      "read_volume",
      [](const std::string& name, int frame, int verbose) {
        return Volume{handle_call(verbose, [&] { return read_volume(name, frame); })};
      },
      py::arg("name"), py::arg("frame"), py::arg("verbose"));
  m.def(
      "read_bem_surface",
      [](const std::string& name, int id, int verbose, const std::string& made_by) {
        float sigma = -1.0f;
        SpacePtr s = handle_call(verbose, [&] { return read_bem_surface(name, id, &sigma); });
        return py::make_tuple(SourceSpace{std::move(s), true, made_by, {}, {}}, sigma);
      },
      py::arg("name"), py::arg("id"), py::arg("verbose"), py::arg("made_by"));
  m.def(
      "read_surface",
      [](const std::string& name, int verbose, const std::string& made_by) {
        SpacePtr s = handle_call(verbose, [&] { return read_brellix_surface(name); });
        return SourceSpace{std::move(s), true, made_by, {}, {}};
      },
      py::arg("name"), py::arg("verbose"), py::arg("made_by"));
  m.def(
      "plot",
      [](const py::object& src, const std::string& out, const py::object& mri, bool no_mri,
         const std::string& bem, const std::string& surf, const std::string& origin_mm,
         const std::string& radius_mm, const std::string& slices, const std::string& interp,
         int verbose) -> py::object {
        // src: a file name (bytes) or a SourceSpace; mri: a file name or a Volume.
        PlotArgs a{"", out, "", bem, surf, no_mri, origin_mm, radius_mm, slices, interp};
        const SourceSpace* space = nullptr;
        if (py::isinstance<SourceSpace>(src)) {
          space = &src.cast<const SourceSpace&>();
          a.src = "source space";
          a.space = space->s.get();
          a.bounding = &space->bounding;
        } else {
          a.src = src.cast<std::string>();
        }
        const Volume* volume = nullptr;
        if (py::isinstance<Volume>(mri)) {
          volume = &mri.cast<const Volume&>();
          a.volume = volume->m.get();
        } else if (!mri.is_none()) {
          a.mri = mri.cast<std::string>();
        } else if (space && !space->mri_path.empty() && !no_mri &&
                   space->s->type == VESKV_SPACE_VOLUME) {
          a.mri = space->mri_path;
        }
        if (!out.empty()) {
          status_call(verbose, [&] { return plot_source_space(a, nullptr); });
          return py::none();
        }
        // The array's own pixels, writable, released with it.
        auto pixels = std::make_unique<kivPlotPixels>();
        status_call(verbose, [&] { return plot_source_space(a, pixels.get()); });
        const py::ssize_t w = pixels->width, h = pixels->height;
        auto* kept = pixels.release();
        const py::capsule base(kept, [](void* p) { delete static_cast<kivPlotPixels*>(p); });
        return py::array(py::dtype::of<std::uint8_t>(), {h, w, py::ssize_t{4}},
                         {w * 4, py::ssize_t{4}, py::ssize_t{1}}, kept->rgba.data(), base);
      },
      py::arg("src"), py::arg("out"), py::arg("mri"), py::arg("no_mri"), py::arg("bem"),
      py::arg("surf"), py::arg("origin_mm"), py::arg("radius_mm"), py::arg("slices"),
      py::arg("interp"), py::arg("verbose"));
}

} // namespace

void run_library(int verbose, const std::function<int()>& f) { status_call(verbose, f); }

} // namespace kivpy

PYBIND11_MODULE(_kiv, m) {
  m.doc() = "The library behind the kiv package; use the package, not this module.";
  kivpy::define_exceptions(m);
  kivpy::define_transform(m);
  kivpy::define_source_space(m);
  kivpy::define_volume(m);
  kivpy::define_calls(m);
  kivpy::define_values(m);

  m.def("set_reporter", &kivpy::set_reporter,
        "Sets the callable (level, text, forced) that reports go to, a line at a time; "
        "returns the previous one.");
}
