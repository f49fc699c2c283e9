/*
 * Checks the sky background, rank filter, star selection and star measurements used for crowded
 * fields. The background and the rank filter are compared bit for bit with slow oracles that
 * gather each window directly, and SkyTracker is compared with a fresh background after each
 * change of plane. The other tests use small planes whose answers can be worked out by hand. The
 * active sky mask and the options are shared by the process, so a test that sets them must put
 * them back before the next comparison.
 */
#include "fdml/crowd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "fdml/imgops.hpp"
#include "fdml/skymask.hpp"
#include "fdml/starfix.hpp"
#include "options.hpp"
#include "support/planes.hpp"

namespace {

using namespace quillan;
using quillan::testing_planes::random_plane;

// Holes take values from finite cells until none is left. In the 4 x 1 grid the only value has to
// travel three cells, which a single pass from left to right would not achieve. Without a finite
// cell there is nothing to spread and the answer is none.
TEST(FillNanGrid, PassesFromFiniteNeighbours) {
  EXPECT_EQ(*crowd::fill_nan_grid({NAN, 2, NAN, NAN}, 2, 2), (std::vector<float>{2, 2, 2, 2}));
  EXPECT_EQ(*crowd::fill_nan_grid({NAN, NAN, NAN, 4}, 4, 1), (std::vector<float>{4, 4, 4, 4}));
  EXPECT_FALSE(crowd::fill_nan_grid({NAN, NAN}, 2, 1));
}

TEST(LocalSkyBackground, ConstantPlanesMasksAndNanBorders) {
  // On a constant plane each quantile of each window is that constant, so filling, smoothing and
  // enlarging must not change it.
  for (float q : {0.05f, 0.2f, 0.5f})
    for (float v : crowd::local_sky_background(std::vector<float>(16 * 16, 0.3f), 16, 16, q)) ASSERT_FLOAT_EQ(v, 0.3f);
  // A mask marking one corner as sky: still defined everywhere; a mask with no sky equals no mask.
  const std::size_t w = 96, h = 80;
  const auto p = random_plane(w * h, 4, 0.1f, 0.2f);
  std::vector<std::uint8_t> f(w * h, 0);
  // Windows are 32 pixels wide and start every 16. The one starting at (32, 32) shares just 8 x 8
  // = 64 pixels with this corner, the fewest that count; windows further out hold no sky and are
  // filled from their neighbours.
  for (std::size_t y = 0; y < 40; ++y)
    for (std::size_t x = 0; x < 40; ++x) f[y * w + x] = 1;
  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(f));
  for (float v : crowd::local_sky_background(p, w, h, 0.2f)) ASSERT_TRUE(std::isfinite(v));
  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(w * h, 0));
  // Computed while the empty mask is active and compared after it is cleared. With no sky pixel no
  // window counts, so the unmasked pass has to answer.
  const auto none = crowd::local_sky_background(p, w, h, 0.2f);
  skymask::set_active_sky_mask(nullptr);
  EXPECT_EQ(none, crowd::local_sky_background(p, w, h, 0.2f));
  // A 24-pixel NaN border leaves the result finite inside it (non-finite samples are left out).
  auto b = p;
  // Finite samples remain only in columns 24 to 71 and rows 24 to 55. A window starting at column
  // 80 holds none and depends on the filling of the grid.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      if (x < 24 || y < 24 || x >= w - 24 || y >= h - 24) b[y * w + x] = NAN;
  const auto bg = crowd::local_sky_background(b, w, h, 0.2f);
  for (float v : bg) ASSERT_TRUE(std::isfinite(v));
  // With no finite sample at all the result is NaN throughout rather than a made-up level.
  for (float v : crowd::local_sky_background(std::vector<float>(w * h, NAN), w, h, 0.2f)) ASSERT_TRUE(std::isnan(v));
}

