// Reading .vxm / .vxz volumes: header, frames, types, trailer, transformations,
// and what the reader makes of a failed decompressor.
#include "kiv/io/mri_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/owned.h"
#include "err/errors.h"
#include "kiv/io/vxm_tags.h"
#include "kiv/num/transforms.h"
#include "tests/support/support.h"
#include "tests/support/vxm_files.h"

using namespace testing_support;

namespace {

using OwnedMri = Owned<kivMRIdata, kiv_mri_free>;

// Voxel k of frame f holds k + 100 f, so that the order of voxels and frames
// shows in the values.
float voxel_value(int k, int frame) { return static_cast<float>(k + 100 * frame); }

// Concatenates the raw voxel bytes of nframes frames of nvox voxels each, frame 0 first, encoded
// by the vxm_* helpers. Unsigned chars hold voxel_value as it is. Shorts hold its negation, so the
// sign shows. Floats add 0.25, so a lost fraction shows. Int frames are all 7. Any type other than
// these four is written as floats.
std::vector<unsigned char> frames_data(int type, int nvox, int nframes) {
  std::vector<unsigned char> out;
  for (int f = 0; f < nframes; ++f) {
    std::vector<unsigned char> bytes;
    if (type == VXM_TYPE_UCHAR) {
      std::vector<unsigned char> v;
      for (int k = 0; k < nvox; ++k)
        v.push_back(static_cast<unsigned char>(voxel_value(k, f)));
      bytes = vxm_uchars(v);
    } else if (type == VXM_TYPE_SHORT) {
      std::vector<short> v;
      for (int k = 0; k < nvox; ++k)
        v.push_back(static_cast<short>(-voxel_value(k, f)));
      bytes = vxm_shorts(v);
    } else if (type == VXM_TYPE_INT) {
      // Integer voxels are never read back (RefusedTypes), so a constant fills them.
      std::vector<int> v(static_cast<std::size_t>(nvox), 7);
      bytes = vxm_ints(v);
    } else {
      std::vector<float> v;
      for (int k = 0; k < nvox; ++k)
        v.push_back(voxel_value(k, f) + 0.25f);
      bytes = vxm_floats(v);
    }
    // Frames follow one another with no gap, so frame f starts f * nvox * element size bytes in.
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// A volume of w x h x d voxels and nframes frames. The header's other fields, the scan parameters
// and the trailer keep the defaults VxmFile gives them.
VxmFile volume(int type, int w, int h, int d, int nframes = 1) {
  VxmFile f;
  f.header.type = type;
  f.header.width = w;
  f.header.height = h;
  f.header.depth = d;
  f.header.nframes = nframes;
  f.data = frames_data(type, w * h * d, nframes);
  return f;
}

// A 5 x 3 x 4 volume with everything after the voxels: scan parameters and
// a trailer.
VxmFile volume_with_extras(int type, int nframes) {
  VxmFile f = volume(type, 5, 3, 4, nframes);
  // The five floats land in TR, flip_angle, TE, TI and fov in that order, so fov reads back as 5.
  f.scan = std::array<float, 5>{1, 2, 3, 4, 5};
  // One tag item: the four bytes 0 0 0 2 give id 2, and four value bytes follow. No zero id closes
  // the block; the reads still succeed and count one tag (VerboseReport prints "1 tags read").
  f.trailer = {0, 0, 0, 2, 0, 0, 0, 9};
  return f;
}

// Reads with stderr captured; returns the record (or null) and the text.
struct Read {
  // The record from the read, freed by kiv_mri_free with the Read; null when the read failed.
  OwnedMri mri;
  // Everything the reader wrote to stderr during the call.
  std::string err;
};
using Reader = kivMRIdata* (*)(const char*, int, int);
// The pending error is cleared first, so error() afterwards tells only of this read, and stderr is
// captured around the call alone. The record is wrapped in OwnedMri at once, so it is freed even
// when a later assertion returns early.
Read read_with(Reader reader, const std::string& name, int frame, int verbose) {
  err_clear_error();
  ::testing::internal::CaptureStderr();
  OwnedMri mri{reader(name.c_str(), frame, verbose)};
  return {std::move(mri), ::testing::internal::GetCapturedStderr()};
}
Read read_vxm(const std::string& name, int frame, int verbose = 0) {
  return read_with(kiv_mri_read, name, frame, verbose);
}
// Same arguments as read_vxm, so one case can run through both readers.
Read check_vxm(const std::string& name, int frame, int verbose = 0) {
  return read_with(kiv_mri_read_dropping_voxels, name, frame, verbose);
}
Read read_header(const std::string& name) {
  // The captureless lambda converts to a Reader; it drops frame and verbose, which
  // kiv_mri_read_header does not take.
  return read_with([](const char* n, int, int) { return kiv_mri_read_header(n); }, name, 0, 0);
}

// Gives "" when no error is pending, so EXPECT_EQ("", error()) asserts that nothing failed.
std::string error() { return err_get_error() ? err_get_error() : ""; }

// The 3 x 3 part is compared within a few ULPs and the translation within an absolute 1e-7. A
// translation is a sum that can come out near zero, where a relative comparison would fail.
void expect_rot(const veskCoordTrans* t, const float (&rot)[3][3], const float (&move)[3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      EXPECT_FLOAT_EQ(rot[i][j], t->rot[i][j]) << i << "," << j;
    EXPECT_NEAR(move[i], t->move[i], 1e-7) << i;
  }
}

// kiv_visit_voxels calls the generic lambda with the typed flat array and the slice array of the
// volume. The two views must agree, with x varying fastest, then y, then z. In a 3 x 2 x 4 volume,
// voxel (1, 1, 2) is element 1 + 3 * (1 + 2 * 2) = 16.
float voxel_of(const kivMRIvolume* vol, int x, int y, int z) {
  return kiv_visit_voxels(*vol, [&](auto values, auto slices) {
    EXPECT_EQ(slices[z][y][x],
              values[static_cast<std::size_t>(x + vol->width * (y + vol->height * z))]);
    return static_cast<float>(slices[z][y][x]);
  });
}

} // namespace

// With ras_good 0 the reader ignores the header's sizes, axes and centre and builds a default
// geometry: 1 mm voxels stored as 0.001 and the fixed axes of rot below. The record holds
// millimetre values from the file divided by 1000. A header-only read accepts nframes 0 and gives
// no volumes and current_vol -1.
TEST(MriIo, DefaultGeometryWhenRasIsNotGood) {
  TempDir dir;
  VxmFile f;
  f.header = {};
  f.header.width = f.header.height = f.header.depth = 256;
  f.header.nframes = 0;
  f.header.ras_good = 0;
  f.header.size = {7, 7, 7}; // never read: ras_good 0 skips the geometry
  // Also ignored: the move from surface RAS to RAS checked below stays zero.
  f.header.c_ras = {5, 5, 5};
  const std::string name = dir.file("big.vxm");
  write_vxm(name, f);
  Read r = read_vxm(name, -2);
  ASSERT_TRUE(r.mri) << error();
  const kivMRIdata& m = *r.mri;
  EXPECT_FLOAT_EQ(0.001f, m.xsize);
  EXPECT_FLOAT_EQ(0.001f, m.zsize);
  EXPECT_EQ(0, m.nvol);
  EXPECT_EQ(-1, m.current_vol);
  ASSERT_TRUE(m.voxel_surf_RAS_t);
  EXPECT_EQ(VESKV_COORD_MRI_VOXEL, m.voxel_surf_RAS_t->from);
  EXPECT_EQ(VESKV_COORD_MRI, m.voxel_surf_RAS_t->to);
  // Column j is the direction of voxel axis j: x goes to -R, y to -S and z to +A, each scaled by
  // 0.001.
  const float rot[3][3] = {{-0.001f, 0, 0}, {0, 0, 0.001f}, {0, -0.001f, 0}};
  // The move is minus rot times the centre voxel (128, 128, 128), half of each 256 dimension. For
  // row 0 that is -(-0.001 * 128) = 0.128; for row 1 it is -(0.001 * 128) = -0.128.
  const float move[3] = {0.128f, -0.128f, 0.128f};
  expect_rot(m.voxel_surf_RAS_t, rot, move);
  float centre[3] = {128, 128, 128};
  // The centre voxel has to land on the origin of surface RAS.
  vesk_coord_trans(centre, m.voxel_surf_RAS_t, 1);
  for (float c : centre)
    EXPECT_NEAR(0.0f, c, 1e-7f);
  ASSERT_TRUE(m.surf_RAS_RAS_t);
  EXPECT_EQ(VESKV_COORD_RAS, m.surf_RAS_RAS_t->to);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(0.0f, m.surf_RAS_RAS_t->move[i]);
}

// The geometry comes from the header: column j of rot is axis j times size j / 1000, and c_ras is
// divided by 1000. The odd dimensions put the centre on exact halves, so the expected moves are
// exact numbers.
TEST(MriIo, GeometryFromHeaderAndExactHalves) {
  TempDir dir;
  VxmFile f = volume(VXM_TYPE_UCHAR, 3, 5, 7);
  f.header.size = {2, 3, 4};
  f.header.x_ras = {0, 1, 0};
  f.header.y_ras = {1, 0, 0};
  f.header.z_ras = {0, 0, 1};
  f.header.c_ras = {10, -20, 30};
  const std::string name = dir.file("odd.vxm");
  write_vxm(name, f);
  Read r = read_vxm(name, 0);
  ASSERT_TRUE(r.mri) << error();
  const kivMRIdata& m = *r.mri;
  // Size 3 mm divided by 1000.
  EXPECT_FLOAT_EQ(0.003f, m.ysize);
  // c_ras 30 divided by 1000.
  EXPECT_FLOAT_EQ(0.03f, m.c_ras[2]);
  // Centre (1.5, 2.5, 3.5): move = rot * (-1.5, -2.5, -3.5).
  const float rot[3][3] = {{0, 0.003f, 0}, {0.002f, 0, 0}, {0, 0, 0.004f}};
  // Row 0 gives -(0.003 * 2.5) = -0.0075, row 1 gives -(0.002 * 1.5) = -0.003, and row 2 gives
  // -(0.004 * 3.5) = -0.014.
  const float move[3] = {-0.0075f, -0.003f, -0.014f};
  expect_rot(m.voxel_surf_RAS_t, rot, move);
  // c_ras (10, -20, 30) / 1000 becomes the move from surface RAS to RAS, with an identity
  // rotation.
  const float ras_move[3] = {0.01f, -0.02f, 0.03f};
  for (int i = 0; i < 3; ++i)
    EXPECT_FLOAT_EQ(ras_move[i], m.surf_RAS_RAS_t->move[i]);
  EXPECT_FLOAT_EQ(1.0f, m.surf_RAS_RAS_t->rot[1][1]);
}

// A zero voxel size makes the voxel-to-RAS matrix singular. The reader leaves that transformation
// null but still builds the one from surface RAS to RAS.
TEST(MriIo, SingularGeometryLeavesTheTransformationOut) {
  TempDir dir;
  VxmFile f = volume(VXM_TYPE_UCHAR, 2, 2, 2);
  f.header.size = {1, 0, 1};
  const std::string name = dir.file("flat.vxm");
  write_vxm(name, f);
  Read r = read_vxm(name, 0);
  ASSERT_TRUE(r.mri) << error();
  EXPECT_EQ(nullptr, r.mri->voxel_surf_RAS_t);
  EXPECT_TRUE(r.mri->surf_RAS_RAS_t);
  EXPECT_EQ("", error()); // the read succeeded: nothing failed
}

// Each header type is paired with the type the record gets. Uchar, short and float stay as they
// are; LONG, BITMAP and the unknown 17 give a float record. The voxels are written in the record
// type and only the header's type is replaced, so those three files hold floats.
TEST(MriIo, VoxelTypes) {
  struct Case {
    int type;
    int record_type;
  };
  const Case cases[] = {{VXM_TYPE_UCHAR, VXM_TYPE_UCHAR},  {VXM_TYPE_SHORT, VXM_TYPE_SHORT},
                        {VXM_TYPE_FLOAT, VXM_TYPE_FLOAT},  {VXM_TYPE_LONG, VXM_TYPE_FLOAT},
                        {VXM_TYPE_BITMAP, VXM_TYPE_FLOAT}, {17, VXM_TYPE_FLOAT}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    VxmFile f = volume(c.record_type, 3, 2, 4);
    f.header.type = c.type;
    const std::string name = dir.file("t.vxm");
    write_vxm(name, f);
    Read r = read_vxm(name, 0);
    ASSERT_TRUE(r.mri) << error();
    EXPECT_EQ(c.record_type, r.mri->type);
    ASSERT_EQ(1, r.mri->nvol);
    const kivMRIvolume* vol = r.mri->volumes[0];
    EXPECT_EQ(c.record_type, vol->type);
    EXPECT_EQ(3, vol->width);
    EXPECT_EQ(4, vol->depth);
    // Bytes per voxel of the record type; the volume holds 3 * 2 * 4 = 24 voxels.
    const int size = c.record_type == VXM_TYPE_UCHAR ? 1 : c.record_type == VXM_TYPE_SHORT ? 2 : 4;
    EXPECT_EQ(24 * size, vol->nbytes);
    for (int z = 0; z < 4; ++z)
      for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
          const float k = voxel_value(x + 3 * (y + 2 * z), 0);
          // Mirrors the encoding frames_data uses for frame 0.
          const float want = c.record_type == VXM_TYPE_SHORT   ? -k
                             : c.record_type == VXM_TYPE_UCHAR ? k
                                                               : k + 0.25f;
          ASSERT_EQ(want, voxel_of(vol, x, y, z)) << x << " " << y << " " << z;
        }
  }
}

// Integer voxels are refused as soon as a frame must be read, yet a header-only read skips past
// them. Tensor data is refused for every frame selection, -2 included.
TEST(MriIo, RefusedTypes) {
  TempDir dir;
  const std::string name = dir.file("t.vxm");
  // Two integer frames, so frame 1 is in range and the type alone makes the read fail.
  write_vxm(name, volume(VXM_TYPE_INT, 2, 2, 2, 2));
  EXPECT_FALSE(read_vxm(name, 1).mri);
  EXPECT_EQ("Cannot read data type 1 yet.", error());
  // Integer frames can still be skipped.
  Read header = read_vxm(name, -2);
  ASSERT_TRUE(header.mri) << error();
  EXPECT_EQ(2, header.mri->nframes);

  VxmFile tensor = volume(VXM_TYPE_FLOAT, 2, 2, 2);
  tensor.header.type = VXM_TYPE_TENSOR;
  write_vxm(name, tensor);
  for (int frame : {0, -1, -2}) {
    Read r = read_vxm(name, frame);
    EXPECT_FALSE(r.mri);
    EXPECT_EQ("Cannot handle tensor data yet.", error());
    // After a failure the "[done]" that ends a successful quiet read is not printed.
    EXPECT_EQ("Reading " + name + "...", r.err); // nothing more after a failure
  }
}

// A 2 x 3 x 2 float volume with two frames. Voxel (1, 2, 1) is element 1 + 2 * (2 + 3 * 1) = 11,
// and voxel (1, 2, 0) is element 5, so each value shows both the index and the frame.
TEST(MriIo, FrameSelection) {
  TempDir dir;
  const std::string name = dir.file("two.vxm");
  write_vxm(name, volume(VXM_TYPE_FLOAT, 2, 3, 2, 2));
  for (int frame : {0, 1}) {
    Read r = read_vxm(name, frame);
    ASSERT_TRUE(r.mri) << error();
    ASSERT_EQ(1, r.mri->nvol);
    // A single frame becomes volume 0 of the record, while the volume keeps its frame number from
    // the file.
    EXPECT_EQ(0, r.mri->current_vol);
    EXPECT_EQ(frame, r.mri->volumes[0]->frame);
    EXPECT_EQ(voxel_value(11, frame) + 0.25f, voxel_of(r.mri->volumes[0], 1, 2, 1));
  }
  Read all = read_vxm(name, -1);
  ASSERT_TRUE(all.mri) << error();
  ASSERT_EQ(2, all.mri->nvol);
  EXPECT_EQ(0, all.mri->current_vol);
  EXPECT_EQ(1, all.mri->volumes[1]->frame);
  EXPECT_EQ(voxel_value(5, 1) + 0.25f, voxel_of(all.mri->volumes[1], 1, 2, 0));

  struct Bad {
    int frame;
    const char* msg;
  };
  // The range is 0..nframes-1. Only -1 and -2 have a meaning below zero, so -3 fails with the same
  // message as 2.
  for (const Bad& b : {Bad{2, "Frame number out of range 0...1 (2)"},
                       Bad{3, "Frame number out of range 0...1 (3)"},
                       Bad{-3, "Frame number out of range 0...1 (-3)"}}) {
    EXPECT_FALSE(read_vxm(name, b.frame).mri);
    EXPECT_EQ(b.msg, error());
  }
}

TEST(MriIo, ScanParametersAndTags) {
  TempDir dir;
  const std::string name = dir.file("scan.vxm");
  VxmFile f = volume(VXM_TYPE_UCHAR, 2, 2, 2);

  // Ends right after the data.
  write_vxm(name, f);
  // The file ends right after the voxels: the scan parameters read as zero and there are no tags.
  Read bare = read_vxm(name, 0);
  ASSERT_TRUE(bare.mri) << error();
  EXPECT_EQ("", error()); // the missing scan parameters and tags are no failure
  EXPECT_EQ(0.0f, bare.mri->TR);
  EXPECT_EQ(0.0f, bare.mri->fov);
  EXPECT_EQ(nullptr, bare.mri->tags);

  // In the file the order is TR, flip angle, TE, TI, fov, as the checks below show.
  f.scan = std::array<float, 5>{2.5f, 8.0f, 3.5f, 900.0f, 256.0f};
  // One id-2 item, then the end of the block, then bytes nobody reads.
  f.trailer = {0, 0, 0, 2, 0, 0, 0, 42, 0, 0, 0, 0, 1, 2, 3};
  write_vxm(name, f);
  Read full = read_vxm(name, 0);
  ASSERT_TRUE(full.mri) << error();
  EXPECT_EQ(2.5f, full.mri->TR);
  EXPECT_EQ(8.0f, full.mri->flip_angle);
  EXPECT_EQ(3.5f, full.mri->TE);
  EXPECT_EQ(900.0f, full.mri->TI);
  EXPECT_EQ(256.0f, full.mri->fov);
  ASSERT_TRUE(full.mri->tags);
  // Only the id-2 item counts. The zero id ends the block, and the three bytes after it are not
  // read.
  EXPECT_EQ(1, static_cast<kivVXMtagGroup*>(full.mri->tags)->ntags);

  // Scan parameters cut short: the ones that arrived are kept.
  f.scan.reset();
  f.trailer = vxm_floats({1.0f, 2.0f});
  // One lone byte, less than a float: the third parameter is incomplete and stays zero, with no
  // error.
  f.trailer.push_back(0);
  write_vxm(name, f);
  Read part = read_vxm(name, 0);
  ASSERT_TRUE(part.mri) << error();
  EXPECT_EQ("", error());
  EXPECT_EQ(1.0f, part.mri->TR);
  EXPECT_EQ(2.0f, part.mri->flip_angle);
  EXPECT_EQ(0.0f, part.mri->TE);

  // An item whose data is missing fails the whole read.
  f.scan = std::array<float, 5>{};
  // Id 99, an eight-byte length of 50, then only two of those 50 bytes.
  f.trailer = {0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 50, 1, 2};
  write_vxm(name, f);
  EXPECT_FALSE(read_vxm(name, 0).mri);
  EXPECT_EQ("Failed to read 50 bytes of tag data", error());
}

// The cut points show the layout. Ints come first, then a short ras_good in bytes 28 and 29. When
// ras_good is set, 60 bytes of geometry (15 floats) follow and then 194 reserved bytes. The voxels
// start at byte 284, and each 4 x 4 x 4 uchar frame takes 64 bytes.
TEST(MriIo, DamagedFiles) {
  TempDir dir;
  const std::string name = dir.file("bad.vxm");
  const std::vector<unsigned char> good = vxm_bytes(volume(VXM_TYPE_UCHAR, 4, 4, 4, 2));
  const std::vector<unsigned char> floats = vxm_bytes(volume(VXM_TYPE_FLOAT, 2, 2, 2));
  const std::vector<unsigned char> shorts = vxm_bytes(volume(VXM_TYPE_SHORT, 2, 2, 2));
  VxmFile flat = volume(VXM_TYPE_UCHAR, 2, 2, 2);
  flat.header.ras_good = 0;
  // ras_good 0: after ras_good the reader forwards the 284 - 30 = 254 bytes up to the voxels
  // instead of reading geometry.
  const std::vector<unsigned char> no_ras = vxm_bytes(flat);
  VxmFile v2 = volume(VXM_TYPE_UCHAR, 2, 2, 2);
  v2.header.version = 2;
  VxmFile negative = volume(VXM_TYPE_UCHAR, 2, 2, 2);
  negative.header.height = -2;
  // Dimensions and counts from a damaged header: none may reach an
  // allocation, a product that overflows, or a loop over empty frames.
  const auto header = [](int w, int h, int d, int nframes, int type, std::size_t data) {
    VxmFile f;
    f.header.width = w;
    f.header.height = h;
    f.header.depth = d;
    f.header.nframes = nframes;
    f.header.type = type;
    f.data.assign(data, 1);
    return vxm_bytes(f);
  };
  // Cutting frame 0 one byte short fails as a read. Selecting frame 1 turns frame 0 into a skip,
  // which fails as a forward. A cut 100 bytes into the voxels lets frame 0 arrive whole, but the
  // reader then forwards past frame 1 and fails there. A header-only read forwards past every
  // frame and fails there too.
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    int frame;
    const char* msg;
  };
  // The first n bytes of b.
  const auto cut = [](const std::vector<unsigned char>& b, std::size_t n) {
    return std::vector<unsigned char>(b.begin(), b.begin() + static_cast<long>(n));
  };
  // A 1000^3 uchar frame (10^9 bytes) and a 1000 x 1000 x 500 float frame (2 * 10^9 bytes) are
  // both under 2 GiB. They are accepted and fail only when read. A 1024^3 float frame (4 GiB) is
  // refused from the header alone, even for -2. With 2^31 - 1 one-byte frames over 10 bytes, the
  // eleventh forward fails.
  const Case cases[] = {
      {"empty", {}, 0, "kiv_read_int could not read data"},
      {"in the counts", cut(good, 10), 0, "kiv_read_int could not read data"},
      {"in ras_good", cut(good, 29), 0, "kiv_read_int2 could not read data"},
      {"in the geometry", cut(good, 50), 0, "kiv_read_float could not read data"},
      {"in the reserved bytes", cut(good, 100), 0, "Failed to forward 194 bytes"},
      {"reserved, no geometry", cut(no_ras, 100), 0, "Failed to forward 254 bytes"},
      {"uchar frame short", cut(good, 284 + 63), 0, "Failed to read the image data"},
      {"skipped frame short", cut(good, 284 + 63), 1, "Failed to forward 64 bytes"},
      {"frame after short", cut(good, 284 + 100), 0, "Failed to forward 64 bytes"},
      {"header-only short", cut(good, 284 + 100), -2, "Failed to forward 64 bytes"},
      {"float frame short", cut(floats, 284 + 31), 0, "kiv_read_floats could not read data"},
      {"short frame short", cut(shorts, 284 + 15), 0, "kiv_read_shorts could not read data"},
      {"version", vxm_bytes(v2), 0, "Incorrect MRI version : 2 (expected : 1)\n"},
      {"negative dimension", vxm_bytes(negative), 0,
       "Cannot handle an MRI volume of 2 x -2 x 2 voxels"},
      {"frame over 2 GiB", header(1024, 1024, 1024, 1, VXM_TYPE_FLOAT, 0), -2,
       "Cannot handle an MRI volume of 1024 x 1024 x 1024 voxels"},
      {"zero width", header(0, 4, 4, 1, VXM_TYPE_UCHAR, 0), 0,
       "Cannot handle an MRI volume of 0 x 4 x 4 voxels"},
      {"zero depth, many frames", header(4, 4, 0, 2147483647, VXM_TYPE_UCHAR, 0), -2,
       "Cannot handle an MRI volume of 4 x 4 x 0 voxels"},
      {"product beyond 64 bits", header(2147483647, 2147483647, 2147483647, 1, VXM_TYPE_FLOAT, 0),
       0, "Cannot handle an MRI volume of 2147483647 x 2147483647 x 2147483647 voxels"},
      {"negative frame count", header(2, 2, 2, -1, VXM_TYPE_UCHAR, 8), 0,
       "Incorrect number of frames in the MRI volume : -1"},
      {"frame of 1 GB in 10 bytes", header(1000, 1000, 1000, 1, VXM_TYPE_UCHAR, 10), 0,
       "Failed to read the image data"},
      {"float frame of 2 GB in 10 bytes", header(1000, 1000, 500, 1, VXM_TYPE_FLOAT, 10), 0,
       "kiv_read_floats could not read data"},
      {"skipping 2^31 one-byte frames", header(1, 1, 1, 2147483647, VXM_TYPE_UCHAR, 10), -2,
       "Failed to forward 1 bytes"},
      {"skipping a frame of 1 GB", header(1000, 1000, 1000, 2, VXM_TYPE_UCHAR, 10), 1,
       "Failed to forward 1000000000 bytes"},
  };
  // Both readers must fail with the same message in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(name, c.bytes);
    EXPECT_FALSE(read_vxm(name, c.frame).mri);
    EXPECT_EQ(c.msg, error());
    // A frame only checked fails as a frame read does.
    EXPECT_FALSE(check_vxm(name, c.frame).mri);
    EXPECT_EQ(c.msg, error());
  }
}

