// Closing open surfaces with caps. Corners are matched by position, not by
// vertex number, so that a surface made of pieces that share positions (faces
// with their own vertices) counts as closed. The work is linear in the
// triangles, apart from sorting the few edges that leave each corner.
#include "kiv/geom/inside_close.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "kiv/geom/inside_bucket.h"

namespace kiv_inside {

namespace {

struct PosKey {
  std::uint32_t b[3];
  bool operator==(const PosKey&) const = default;
};
struct PosHash {
  std::size_t operator()(const PosKey& k) const noexcept {
    std::uint64_t h = k.b[0] * 0x9E3779B97F4A7C15ull;
    h ^= (h >> 29) + k.b[1] * 0xC2B2AE3D27D4EB4Full;
    h ^= (h >> 31) + k.b[2] * 0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};
PosKey key_of(const float* r) {
  // +0.0f folds -0 into 0: both are the same position.
  return {{std::bit_cast<std::uint32_t>(r[0] + 0.0f), std::bit_cast<std::uint32_t>(r[1] + 0.0f),
           std::bit_cast<std::uint32_t>(r[2] + 0.0f)}};
}

// The surface's triangles with one id per distinct corner position.
bool number_corners(const kivSurface* surf, ClosedSurface& closed) {
  std::unordered_map<PosKey, Id, PosHash> ids;
  const std::size_t np = surf->np > 0 ? static_cast<std::size_t>(surf->np) : 0;
  ids.reserve(np + 16);
  auto id_of = [&](const float* r) {
    auto [it, added] = ids.try_emplace(key_of(r), static_cast<Id>(closed.pos.size()));
    if (added)
      closed.pos.push_back(r);
    return it->second;
  };
  // Corners that are rows of rr are numbered through the vertex, once each.
  constexpr Id kNone = std::numeric_limits<Id>::max();
  std::vector<Id> vertex_id(np, kNone);
  auto corner_id = [&](const int* vert, int j, const float* r) {
    if (vert && surf->rr && vert[j] >= 0 && vert[j] < surf->np && surf->rr[vert[j]] == r) {
      Id& v = vertex_id[static_cast<std::size_t>(vert[j])];
      if (v == kNone)
        v = id_of(r);
      return v;
    }
    return id_of(r);
  };
  closed.tris.reserve(static_cast<std::size_t>(surf->ntri));
  for (int k = 0; k < surf->ntri; ++k) {
    const kivTriangle& s = surf->tris[k];
    Tri t{{s.r1, s.r2, s.r3}, {}, {}, {}, false};
    for (int j = 0; j < 3; ++j) {
      if (!t.v[j] || !finite3(t.v[j]))
        return false;
      t.id[j] = corner_id(s.vert, j, t.v[j]);
    }
    closed.tris.push_back(t);
  }
  return true;
}

using Edge = std::array<Id, 2>;

// Edges leaving one corner that a loop compares, at most.
constexpr std::size_t kScan = 16;

// The directed edges a->b, once per copy that no edge b->a matches, in the
// order of a, then of b.
std::vector<Edge> unmatched_edges(const ClosedSurface& closed) {
  const std::size_t nid = closed.pos.size();
  Buckets<Id> to; // the ends of the edges leaving each corner
  to.build(nid, [&](auto&& emit) {
    for (const Tri& t : closed.tris)
      for (int j = 0; j < 3; ++j)
        if (t.id[j] != t.id[(j + 1) % 3])
          emit(t.id[j], t.id[(j + 1) % 3]);
  });
  for (std::size_t a = 0; a < nid; ++a)
    std::sort(to[a].begin(), to[a].end());
  auto count = [&](Id a, Id b) {
    const auto [lo, hi] = std::equal_range(to[a].begin(), to[a].end(), b);
    return hi - lo;
  };
  std::vector<Edge> open;
  for (Id a = 0; a < nid; ++a) {
    const std::span<const Id> ends = std::as_const(to)[a];
    for (std::size_t i = 0; i < ends.size();) {
      const Id b = ends[i];
      std::ptrdiff_t n = 0;
      for (; i < ends.size() && ends[i] == b; ++i)
        ++n;
      for (std::ptrdiff_t m = n - count(b, a); m > 0; --m)
        open.push_back({a, b});
    }
  }
  return open;
}

// The unmatched edges form closed loops (every triangle's boundary is one);
// each loop lists its edges in order. Where several edges leave a corner
// (holes that touch at a vertex), the loop goes on along the one that ends
// nearest to where it began: loops then stay around one hole each, and
// their caps stay as small as the holes.
std::vector<std::vector<std::size_t>> edge_loops(const ClosedSurface& closed,
                                                 const std::vector<Edge>& open) {
  const std::size_t nid = closed.pos.size();
  Buckets<std::size_t> leaving;
  leaving.build(nid, [&](auto&& emit) {
    for (std::size_t e = 0; e < open.size(); ++e)
      emit(open[e][0], e);
  });
  // Edges still to take leave a corner from the front of its bucket up to
  // its cursor.
  std::vector<std::size_t> left(nid);
  for (std::size_t a = 0; a < nid; ++a)
    left[a] = leaving[a].size();
  std::vector<bool> used(open.size(), false);
  auto squared = [&](Id a, Id b) {
    const V3 d = v3(closed.pos[a]) - v3(closed.pos[b]);
    return dot(d, d);
  };
  std::vector<std::vector<std::size_t>> loops;
  for (std::size_t e0 = 0; e0 < open.size(); ++e0) {
    if (used[e0])
      continue;
    std::vector<std::size_t> loop;
    for (std::size_t e = e0; !used[e];) {
      used[e] = true;
      loop.push_back(e);
      const Id a = open[e][1];
      const std::span<std::size_t> out = leaving[a];
      while (left[a] > 0 && used[out[left[a] - 1]])
        --left[a];
      if (left[a] == 0)
        break;
      std::size_t best = left[a] - 1;
      for (std::size_t i = left[a] - std::min(left[a], kScan); i + 1 < left[a]; ++i)
        if (!used[out[i]] &&
            squared(open[out[i]][1], open[e0][0]) < squared(open[out[best]][1], open[e0][0]))
          best = i;
      std::swap(out[best], out[left[a] - 1]);
      e = out[left[a] - 1];
    }
    loops.push_back(std::move(loop));
  }
  return loops;
}

// Off the loop's centre by a fraction of its size, and off any grid plane.
std::array<float, 3> apex_of(const ClosedSurface& closed, const std::vector<Edge>& open,
                             const std::vector<std::size_t>& loop) {
  double c[3] = {0, 0, 0}, lo[3], hi[3];
  for (int j = 0; j < 3; ++j) {
    lo[j] = std::numeric_limits<double>::max();
    hi[j] = -lo[j];
  }
  for (std::size_t e : loop)
    for (int j = 0; j < 3; ++j) {
      const double x = closed.pos[open[e][0]][j];
      c[j] += x;
      lo[j] = std::min(lo[j], x);
      hi[j] = std::max(hi[j], x);
    }
  const double spread = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2], 1e-6});
  const double n = static_cast<double>(loop.size());
  return {static_cast<float>(c[0] / n + kOffGrid.x * spread),
          static_cast<float>(c[1] / n + kOffGrid.y * spread),
          static_cast<float>(c[2] / n + kOffGrid.z * spread)};
}