// The background as its definition reads: each window's samples gathered and their quantile taken, the
// grid filled, smoothed, enlarged 16 times and read 8 pixels up and left.
std::vector<float> sky_oracle(const std::vector<float>& p, std::size_t w, std::size_t h, float q) {
  const skymask::SkyFlags flags = skymask::active_sky_mask(w * h);
  // One node for each started block of 16 pixels and one more past the edge: a width of 17 gives 3
  // nodes, a width of 96 gives 7.
  const std::size_t nx = (w + 15) / 16 + 1, ny = (h + 15) / 16 + 1;
  auto nodes = [&](bool use_flags) {
    std::vector<float> grid(nx * ny);
    for (std::size_t node = 0; node < nx * ny; ++node) {
      std::vector<float> s;
      for (std::size_t yy = 16 * (node / nx); yy < 16 * (node / nx) + 32; ++yy)
        for (std::size_t xx = 16 * (node % nx); xx < 16 * (node % nx) + 32; ++xx) {
          // Coordinates past the edge are clamped, so border pixels are counted several times. In
          // a 1 x 1 plane all 1024 samples are the same pixel.
          const std::size_t i = std::min(yy, h - 1) * w + std::min(xx, w - 1);
          // Bit 0 of a flag marks sky. Non-finite samples are left out with or without a mask.
          if ((!use_flags || ((*flags)[i] & 1)) && std::isfinite(p[i])) s.push_back(p[i]);
        }
      // Under a mask a window needs 64 samples to count; without one a single sample is enough.
      grid[node] = (use_flags && s.size() < 64) || s.empty() ? NAN : imgops::quantile_f32(s, q);
    }
    return grid;
  };
  std::optional<std::vector<float>> grid;
  // Order of fallback: the masked grid, then the unmasked grid when no masked window counted, then
  // NaN everywhere.
  if (flags) grid = crowd::fill_nan_grid(nodes(true), nx, ny);
  if (!grid) grid = crowd::fill_nan_grid(nodes(false), nx, ny);
  if (!grid) return std::vector<float>(w * h, NAN);
  // The holes must be filled before the blur, which would otherwise spread NaN to the nodes around
  // them. The sigma of 1.5 is in nodes, thus 24 pixels of the frame.
  const auto up = imgops::resize_bilinear(imgops::gaussian_blur(*grid, nx, ny, 1.5f), nx, ny, 16 * nx, 16 * ny);
  std::vector<float> out(w * h);
  // Node 0 covers enlarged pixels 0 to 15, centre 7.5, but its window covered pixels 0 to 31,
  // centre 15.5. Reading 8 pixels up and left makes up the difference. The first 8 rows and
  // columns read index 0, as the unsigned subtraction would wrap there.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      out[y * w + x] = up[std::min(y >= 8 ? y - 8 : 0, 16 * ny - 1) * 16 * nx + std::min(x >= 8 ? x - 8 : 0, 16 * nx - 1)];
  return out;
}

// Comparing bits tells -0.0 from 0.0 and lets a NaN equal itself, neither of which float
// comparison does.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<std::uint32_t>(v[i]);
  return b;
}

TEST(LocalSkyBackground, EqualsTheWindowQuantilesBitForBit) {
  struct Case {
    std::size_t w, h;
    bool mask;
    const char* why;
  };
  const Case cases[] = {
      {1, 1, false, "one pixel: every window repeats it"},
      {17, 5, false, "partial blocks on both edges"},
      {96, 80, false, "whole blocks"},
      {130, 47, false, "wide, with columns past the edge"},
      {96, 80, true, "sky mask over part of the frame"},
      {40, 33, true, "too few sky samples per window: the unmasked pass"},
  };
  for (const Case& c : cases) {
    auto p = random_plane(c.w * c.h, 7, 0.1f, 0.2f);
    // Ties, signed zeros, negatives, a wide range and non-finite samples.
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Later rules overwrite earlier ones, so their order is part of the data. Pixel 0 meets all
      // five conditions and ends as 3e-39, which makes the 1 x 1 case a test of a single subnormal
      // value.
      if (i % 7 == 0) p[i] = 0.15f;
      if (i % 11 == 0) p[i] = (i % 22 == 0) ? -0.0f : 0.0f;
      if (i % 13 == 0) p[i] = -p[i] * 1e6f;
      if (i % 17 == 0) p[i] = (i % 34 == 0) ? NAN : INFINITY;
      if (i % 19 == 0) p[i] = 3e-39f;
    }
    if (c.mask) {
      std::vector<std::uint8_t> f(c.w * c.h, 0);
      // Two pixels in three are sky in the upper half and none in the lower, so some windows count
      // and others must be filled.
      for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i % 3 != 0 && (i / c.w) < c.h / 2) ? 1 : 0;
      // The 40 x 33 frame has 1320 pixels and keeps a single sky pixel. No window reaches 64
      // samples, which forces the unmasked pass.
      if (c.w * c.h < 2000) std::fill(f.begin(), f.end(), 0), f[0] = 1;
      skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(f));
    }
    // The ends 0 and 1 are the smallest and largest sample of a window, where a slip in the rank
    // would read outside it.
    for (float q : {0.0f, 0.05f, 0.2f, 0.5f, 0.6f, 1.0f})
      EXPECT_EQ(bits_of(crowd::local_sky_background(p, c.w, c.h, q)), bits_of(sky_oracle(p, c.w, c.h, q)))
          << c.why << ", q " << q;
    // The mask belongs to this frame size, so it goes before the next case.
    skymask::set_active_sky_mask(nullptr);
  }
}

