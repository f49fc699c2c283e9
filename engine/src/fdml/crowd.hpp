// Star peaks, the crowding weight, isolated stars, the local sky background and the footprint rank filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillan::crowd {

struct StarPeak {
  std::uint64_t pixel = 0;  // row * width + column
  float z = 0;              // band-pass significance at the pixel
};

struct CrowdWeight {
  std::vector<float> weight;    // width x height, 0 (not crowded) .. 1 (crowded)
  std::vector<StarPeak> peaks;  // star_peak_map with k = 5, ascending by pixel
};

// Compact star peaks of a luminance plane whose band-pass significance is at least k, ascending by pixel;
// only sky pixels while a mask of the frame's size is active.
std::vector<StarPeak> star_peak_map(std::span<const float> lum, std::size_t width, std::size_t height, float k);
// Per-pixel crowding weight from the peak density per FWHM^2 over 64-pixel blocks.
std::vector<float> crowd_weight_map(std::span<const StarPeak> peaks, std::size_t width, std::size_t height,
                                    float fwhm);
// The pair above for the per-pixel mean of the planes.
CrowdWeight crowd_weight_from_plane(std::span<const std::span<const float>> planes, std::size_t width,
                                    std::size_t height, float fwhm);
// Pixel indices of the candidates (in candidate order) that are unsaturated, 21 px inside the frame and have
// at most one neighbour index (ascending) in their 25 x 25 window.
std::vector<std::uint64_t> select_isolated_stars(std::span<const StarPeak> candidates,
                                                 std::span<const std::uint64_t> neighbours,
                                                 std::span<const std::span<const float>> planes, std::size_t width,
                                                 std::size_t height);

// A low local background: the q-quantile of each 32 x 32 window on a 16-pixel node grid (sky pixels only
// while a mask is active; non-finite samples left out), holes filled, smoothed and interpolated back.
std::vector<float> local_sky_background(std::span<const float> plane, std::size_t width, std::size_t height,
                                        float q);
// local_sky_background for each of the quantiles qs, from one reading of the windows.
std::vector<std::vector<float>> local_sky_backgrounds(std::span<const float> plane, std::size_t width,
                                                      std::size_t height, std::span<const float> qs);
// local_sky_background of successive versions of one w x h plane at one or more quantiles, read from the
// same windows. A call after the first computes again only the windows holding a pixel that differs from the
// previous call's plane, which the caller keeps alive and unchanged until the next call. While a sky mask is
// active every call starts afresh.
class SkyTracker {
public:
  SkyTracker(std::size_t width, std::size_t height, float q);
  SkyTracker(std::size_t width, std::size_t height, std::vector<float> qs);
  // Brings the window quantiles up to `plane`.
  void track(std::span<const float> plane);
  // The background of the plane last tracked at the j-th quantile.
  std::vector<float> background(std::size_t j) const;
  // track(plane), then its background at the first quantile.
  std::vector<float> background(std::span<const float> plane);

private:
  std::size_t width_, height_;
  std::vector<float> qs_;
  std::span<const float> last_;
  std::vector<std::vector<float>> nodes_;                  // the window quantiles of last_, before filling
  std::vector<std::optional<std::vector<float>>> filled_;  // under a sky mask: the filled grids of the last call
};

// Fills the NaN cells of a gx x gy grid from their finite neighbours, pass by pass; nothing when every
// cell is NaN.
std::optional<std::vector<float>> fill_nan_grid(std::vector<float> grid, std::size_t gx, std::size_t gy);

// Each output pixel is the value of rank `rank` (0 = smallest, total order) among the plane's values at the
// footprint's (dy, dx) offsets, coordinates clamped to the frame. rank < footprint.size().
std::vector<float> footprint_rank_filter(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::span<const std::pair<std::int64_t, std::int64_t>> footprint,
                                         std::size_t rank);
// The round footprint and 20 % rank of the star-fix floor's cluster step: e = trunc(2.5 fwhm), side = e with
// its lowest bit set; the offsets with |dy|, |dx| <= e / 2 and dy^2 + dx^2 <= (side / 2)^2, dy then dx
// ascending; rank = min(n - 1, round-half-away(0.2 (n - 1))).
struct RankFootprint {
  std::vector<std::pair<std::int64_t, std::int64_t>> offsets;
  std::size_t rank = 0;
};
RankFootprint cluster_rank_footprint(float fwhm);

}  // namespace quillan::crowd