// Everything but the voxels, as the read gives it, in plain and compressed
// files, with the same output.
TEST(MriIo, CheckedFramesAreReadButNotKept) {
  TempDir dir;
  VxmFile f = volume_with_extras(VXM_TYPE_FLOAT, 3);
  f.header.c_ras = {1, 2, 3};
  write_vxm(dir.file("v.vxm"), f);
  write_vxz(dir.file("v.vxz"), f);
  for (const char* file : {"v.vxm", "v.vxz"})
    for (int frame : {-2, -1, 0, 2})
      for (int verbose : {0, 1}) {
        SCOPED_TRACE(std::string(file) + " frame " + std::to_string(frame) +
                     (verbose ? " verbose" : ""));
        // The same file and selection go through both readers, and their stderr must match,
        // verbose report included.
        const Read full = read_vxm(dir.file(file), frame, verbose);
        const Read checked = check_vxm(dir.file(file), frame, verbose);
        ASSERT_TRUE(full.mri && checked.mri) << error();
        EXPECT_EQ("", error());
        EXPECT_EQ(full.err, checked.err);
        const kivMRIdata& m = *checked.mri;
        // No volume is kept, yet fov and the tags are there. Those come after the frames, so the
        // dropping reader still passes over every voxel.
        EXPECT_EQ(0, m.nvol);
        EXPECT_EQ(-1, m.current_vol);
        EXPECT_EQ(full.mri->nframes, m.nframes);
        EXPECT_EQ(5.0f, m.fov);
        ASSERT_TRUE(m.tags);
        // The transformations are compared byte for byte, so both readers must compute them the
        // same way.
        EXPECT_EQ(
            0, std::memcmp(full.mri->voxel_surf_RAS_t, m.voxel_surf_RAS_t, sizeof(veskCoordTrans)));
        EXPECT_EQ(0,
                  std::memcmp(full.mri->surf_RAS_RAS_t, m.surf_RAS_RAS_t, sizeof(veskCoordTrans)));
      }
}