// A tracker keeps state from one plane to the next, and after each plane its answer must have the
// same bits as a background computed from nothing.
TEST(SkyTracker, LaterVersionsEqualAFreshBackground) {
  const std::size_t w = 130, h = 70;
  const auto p0 = random_plane(w * h, 3, 0.1f, 0.2f);
  auto p1 = p0;
  p1[0] = -0.0f;                    // a corner, and a change of sign bit only
  p1[37 * w + 64] = 5.0f;           // on a block boundary
  p1[(h - 1) * w + (w - 1)] = NAN;  // the last pixel, repeated by the clamped windows
  auto p2 = p1;
  for (std::size_t x = 20; x < 90; ++x) p2[50 * w + x] += 0.01f;  // a streak across many windows
  // One quantile, and two read from the same windows (the second one's merged runs read further).
  crowd::SkyTracker t(w, h, 0.2f), t2(w, h, std::vector{0.2f, 0.5f});
  const auto same = [&](const std::vector<float>& p) {
    EXPECT_EQ(bits_of(t.background(p)), bits_of(crowd::local_sky_background(p, w, h, 0.2f)));
    // With several quantiles the plane is handed over once by track, and each background is then
    // read by its index. Reading first would give the answer for the previous plane.
    t2.track(p);
    EXPECT_EQ(bits_of(t2.background(0)), bits_of(crowd::local_sky_background(p, w, h, 0.2f)));
    EXPECT_EQ(bits_of(t2.background(1)), bits_of(crowd::local_sky_background(p, w, h, 0.5f)));
  };
  // The sequence covers a first plane, small changes, a long streak, a repeat with no change at
  // all, and a return to the start where each change has to be undone.
  for (const std::vector<float>* p : std::vector<const std::vector<float>*>{&p0, &p1, &p2, &p2, &p0}) same(*p);
  // Under a sky mask every call is a fresh one.
  std::vector<std::uint8_t> f(w * h, 1);
  for (std::size_t i = 0; i < f.size(); i += 2) f[i] = 0;
  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(f));
  same(p1);
  skymask::set_active_sky_mask(nullptr);
  // The masked call must leave nothing behind: without the mask, p2 has to match a fresh
  // background again.
  same(p2);
}

// Takes the value at `rank` of each pixel's sorted neighbourhood, where rank 0 is the smallest.
// Offsets are (dy, dx) pairs.
std::vector<float> rank_oracle(const std::vector<float>& p, std::size_t w, std::size_t h,
                               const std::vector<std::pair<std::int64_t, std::int64_t>>& fp, std::size_t rank) {
  std::vector<float> out(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::vector<float> g;
      for (auto [dy, dx] : fp) {
        // The sum is signed so that row 0 with an offset of -1 gives -1 and clamps to 0; with
        // unsigned values it would wrap and clamp to the last row.
        const auto yy = std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + dy, 0, static_cast<std::int64_t>(h) - 1);
        const auto xx = std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + dx, 0, static_cast<std::int64_t>(w) - 1);
        g.push_back(p[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)]);
      }
      std::sort(g.begin(), g.end(), [](float a, float b) { return imgops::total_key(a) < imgops::total_key(b); });
      out[y * w + x] = g[rank];
    }
  return out;
}

