// The library's drawing path (kiv_plot_scene), short of encoding the
// image: the source space it picks, the MRI check, the layout, the slicer
// with both resamplings on the first and last panel of each row, the
// points and the outline in pixels.
//
// One input holds all of it, big-endian:
//   offset size  field
//        0    2  A, the length of the request part
//        2    A  the request: its first byte picks the number of slices
//      2+A    4  V, the length of the volume part
//      6+A    V  a .vxm header (284 bytes), then a voxel pattern; the
//                frames the header asks for are that pattern repeated
//                (zeros without one), so that a volume of any size the
//                reader takes costs a few bytes of input
//    6+A+V       the source-space file; its first surface record, if any,
//                is the outline
// A short input ends the parts early: the default request, no MRI, no file.
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/owned.h"
#include "fuzz/fuzz_input.h"
#include "kiv/io/mri_io.h"
#include "kiv/num/transforms.h"
#include "kiv/plot/layout.h"
#include "kiv/plot/picture.h"
#include "kiv/plot/plot.h"
#include "kiv/plot/surface_cut.h"
#include "kiv/space/writer.h"

namespace {

constexpr std::size_t kVxmHeader = 284;
// Volumes up to the one that once read past its block (16777220 x 2 x 2
// bytes) and a little more; larger ones only cost time.
constexpr long long kMostVoxelBytes = 80LL << 20;
// Panels sampled per picture: the first and last of each row.
constexpr int kSampledPerRow = 2;

struct Parts {
  std::vector<std::uint8_t> request;
  const std::uint8_t* volume = nullptr;
  std::size_t volume_size = 0;
  const std::uint8_t* space = nullptr;
  std::size_t space_size = 0;
};

Parts split(const std::uint8_t* data, std::size_t size) {
  Parts p;
  if (size < 2)
    return p;
  const std::size_t a = std::min<std::size_t>(be::load<std::uint16_t>(data), size - 2);
  p.request.assign(data + 2, data + 2 + a);
  const std::size_t at = 2 + a;
  if (size - at < 4)
    return p;
  const std::size_t v = std::min<std::size_t>(be::load<std::uint32_t>(data + at), size - at - 4);
  p.volume = data + at + 4;
  p.volume_size = v;
  p.space = p.volume + v;
  p.space_size = size - (at + 4 + v);
  return p;
}

// The volume as the decompressor would deliver it: the header, then the
// pattern repeated for as many bytes as the header's frames take.
struct VolumeStream {
  const std::uint8_t* header;
  const std::uint8_t* pattern;
  std::size_t npattern;
  long long frames; // bytes of voxels
  long long pos;
};

ssize_t volume_read(void* cookie, char* buf, std::size_t n) {
  auto* v = static_cast<VolumeStream*>(cookie);
  const long long total = static_cast<long long>(kVxmHeader) + v->frames;
  std::size_t k = 0;
  while (k < n && v->pos < total) {
    const long long at = v->pos;
    std::size_t len;
    if (at < static_cast<long long>(kVxmHeader)) {
      len = std::min<std::size_t>(n - k, kVxmHeader - static_cast<std::size_t>(at));
      std::memcpy(buf + k, v->header + at, len);
    } else {
      const long long left = total - at;
      len = std::min<std::size_t>(n - k, static_cast<std::size_t>(left));
      if (v->npattern) {
        const std::size_t from = static_cast<std::size_t>(at - kVxmHeader) % v->npattern;
        len = std::min(len, v->npattern - from);
        std::memcpy(buf + k, v->pattern + from, len);
      } else {
        std::memset(buf + k, 0, len);
      }
    }
    k += len;
    v->pos += static_cast<long long>(len);
  }
  return static_cast<ssize_t>(k);
}

kivMRIdata* read_volume(const Parts& p) {
  if (p.volume_size < kVxmHeader)
    return nullptr;
  const std::uint8_t* h = p.volume;
  const int dims[3] = {be::load<std::int32_t>(h + 4), be::load<std::int32_t>(h + 8),
                       be::load<std::int32_t>(h + 12)};
  const int nframes = be::load<std::int32_t>(h + 16);
  const int type = be::load<std::int32_t>(h + 20);
  const long long frame = kiv_mri_frame_bytes(type, dims[0], dims[1], dims[2]);
  if (frame < 0 || nframes < 0 || nframes > 4 || frame * nframes > kMostVoxelBytes)
    return nullptr;
  VolumeStream v{h, h + kVxmHeader, p.volume_size - kVxmHeader, frame * nframes, 0};
  const cookie_io_functions_t io{volume_read, nullptr, nullptr, nullptr};
  std::FILE* in = fopencookie(&v, "r", io);
  if (!in)
    return nullptr;
  kivMRIdata* mri = kiv_mri_read_vxm_stream(in, "input.vxz", 0, 0);
  std::fclose(in);
  return mri;
}

const kivSurface* outline_of(kivSourceSpace* const* spaces, int n, const kivSourceSpace& space) {
  for (int k = 0; k < n; ++k)
    if (spaces[k]->type == VESKV_SPACE_SURFACE && spaces[k]->coord_frame == space.coord_frame)
      return spaces[k];
  return nullptr;
}

volatile unsigned g_sink;

// The first and last panel of each row through the library's slicer, the
// points and the outline in pixels, for both resamplings.
int draw_without_encoding(const Scene& shown, void*) {
  unsigned sum = 0;
  Scene scene = shown;
  std::vector<unsigned char> levels(static_cast<std::size_t>(kPanelPixels) * kPanelPixels);
  const int nslices = static_cast<int>(scene.layout.panels.size()) / (scene.grid ? 3 : 1);
  for (const Resampling how : {Resampling::Nearest, Resampling::Trilinear}) {
    scene.resampling = how;
    for (std::size_t k = 0; k < scene.layout.panels.size(); ++k) {
      const Panel& p = scene.layout.panels[k];
      const int in_row = static_cast<int>(k) % std::max(nslices, 1);
      if (scene.mri && (in_row < kSampledPerRow / 2 || in_row >= nslices - kSampledPerRow / 2)) {
        panel_grey_levels(scene, p, levels.data());
        for (const unsigned char v : levels)
          sum += v;
      }
      if (how != Resampling::Nearest)
        continue;
      const kivSourceSpace& sp = *scene.space;
      for (int j = 0; j < sp.np; ++j)
        if (in_slice(p, scene.grid, sp.rr[j])) {
          const std::array<double, 2> px = to_pixel(scene.layout, p, sp.rr[j]);
          sum += static_cast<unsigned>(std::isfinite(px[0]) && std::isfinite(px[1]));
        }
      if (scene.surf)
        sum +=
            static_cast<unsigned>(cut_surface(*scene.surf, axes_of(p.orient).normal, p.pos).size());
    }
  }
  g_sink = sum;
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Parts parts = split(data, size);
  if (!parts.space)
    return 0;
  const fuzz_support::InputFile in(parts.space, parts.space_size, ".vsk");
  // The outline is the file's first surface record in the frame of the
  // source space drawn, read here as the library reads it.
  kivSourceSpaceList list;
  if (kiv_read_source_spaces_part(in.name(), &list.spaces, &list.n, KIV_READ_SKIP_INTERPOLATOR) !=
      0)
    return 0;
  const kivSourceSpace* space = pick_plot_space(list.spaces, list.n, in.name());
  const Owned<kivMRIdata, kiv_mri_free> mri{read_volume(parts)};
  kivPlotRequest req;
  req.srcname = in.name();
  if (!parts.request.empty())
    req.nslices = 1 + parts.request[0] % kMaxSlices;
  req.mri = mri.get();
  req.outline = space ? outline_of(list.spaces, list.n, *space) : nullptr;
  kiv_plot_scene(&req, draw_without_encoding, nullptr);
  return 0;
}
