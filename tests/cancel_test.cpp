// A raised cancel flag stops each long call of the library through its
// normal failure path: -1 or null with "Interrupted." pending, no output
// replaced and no temporary file left. A thread that watches no flag, or a
// flag that is down, is never stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/build/roads.h"
#include "kiv/geom/filter.h"
#include "kiv/geom/interpolator.h"
#include "kiv/io/mri_io.h"
#include "kiv/io/output_file.h"
#include "kiv/num/matrix.h"
#include "kiv/parallel.h"
#include "kiv/plot/picture.h"
#include "kiv/space/source_space_file.h"
#include "tests/support/closed_surfaces.h"
#include "tests/support/nifti_files.h"
#include "tests/support/quiet_stderr.h"
#include "tests/support/source_space_files.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

namespace {

using testing_support::SourceSpace;
using Surface = Owned<kivSurface, kiv_free_source_space>;

// Watches a raised flag for the length of a scope.
class Raised {
public:
  Raised() : was_(err_watch_cancel(&flag_)) { err_raise_cancel(&flag_); }
  ~Raised() { err_watch_cancel(was_); }
  Raised(const Raised&) = delete;
  Raised& operator=(const Raised&) = delete;

private:
  errCancelFlag flag_;
  const errCancelFlag* was_;
};

std::string pending() {
  const char* m = err_get_error();
  return m ? m : "";
}

TEST(Cancel, CheckSetsTheMessageOnlyForTheWatchingThread) {
  err_clear_error();
  EXPECT_EQ(0, err_check_cancel()) << "a thread without a flag is never stopped";
  errCancelFlag flag;
  const errCancelFlag* was = err_watch_cancel(&flag);
  EXPECT_EQ(nullptr, was);
  EXPECT_EQ(0, err_check_cancel()) << "a flag that is down";
  EXPECT_EQ("", pending());
  err_raise_cancel(&flag);
  int other = -1;
  std::thread([&] { other = err_cancelled(); }).join();
  EXPECT_EQ(0, other) << "a new thread watches no flag";
  EXPECT_EQ(1, err_cancelled());
  EXPECT_EQ("", pending()) << "err_cancelled only looks";
  EXPECT_EQ(-1, err_check_cancel());
  EXPECT_EQ("Interrupted.", pending());
  EXPECT_EQ(&flag, err_watch_cancel(nullptr));
  EXPECT_EQ(0, err_check_cancel());
  err_clear_error();
}

TEST(Cancel, HelperThreadsWatchTheCallersFlag) {
  std::atomic<int> seen{0}, ran{0};
  std::atomic<bool> raise_now{false};
  errCancelFlag flag;
  err_watch_cancel(&flag);
  // The first task raises the flag; every task that still runs sees it,
  // on whichever thread it runs, and no task starts after.
  const int rc = kiv_run_tasks(64, 4, [&](std::size_t k) {
    if (k == 0) {
      err_raise_cancel(&flag);
      raise_now = true;
    }
    while (!raise_now) {
    }
    ran++;
    seen += err_cancelled();
  });
  err_watch_cancel(nullptr);
  EXPECT_EQ(-1, rc);
  EXPECT_EQ("Interrupted.", pending());
  EXPECT_EQ(ran.load(), seen.load());
  EXPECT_LE(ran.load(), 4);
  err_clear_error();
  EXPECT_EQ(0, kiv_run_tasks(64, 4, [](std::size_t) {})) << "no flag: every task runs";
}

// The threads that work for a call report where the call does: a caller
// that takes its reports (the Python package) must not find some of them
// written to standard error instead.
TEST(RunTasks, WorkersReportToTheCallersReceiver) {
  struct Heard {
    std::mutex lock;
    int count = 0;
  } heard;
  const errReceiver old = err_set_receiver({[](void* c, errReportLevel, const char*) {
                                              auto* h = static_cast<Heard*>(c);
                                              const std::lock_guard<std::mutex> hold(h->lock);
                                              h->count++;
                                            },
                                            &heard});
  std::atomic<int> started{0};
  EXPECT_EQ(0, kiv_run_tasks(4, 4, [&](std::size_t) {
              // every task waits a while for the others, so that each runs on a
              // thread of its own
              started++;
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
              while (started.load() < 4 && std::chrono::steady_clock::now() < until) {
              }
              err_report(ERR_INFO, "task\n");
            }));
  err_set_receiver(old);
  EXPECT_EQ(4, heard.count);
}

// The grid transformation of make_grid_space is the identity scaled by its
// step: an MRI voxel of that size lies on the grid.
InterpolatorGeometry geometry(const kivSourceSpace* s) {
  return {{s->vol_dims[0], s->vol_dims[1], s->vol_dims[2]},
          s->inuse,
          s->voxel_surf_RAS_t,
          {s->vol_dims[0], s->vol_dims[1], s->vol_dims[2]},
          s->voxel_surf_RAS_t};
}

// A compressed volume of either format, so that the read goes through the
// decompressing stream.
void write_volumes(const std::string& vxz, const std::string& nii_gz) {
  testing_support::VxmFile v;
  v.header.width = v.header.height = v.header.depth = 16;
  v.data.assign(16 * 16 * 16, 7);
  testing_support::write_vxz(vxz, v);
  testing_support::NiftiFile n = testing_support::centred_cube(16, 1.0f);
  n.data.assign(16 * 16 * 16, 7);
  testing_support::write_nii_gz(nii_gz, n);
}

bool read_fails(const std::string& name) {
  const testing_support::OwnedMri mri{kiv_mri_read(name.c_str(), 0, 0)};
  return !mri;
}

// The picture of the grid, drawn into memory.
bool picture_fails(const kivSourceSpace* grid) {
  GridPlanes planes;
  if (!grid_planes(*grid, &planes))
    return false;
  Scene scene;
  scene.space = grid;
  scene.grid = &planes;
  scene.layout = montage_layout(*grid, nullptr, &planes, 2);
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  const int rc = write_picture(out, PictureFormat::Png, scene);
  std::fclose(out);
  std::free(buf);
  return rc == -1;
}

TEST(Cancel, EachLongCallFailsWithTheMessage) {
  const testing_support::TempDir dir;
  const std::string saved = dir.file("saved.vsk");
  const SourceSpace grid{testing_support::make_grid_space(8, 8, 8, 0.01f)};
  kivSourceSpace* spaces[1] = {grid.get()};
  ASSERT_EQ(0, kiv_write_source_spaces(saved.c_str(), spaces, 1, 1)) << pending();
  const Surface sphere{
      testing_support::surface_from_mesh(testing_support::icosphere_mesh(2, 0.05f))};
  const std::string vxz = dir.file("t1.vxz"), nii_gz = dir.file("t1.nii.gz");
  write_volumes(vxz, nii_gz);
  ASSERT_TRUE(testing_support::read_image(vxz));
  ASSERT_TRUE(testing_support::read_image(nii_gz));

  const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
      {"grid",
       [&] {
         const SourceSpace s{make_volume_source_space(sphere.get(), 0.005f, 0, 0.005f)};
         return !s;
       }},
      {"inside test",
       [&] {
         const SourceSpace s{testing_support::make_grid_space(8, 8, 8, 0.01f)};
         kivSourceSpace* one[1] = {s.get()};
         return kiv_filter_source_spaces(sphere.get(), 0.005f, nullptr, one, 1, nullptr) == -1;
       }},
      {"matrix of a fine grid's points",
       [] {
         float** m = kiv_cmatrix((1 << 20) + 1, 3);
         kiv_free_cmatrix(m);
         return !m;
       }},
      {"interpolator",
       [&] {
         kivInterpolatorPlan* p = kiv_plan_interpolator(geometry(grid.get()));
         kiv_free_interpolator_plan(p);
         return !p;
       }},
      {"read",
       [&] {
         kivSourceSpaceList list;
         return kiv_read_source_spaces_part(saved.c_str(), &list.spaces, &list.n, 0) == -1;
       }},
      {"write",
       [&] {
         const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(saved.c_str())};
         if (!out)
           return false;
         const int wrote = kiv_write_source_spaces_stream(kiv_output_stream(out.get()),
                                                          saved.c_str(), spaces, 1, 1);
         return wrote == -1;
       }},
      {"volume read (.vxz)", [&] { return read_fails(vxz); }},
      {"volume read (.nii.gz)", [&] { return read_fails(nii_gz); }},
      {"picture", [&] { return picture_fails(grid.get()); }},
      {"commit",
       [&] {
         const Owned<kivOutputFile, kiv_output_close> out{kiv_output_open(saved.c_str())};
         return out && kiv_output_commit(out.get()) == -1;
       }},
  };
  const std::vector<unsigned char> before = testing_support::read_bytes(saved);
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    const testing_support::QuietStderr quiet;
    const Raised raised;
    err_clear_error();
    EXPECT_TRUE(call());
    EXPECT_EQ("Interrupted.", pending());
  }
  err_clear_error();
  EXPECT_EQ(before, testing_support::read_bytes(saved)) << "the output was replaced";
  EXPECT_EQ((std::vector<std::string>{"saved.vsk", "t1.nii.gz", "t1.vxz"}),
            testing_support::listing(dir.path()))
      << "a temporary file was left";
}

// Small matrices are made on many failure paths too (a transformation's
// inverse, a triangle list): a raised flag never refuses them.
TEST(Cancel, SmallMatricesAreMadeUnderARaisedFlag) {
  const Raised raised;
  err_clear_error();
  for (const int rows : {1, 4, 1 << 20}) {
    SCOPED_TRACE(rows);
    float** m = kiv_cmatrix(rows, 3);
    EXPECT_NE(nullptr, m);
    kiv_free_cmatrix(m);
  }
  EXPECT_EQ("", pending());
}

} // namespace