TEST(FootprintRankFilter, AgainstSortingEveryWindow) {
  const auto p = random_plane(21 * 15, 6, -1, 1, 11);
  for (float fwhm : {0.0f, 1.0f, 3.0f, 4.4f}) {
    const auto fp = crowd::cluster_rank_footprint(fwhm);
    // The smallest value, the rank in real use, and the largest. At fwhm 0 the footprint is one
    // pixel, so the first and last rank are the same.
    for (std::size_t rank : {std::size_t{0}, fp.rank, fp.offsets.size() - 1}) {
      const auto got = crowd::footprint_rank_filter(p, 21, 15, fp.offsets, rank);
      const auto want = rank_oracle(p, 21, 15, fp.offsets, rank);
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << fwhm << " " << rank;
    }
  }
  EXPECT_EQ(crowd::cluster_rank_footprint(0.0f).offsets.size(), 1u);
  const auto f3 = crowd::cluster_rank_footprint(3.0f);  // e = 7, half 3, R2 = 9: 29 offsets, rank round(5.6) = 6
  EXPECT_EQ(f3.offsets.size(), 29u);
  // The 5.6 is a fifth of 28, the last rank of 29 sorted values.
  EXPECT_EQ(f3.rank, 6u);
  // 3 x 3 with rank 4 is a median filter; the corner repeats clamped values.
  std::vector<std::pair<std::int64_t, std::int64_t>> sq;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) sq.emplace_back(dy, dx);
  const std::vector<float> c{9, 1, 5, 2, 3, 8, 7, 6, 4};
  EXPECT_EQ(crowd::footprint_rank_filter(c, 3, 3, sq, 4)[0], 3.0f);  // {9,9,1,9,9,1,2,2,3}: 1,1,2,2,[3],9,...
}

TEST(SelectIsolatedStars, MarginsSaturationAndNeighbours) {
  const std::size_t w = 60, h = 60;
  std::vector<float> plane(w * h, 0.1f);
  // The span looks at `plane` itself, so the later write to one pixel is seen by the calls after
  // it.
  const std::vector<std::span<const float>> planes{plane};
  // Rows and columns count from 0. Row 20 and column 20 are still inside the margin and are
  // refused; row 21 is the first that passes.
  const crowd::StarPeak at20{20 * w + 30, 10}, at21{21 * w + 30, 10}, col20{30 * w + 20, 10};
  const std::vector<crowd::StarPeak> cand{at20, at21, col20};
  const std::vector<std::uint64_t> self{20 * w + 30, 21 * w + 30, 30 * w + 20};
  // at20 and at21 are neighbours of each other: check each with only itself listed.
  EXPECT_EQ(crowd::select_isolated_stars(std::vector<crowd::StarPeak>{at20}, std::vector<std::uint64_t>{at20.pixel}, planes, w, h).size(), 0u);
  EXPECT_EQ(crowd::select_isolated_stars(std::vector<crowd::StarPeak>{at21}, std::vector<std::uint64_t>{at21.pixel}, planes, w, h),
            (std::vector<std::uint64_t>{at21.pixel}));
  EXPECT_TRUE(crowd::select_isolated_stars(std::vector<crowd::StarPeak>{col20}, std::vector<std::uint64_t>{col20.pixel}, planes, w, h).empty());
  // A neighbour 12 px away in both directions spoils it; 13 px away does not.
  const crowd::StarPeak mid{30 * w + 30, 10};
  const std::vector<crowd::StarPeak> one{mid};
  EXPECT_TRUE(crowd::select_isolated_stars(one, std::vector<std::uint64_t>{mid.pixel, 42 * w + 42}, planes, w, h).empty());
  // The list of neighbours contains the star itself, which must not count against it. Only the
  // second entry, at (43, 43), is tested here.
  EXPECT_EQ(crowd::select_isolated_stars(one, std::vector<std::uint64_t>{mid.pixel, 43 * w + 43}, planes, w, h).size(), 1u);
  // Saturation: 0.93, lowered in the seeded mode by the clip level.
  plane[mid.pixel] = 0.92f;
  EXPECT_EQ(crowd::select_isolated_stars(one, std::vector<std::uint64_t>{mid.pixel}, planes, w, h).size(), 1u);
  options::STARFIX_MODE = 1;
  options::CLIP_LEVEL = 0.9f;
  // At 0.92 the star passed below the fixed limit, but with a clip level of 0.9 in this mode the
  // same pixel counts as saturated.
  EXPECT_TRUE(crowd::select_isolated_stars(one, std::vector<std::uint64_t>{mid.pixel}, planes, w, h).empty());
  options::STARFIX_MODE = 0;
  options::CLIP_LEVEL = 1.0f;
  const crowd::StarPeak bright{30 * w + 30, 60};
  // The plane still holds 0.92, which passed before, so the refusal comes from the second value,
  // 60 instead of 10.
  EXPECT_TRUE(crowd::select_isolated_stars(std::vector<crowd::StarPeak>{bright}, std::vector<std::uint64_t>{mid.pixel}, planes, w, h).empty());
}