// The header alone: no voxel is read, nor anything after it, and nothing
// is printed.
TEST(MriIo, HeaderOnly) {
  TempDir dir;
  VxmFile f = volume_with_extras(VXM_TYPE_SHORT, 2);
  f.header.size = {1, 2, 3};
  write_vxm(dir.file("v.vxm"), f);
  const Read full = read_vxm(dir.file("v.vxm"), -2);
  ASSERT_TRUE(full.mri) << error();

  // Voxels missing, a bad trailer, or compressed data damaged after the
  // header: none of it is looked at.
  VxmFile huge = f;
  // 1000^3 one-byte voxels are declared while only f's 240 bytes of shorts follow. The header read
  // accepts this; the full read below refuses it.
  huge.header.width = huge.header.height = huge.header.depth = 1000;
  huge.header.type = VXM_TYPE_UCHAR;
  VxmFile bad_tags = f;
  // The trailer that fails a full read with "Failed to read 50 bytes of tag data".
  bad_tags.trailer = {0, 0, 0, 99, 0, 0, 0, 0, 0, 0, 0, 50, 1, 2};
  std::vector<unsigned char> cut = gzip_bytes(vxm_bytes(f));
  // Drops the 8-byte gzip trailer (CRC-32 and length) and 4 bytes of compressed data. The end of
  // the stream is damaged; the header at its start is not.
  cut.resize(cut.size() - 12);
  write_bytes(dir.file("cut.vxz"), cut);
  write_vxm(dir.file("huge.vxm"), huge);
  write_vxm(dir.file("bad_tags.vxm"), bad_tags);
  for (const char* file : {"v.vxm", "huge.vxm", "bad_tags.vxm", "cut.vxz"}) {
    SCOPED_TRACE(file);
    const Read r = read_header(dir.file(file));
    ASSERT_TRUE(r.mri) << error();
    EXPECT_EQ("", r.err);
    EXPECT_EQ("", error());
    const kivMRIdata& m = *r.mri;
    EXPECT_EQ(0, m.nvol);
    EXPECT_EQ(-1, m.current_vol);
    // The file has scan parameters and a tag, but a header read leaves both out.
    EXPECT_EQ(0.0f, m.TR);
    EXPECT_EQ(nullptr, m.tags);
    // huge differs in dimensions and type, so only depth is compared before checking that a full
    // read refuses it.
    if (file == std::string("huge.vxm")) {
      EXPECT_EQ(1000, m.depth);
      EXPECT_FALSE(read_vxm(dir.file(file), 0).mri);
      continue;
    }
    EXPECT_EQ(VXM_TYPE_SHORT, m.type);
    EXPECT_EQ(2, m.nframes);
    // Size 3 mm, stored as 0.003.
    EXPECT_EQ(0.003f, m.zsize);
    EXPECT_EQ(0,
              std::memcmp(full.mri->voxel_surf_RAS_t, m.voxel_surf_RAS_t, sizeof(veskCoordTrans)));
  }

  // A header that fails, fails as in the read.
  VxmFile tensor = f;
  tensor.header.type = VXM_TYPE_TENSOR;
  write_vxm(dir.file("tensor.vxm"), tensor);
  std::vector<unsigned char> header_cut = vxm_bytes(f);
  header_cut.resize(50);
  write_bytes(dir.file("short.vxm"), header_cut);
  struct Bad {
    const char* file;
    std::string msg;
  };
  for (const Bad& b :
       {Bad{"tensor.vxm", "Cannot handle tensor data yet."},
        Bad{"short.vxm", "kiv_read_float could not read data"},
        Bad{"v.vxm.bak", "Filename should end with vxm, vxz, nii or nii.gz"},
        Bad{"missing.vxz", dir.file("missing.vxz") + " does not exist or is not readable"}}) {
    SCOPED_TRACE(b.file);
    const Read r = read_header(dir.file(b.file));
    EXPECT_FALSE(r.mri);
    EXPECT_EQ(b.msg, error());
    // The header read prints nothing, also when it fails.
    EXPECT_EQ("", r.err);
  }
}