void add_caps(ClosedSurface& closed, const std::vector<Edge>& open) {
  const std::vector<std::vector<std::size_t>> loops = edge_loops(closed, open);
  for (const auto& loop : loops)
    closed.apex.push_back(apex_of(closed, open, loop));
  for (std::size_t l = 0; l < loops.size(); ++l) {
    const float* apex = closed.apex[l].data();
    const Id apex_id = static_cast<Id>(closed.pos.size());
    closed.pos.push_back(apex);
    for (std::size_t e : loops[l]) {
      const Edge& edge = open[e];
      closed.tris.push_back(Tri{{closed.pos[edge[1]], closed.pos[edge[0]], apex},
                                {edge[1], edge[0], apex_id},
                                {},
                                {},
                                false});
    }
  }
  closed.ncap = open.size();
}

} // namespace

bool finite3(const float* r) {
  return std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
}

bool close_surface(const kivSurface* surf, ClosedSurface& closed) {
  if (!number_corners(surf, closed))
    return false;
  add_caps(closed, unmatched_edges(closed));
  return true;
}

void set_boxes(ClosedSurface& closed, double margin) {
  for (Tri& t : closed.tris) {
    for (int j = 0; j < 3; ++j) {
      t.lo[j] = std::min({double{t.v[0][j]}, double{t.v[1][j]}, double{t.v[2][j]}}) - margin;
      t.hi[j] = std::max({double{t.v[0][j]}, double{t.v[1][j]}, double{t.v[2][j]}}) + margin;
    }
    const V3 a = v3(t.v[0]), b = v3(t.v[1]), c = v3(t.v[2]);
    const double ab = norm(b - a), ac = norm(c - a);
    t.sliver = !(norm(cross(b - a, c - a)) > 1e-3 * ab * ac);
  }
}

} // namespace kiv_inside