TEST(CrowdWeight, DensityRamp) {
  // fwhm 3: q = 455.1; 9 peaks per block in a 3 x 3 group: middle density 0.0198, weight ~0.97.
  const std::size_t w = 192, h = 192;
  std::vector<crowd::StarPeak> peaks;
  for (std::size_t by = 0; by < 3; ++by)
    for (std::size_t bx = 0; bx < 3; ++bx)
      for (std::size_t k = 0; k < 9; ++k) peaks.push_back({(by * 64 + 5 * k) * w + bx * 64 + 3, 9});
  const auto weight = crowd::crowd_weight_map(peaks, w, h, 3.0f);
  // Pixel (96, 96) is the centre of the middle block, the only block with neighbours on all sides.
  EXPECT_NEAR(weight[96 * w + 96], 0.97f, 0.01f);
  for (float v : crowd::crowd_weight_map({}, w, h, 3.0f)) ASSERT_EQ(v, 0.0f);
  // A flat plane has no peaks, so entering the loop body is already the failure.
  for (auto& p : crowd::star_peak_map(std::vector<float>(64 * 64, 0.0f), 64, 64, 5.0f)) FAIL() << p.pixel;
}

TEST(StarPeakMap, FindsStarsAndHonoursTheMask) {
  const std::size_t w = 96, h = 96;
  auto p = testing_planes::star_field(w, h, 5, 0);
  // The centre is raised by twice as much as its left and right neighbours, which makes it the
  // local maximum of a small star.
  p[40 * w + 50] += 0.3f;
  p[40 * w + 51] += 0.15f;
  p[40 * w + 49] += 0.15f;
  const auto peaks = crowd::star_peak_map(p, w, h, 5.0f);
  ASSERT_FALSE(peaks.empty());
  EXPECT_TRUE(std::any_of(peaks.begin(), peaks.end(), [&](auto& s) { return s.pixel == 40 * w + 50; }));
  EXPECT_TRUE(std::is_sorted(peaks.begin(), peaks.end(), [](auto& a, auto& b) { return a.pixel < b.pixel; }));
  std::vector<std::uint8_t> f(w * h, 1);
  // Only the centre pixel is taken out of the sky. That alone must remove the peak, although the
  // pixels around it are still allowed.
  f[40 * w + 50] = 0;
  skymask::set_active_sky_mask(std::make_shared<const std::vector<std::uint8_t>>(f));
  const auto masked = crowd::star_peak_map(p, w, h, 5.0f);
  skymask::set_active_sky_mask(nullptr);
  EXPECT_FALSE(std::any_of(masked.begin(), masked.end(), [&](auto& s) { return s.pixel == 40 * w + 50; }));
}

// The same seed must give the same order, and sorting the result must give 0 to 49, so no index is
// lost or repeated.
TEST(MtPermutation, SeededAndComplete) {
  const auto a = starfix::mt_permutation(50, 7);
  EXPECT_EQ(a, starfix::mt_permutation(50, 7));
  auto s = a;
  std::sort(s.begin(), s.end());
  for (std::size_t i = 0; i < 50; ++i) ASSERT_EQ(s[i], i);
  std::mt19937 g(9);
  // Two elements need a single draw: an odd first output swaps them, an even one does not. This
  // fixes how the generator is consumed, so another way of shuffling would change the results for
  // a given seed.
  const bool swapped = g() % 2 == 1;
  EXPECT_EQ(starfix::mt_permutation(2, 9), swapped ? (std::vector<std::uint64_t>{1, 0}) : (std::vector<std::uint64_t>{0, 1}));
}