// The suffix is compared exactly. Case matters, nothing may follow the suffix, .gz alone is
// refused, and so is a name that is only "vxm". Each bad file exists, so only its name fails, and
// nothing is printed.
TEST(MriIo, NameRules) {
  TempDir dir;
  const VxmFile f = volume(VXM_TYPE_UCHAR, 2, 2, 2);
  for (const char* bad :
       {"a.vxm.bak", "a.VXM", "a.vxm.gz", "vxm", "a.vxz ", "a.NII", "a.nii.bak", "a.gz"}) {
    SCOPED_TRACE(bad);
    write_vxm(dir.file(bad), f);
    Read r = read_vxm(dir.file(bad), 0);
    EXPECT_FALSE(r.mri);
    EXPECT_EQ("Filename should end with vxm, vxz, nii or nii.gz", error());
    EXPECT_EQ("", r.err);
  }
  // A missing .vxm and a missing .vxz fail with different messages.
  EXPECT_FALSE(read_vxm(dir.file("missing.vxm"), 0).mri);
  EXPECT_EQ(dir.file("missing.vxm") + " : No such file or directory", error());
  EXPECT_FALSE(read_vxm(dir.file("missing.vxz"), 0).mri);
  EXPECT_EQ(dir.file("missing.vxz") + " does not exist or is not readable", error());
  // .vxm.vxz is a compressed .vxm.
  write_vxz(dir.file("a.vxm.vxz"), f);
  EXPECT_TRUE(read_vxm(dir.file("a.vxm.vxz"), 0).mri) << error();
}

TEST(MriIo, CompressedMatchesPlain) {
  TempDir dir;
  VxmFile f = volume_with_extras(VXM_TYPE_SHORT, 3);
  write_vxm(dir.file("v.vxm"), f);
  write_vxz(dir.file("v.vxz"), f);
  for (int frame : {-2, -1, 0, 2}) {
    SCOPED_TRACE(frame);
    Read plain = read_vxm(dir.file("v.vxm"), frame);
    Read packed = read_vxm(dir.file("v.vxz"), frame);
    ASSERT_TRUE(plain.mri) << error();
    ASSERT_TRUE(packed.mri) << error();
    // A quiet compressed read prints the same text as a plain one.
    EXPECT_EQ("Reading " + dir.file("v.vxz") + "...[done]\n", packed.err);
    ASSERT_EQ(plain.mri->nvol, packed.mri->nvol);
    for (int k = 0; k < plain.mri->nvol; ++k) {
      const kivMRIvolume* a = plain.mri->volumes[k];
      const kivMRIvolume* b = packed.mri->volumes[k];
      EXPECT_EQ(a->frame, b->frame);
      ASSERT_EQ(a->nbytes, b->nbytes);
      // The voxel bytes of each kept frame must be identical.
      EXPECT_EQ(0, std::memcmp(a->data, b->data, static_cast<std::size_t>(a->nbytes)));
    }
    EXPECT_EQ(plain.mri->fov, packed.mri->fov);
    ASSERT_TRUE(packed.mri->tags);
    EXPECT_EQ(0, std::memcmp(plain.mri->voxel_surf_RAS_t, packed.mri->voxel_surf_RAS_t,
                             sizeof(veskCoordTrans)));
  }
  // A file cut after the header fails like the plain one would.
  std::vector<unsigned char> raw = vxm_bytes(f);
  // Keeps 284 header bytes and 16 of the 120 bytes of the first 5 x 3 x 4 short frame. The gzip
  // stream itself is whole, so the failure is the short frame's and not the decompressor's.
  raw.resize(300);
  write_bytes(dir.file("short.vxz"), gzip_bytes(raw));
  EXPECT_FALSE(read_vxm(dir.file("short.vxz"), 0).mri);
  EXPECT_EQ("kiv_read_shorts could not read data", error());
}