// One candidate per entry of `pixels`, a blob of that many pixels of value 1 (rows of 5) on zeros, every
// 25 px along row 30.
struct ModeFrame {
  // w and h are declared before the planes because the constructor sizes the planes with them, and
  // members are initialised in order of declaration.
  std::size_t w = 140, h = 60;
  std::vector<float> plane, noise;
  std::vector<std::uint8_t> cand, excl;
  explicit ModeFrame(std::vector<std::size_t> pixels)
      : plane(w * h, 0), noise(w * h, 0), cand(w * h, 0), excl(w * h, 0) {
    for (std::size_t k = 0; k < pixels.size(); ++k) {
      const std::size_t cx = 15 + 25 * k;
      cand[30 * w + cx] = 1;
      // Rows of five from row 29 on: 17 pixels fill rows 29 to 31 and put two more in row 32. The
      // candidate at row 30 is thus inside each blob used here.
      for (std::size_t j = 0; j < pixels[k]; ++j) plane[(29 + j / 5) * w + cx - 2 + j % 5] = 1.0f;
    }
  }
  std::optional<float> mode() { return starfix::starfix_histogram_mode(plane, excl, w, h, cand, plane, noise, 3.0f, 3.0f); }
};

// The diameter is that of a circle of equal area, 2 * sqrt(n / pi), counted in bins of 0.25. Four
// candidates are too few for a mode; five are enough.
TEST(StarfixHistogramMode, CandidateCountAndTheSmallModeRule) {
  // 15 px: d = 4.370, bin 17; 17 px: d = 4.652, bin 18; 18 px: d = 4.787, bin 19.
  EXPECT_FALSE(ModeFrame({15, 15, 15, 17}).mode());
  EXPECT_EQ(ModeFrame({15, 15, 15, 17, 17}).mode(), 3.0f);    // mode bin 17 (4.375) is returned as 3.0
  // Three of the five fall in bin 18, from 4.5 to 4.75, and its centre 4.625 is returned
  // unchanged.
  EXPECT_EQ(ModeFrame({17, 17, 17, 18, 18}).mode(), 4.625f);  // mode bin 18
}

TEST(StarfixStarStats, RecordsOfSimpleStamps) {
  const std::size_t w = 21;
  std::vector<float> p(w * w, 0.0f);
  p[10 * w + 10] = 1.0f;
  const std::vector<std::uint64_t> star{10 * w + 10};
  auto r = starfix::starfix_star_stats(star, p, w, 5, 16.0f, 25.0f, 2.0f)[0];
  // One pixel above the threshold has area 1, so the diameter is 2 / sqrt(pi).
  EXPECT_NEAR(r.diameter, 1.1283791670955126, 1e-12);
  EXPECT_EQ(r.axis_ratio, 0.0);
  EXPECT_EQ(r.peak, 1.0f);
  // The sum is zero only when none of the three flags is set.
  EXPECT_EQ(r.touches_border + r.extended + r.second_peak, 0);
  p[10 * w + 11] = 1.0f;  // two pixels side by side
  r = starfix::starfix_star_stats(star, p, w, 5, 16.0f, 25.0f, 2.0f)[0];
  // Two pixels in a row have length but no spread across it, so the ratio stays 0, as for a single
  // pixel.
  EXPECT_EQ(r.axis_ratio, 0.0);
  std::vector<float> neg(w * w, 0.0f);
  neg[10 * w + 10] = -1.0f;
  r = starfix::starfix_star_stats(star, neg, w, 5, 16.0f, 25.0f, 2.0f)[0];
  // A negative star has no pixel to measure, hence diameter 0, yet the peak still reports the
  // value at its centre.
  EXPECT_EQ(r.diameter, 0.0);
  EXPECT_EQ(r.peak, -1.0f);
  // A round disc: axis ratio near 1.
  std::vector<float> disc(w * w, 0.0f);
  for (std::size_t y = 0; y < w; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // Subtracting the double 10.0 turns the unsigned coordinates into signed distances, so
      // pixels left of and above the centre do not wrap.
      const float d2 = static_cast<float>((x - 10.0) * (x - 10.0) + (y - 10.0) * (y - 10.0));
      if (d2 <= 9.0f) disc[y * w + x] = 1.0f;
    }
  // The 29 pixels within radius 3 look the same along both axes, so the ratio should be close to
  // 1.
  EXPECT_GT(starfix::starfix_star_stats(star, disc, w, 8, 41.0f, 64.0f, 2.0f)[0].axis_ratio, 0.95);
}

}  // namespace