// A stream that can neither seek nor tell its length, as the decompressor's
// pipe: the reader cannot know how much data there is.
class PipeStream {
public:
  // fopencookie, a glibc extension, opens a read-only stream whose reads go to read below. It has
  // no seek function, so the stream cannot seek and nothing tells its length.
  explicit PipeStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {
    const cookie_io_functions_t io{read, nullptr, nullptr, nullptr};
    // `this` is the cookie, so copying is deleted. A copy would share the stream and close it
    // twice. The declared copy members also keep a move from being generated, so the object never
    // changes address under the cookie.
    f_ = fopencookie(this, "r", io);
  }
  ~PipeStream() { std::fclose(f_); }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  std::FILE* get() const { return f_; }

private:
  // Hands out at most n of the bytes still left. Returning 0 once all are given is end of file to
  // stdio.
  static ssize_t read(void* cookie, char* buf, std::size_t n) {
    auto* p = static_cast<PipeStream*>(cookie);
    const std::size_t k = std::min(n, p->bytes_.size() - p->pos_);
    std::memcpy(buf, p->bytes_.data() + p->pos_, k);
    p->pos_ += k;
    return static_cast<ssize_t>(k);
  }
  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
  std::FILE* f_ = nullptr;
};

TEST(MriIo, StreamOfUnknownLength) {
  // More voxels than the largest piece of a pipe read (16 MiB), so that the
  // data arrives in pieces of every size and must come out whole.
  VxmFile big;
  big.header.width = big.header.height = 256;
  big.header.depth = 260;
  // 256 * 256 * 260 = 17,039,360 bytes, a little over 16 MiB (16,777,216).
  big.data.resize(256u * 256u * 260u);
  for (std::size_t k = 0; k < big.data.size(); ++k)
    big.data[k] = static_cast<unsigned char>(k * 7);
  big.scan = std::array<float, 5>{1, 2, 3, 4, 5};
  TempDir dir;
  write_vxm(dir.file("big.vxm"), big);
  // The same content read from the file, for comparison.
  Read plain = read_vxm(dir.file("big.vxm"), 0);
  ASSERT_TRUE(plain.mri) << error();
  // The plain content goes through the pipe, while the name passed below ends in .vxz.
  PipeStream pipe(vxm_bytes(big));
  err_clear_error();
  OwnedMri piped{kiv_mri_read_stream(pipe.get(), "big.vxz", 0, 0)};
  ASSERT_TRUE(piped) << error();
  ASSERT_EQ(plain.mri->volumes[0]->nbytes, piped->volumes[0]->nbytes);
  EXPECT_EQ(0, std::memcmp(plain.mri->volumes[0]->data, piped->volumes[0]->data,
                           static_cast<std::size_t>(piped->volumes[0]->nbytes)));
  EXPECT_EQ(5.0f, piped->fov);

  // A frame declared far larger than the stream fails at the first short
  // piece, with the message of a short read.
  for (const int type : {VXM_TYPE_UCHAR, VXM_TYPE_SHORT, VXM_TYPE_FLOAT}) {
    SCOPED_TRACE(type);
    VxmFile f = volume(type, 2, 2, 2);
    // Declares 1000 x 1000 x 250 voxels: 250 MB as uchar, 500 MB as short and 1 GB as float. The
    // stream holds only the eight voxels of a 2 x 2 x 2 frame.
    f.header.width = f.header.height = 1000;
    f.header.depth = 250;
    PipeStream cut(vxm_bytes(f));
    err_clear_error();
    EXPECT_FALSE(OwnedMri(kiv_mri_read_stream(cut.get(), "cut.vxz", 0, 0)));
    EXPECT_EQ(type == VXM_TYPE_UCHAR   ? "Failed to read the image data"
              : type == VXM_TYPE_SHORT ? "kiv_read_shorts could not read data"
                                       : "kiv_read_floats could not read data",
              error());
  }
}

// The decompression's own cases are tested with the stream; here that the
// reader has the whole file checked, also when every voxel arrived, and
// warns of bytes after the gzip data.
TEST(MriIo, CompressedFileIsCheckedWhole) {
  TempDir dir;
  const VxmFile f = volume(VXM_TYPE_FLOAT, 6, 6, 6);
  const std::vector<unsigned char> packed = gzip_bytes(vxm_bytes(f));
  const std::size_t n = packed.size();
  std::vector<unsigned char> crc = packed;
  // gzip ends with four CRC bytes and four length bytes, so n - 8 is the first byte of the CRC.
  crc[n - 8] ^= 0xFF; // the stored CRC: every data byte still arrives
  std::vector<unsigned char> junk = packed;
  // Four bytes after the end of the gzip stream.
  junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    std::string msg; // "@" stands for the file name; "" for a read that succeeds
  };
  const Case cases[] = {
      {"bad crc", crc, "The gzip data of @ fail their CRC check"},
      {"cut in the data", std::vector<unsigned char>(packed.begin(), packed.begin() + n / 2),
       "The gzip data of @ are cut short"},
      {"not gzip", vxm_bytes(f), "@ is not in gzip format"},
      {"trailing garbage", junk, ""},
  };
  const std::string name = dir.file("bad.vxz");
  // Each case runs through both readers. A failure leaves only "Reading <name>..." on stderr.
  // Trailing bytes give a success with a warning after "[done]".
  for (const Case& c : cases)
    for (const Reader reader : {Reader{kiv_mri_read}, Reader{kiv_mri_read_dropping_voxels}}) {
      SCOPED_TRACE(c.what);
      write_bytes(name, c.bytes);
      const Read r = read_with(reader, name, 0, 0);
      std::string want = c.msg;
      // The first "@" becomes the file name.
      if (const auto at = want.find('@'); at != std::string::npos)
        want.replace(at, 1, name);
      EXPECT_EQ(want, error());
      EXPECT_EQ(want.empty(), r.mri != nullptr);
      EXPECT_EQ(want.empty() ? "Reading " + name + "...[done]\nWarning : " + name +
                                   " holds data after its gzip stream; they were ignored\n"
                             : "Reading " + name + "...",
                r.err);
    }
}

TEST(MriIo, VerboseReport) {
  TempDir dir;
  VxmFile f = volume(VXM_TYPE_UCHAR, 4, 2, 2, 2);
  f.header.dof = 3;
  f.header.size = {1, 1, 1.5f};
  f.header.c_ras = {1, 2, 3};
  f.scan = std::array<float, 5>{2, 9, 3, 4, 5};
  f.trailer = {0, 0, 0, 2, 0, 0, 0, 9};
  const std::string name = dir.file("v.vxm");
  write_vxm(name, f);
  // Frame 1 is reported as "frame # 2": the report counts from one.
  Read r = read_vxm(name, 1, 1);
  ASSERT_TRUE(r.mri) << error();
  // Sizes, axes and c RAS are printed in millimetres as in the file. The matrix is printed in the
  // record's units (size / 1000), and the moves in mm again. The centre is (2, 1, 1), half of 4 x
  // 2 x 2, so the moves are -(-0.001 * 2) = 2 mm, -(0.0015 * 1) = -1.5 mm and -(-0.001 * 1) = 1
  // mm. The scan values 2, 9, 3, 4, 5 are stored as TR, flip angle, TE, TI, fov but printed as TR,
  // TE, TI, flip angle, fov.
  const std::string want = "Reading " + name +
                           "...\n"
                           "\tsize = 4 x 2 x 2\n"
                           "\tnframes = 2\n"
                           "\ttype = 0\n"
                           "\tdof  = 3\n"
                           "\tRAS good = 1\n"
                           "\tsizes :  1.00000  1.00000  1.50000 mm\n"
                           "\tx RAS : -1.00000  0.00000  0.00000\n"
                           "\ty RAS :  0.00000  0.00000 -1.00000\n"
                           "\tz RAS :  0.00000  1.00000  0.00000\n"
                           "\tc RAS :  1.00000  2.00000  3.00000 mm\n"
                           "\tData of frame # 2 read.\n"
                           "\tTR = 2.000000\n"
                           "\tTE = 3.000000\n"
                           "\tTI = 4.000000\n"
                           "\tflip_angle = 9.000000\n"
                           "\tfov = 5.000000\n"
                           "\t1 tags read\n"
                           "Coordinate transformation: MRI voxel -> MRI (surface RAS)\n"
                           "\t-0.001000  0.000000  0.000000\t   2.00 mm\n"
                           "\t 0.000000  0.000000  0.001500\t  -1.50 mm\n"
                           "\t 0.000000 -0.001000  0.000000\t   1.00 mm\n"
                           "\t 0.000000  0.000000  0.000000     1.00\n"
                           "Coordinate transformation: MRI (surface RAS) -> RAS (non-zero origin)\n"
                           "\t 1.000000  0.000000  0.000000\t   1.00 mm\n"
                           "\t 0.000000  1.000000  0.000000\t   2.00 mm\n"
                           "\t 0.000000  0.000000  1.000000\t   3.00 mm\n"
                           "\t 0.000000  0.000000  0.000000     1.00\n"
                           "Everything read.\n";
  EXPECT_EQ(want, r.err);
  // Reading all frames, or only the header, prints its own line in place of the frame line.
  for (int frame : {-1, -2}) {
    Read other = read_vxm(name, frame, 1);
    EXPECT_NE(std::string::npos,
              other.err.find(frame == -1 ? "\tData of 2 frames read.\n" : "\tData skipped.\n"));
  }
  // When quiet, "[done]" follows on the same line.
  EXPECT_EQ("Reading " + name + "...[done]\n", read_vxm(name, 0).err);
}

TEST(MriIo, FreeCallsUserDataRelease) {
  // The release lambda below captures nothing, so the counter must be static. It is reset because
  // a static keeps its value across repeated runs of the test.
  static int released = 0;
  released = 0;
  // calloc zeroes the record, so every field not set below starts as zero.
  auto* mri = static_cast<kivMRIdata*>(std::calloc(1, sizeof(kivMRIdata)));
  mri->type = VXM_TYPE_SHORT;
  mri->width = 3;
  mri->height = 2;
  mri->depth = 2;
  // The volume is sized from the record's type and dimensions: 12 shorts, 24 bytes.
  kivMRIvolume* vol = kiv_mri_new_volume(mri);
  ASSERT_TRUE(vol);
  EXPECT_EQ(24, vol->nbytes);
  // sslices[z][y] points to row y of slice z: 1 * 3 + 1 * (3 * 2) = 9 shorts into the data.
  EXPECT_EQ(static_cast<short*>(vol->data) + 9, vol->voxels.sslices[1][1]);
  vol->user_data = std::malloc(4);
  vol->user_data_free = [](void* p) {
    ++released;
    std::free(p);
  };
  mri->volumes = static_cast<kivMRIvolume**>(std::malloc(sizeof(kivMRIvolume*)));
  mri->volumes[0] = vol;
  mri->nvol = 1;
  mri->user_data = std::malloc(4);
  // The record gets the same release function, so a count of 2 shows kiv_mri_free called it for
  // both the volume and the record.
  mri->user_data_free = vol->user_data_free;
  kiv_mri_free(mri);
  EXPECT_EQ(2, released);
  // Both frees must accept null.
  kiv_mri_free(nullptr);
  kiv_mri_free_volume(nullptr);
}
