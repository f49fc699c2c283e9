// The frame's background level and noise, the 64-pixel sky and noise grids of the guide maps, the block
// peak significance, the local mean lock and the star candidates with their moments.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillan::hybrid {

// One statistic per block of a frame; value (bx, by) at by * nx + bx. nx is 1 when the width is at most
// `block`, else ceil(width / block); ny likewise. The guide maps of the pipeline, the network's "map:"
// channels and the map tile selector all read this one type.
struct BlockMap {
  std::vector<float> values;
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t block = 0;

  // Bilinear value at pixel (x, y), block-centre aligned: grid position ((x + 0.5) / block - 0.5,
  // (y + 0.5) / block - 0.5) clamped into the grid, computed in f32; 0 for an empty map.
  float sample(std::size_t x, std::size_t y) const;
};

// The pipeline's record of one run for its guide maps: the luminance plane and the grids made from it.
struct HybridMaps {
  std::vector<float> luminance;
  std::size_t width = 0;
  std::size_t height = 0;
  std::map<std::string, BlockMap> maps;
};

// (level, noise): the median of the 32 x 32 block q20 levels (whole-plane q20 of the finite non-zero
// values for small frames), and max(1.1 * sky sigma of the 5 x 5 residual, 1e-8).
std::pair<float, float> level_and_noise(std::span<const float> plane, std::size_t w, std::size_t h);
// Inserts "sky" and "noise_sigma" (64-pixel blocks) into maps.maps unless "sky" is there already.
void sky_block_medians(HybridMaps& maps);
// Per block of side B: the largest (v - sky) / noise over finite non-zero pixels, from 0.0.
std::vector<float> block_peak_significance(std::span<const float> lum, std::size_t w, std::size_t h,
                                           const BlockMap& sky, const BlockMap& noise, std::size_t block);
// Adds to the target the bilinear spread of the 64-pixel block offsets mean(reference) - mean(target),
// at pixels where the reference is finite and non-zero.
void local_mean_lock(std::span<const float> reference, std::span<float> target, std::size_t w, std::size_t h);

struct StarCandidate {
  float x = 0, y = 0;       // intensity-weighted column and row
  float peak = 0;           // pixel value minus the sky there
  float flux = 0;           // sum of the moment weights
  float fwhm = 0;           // 2.3548 sqrt(mean second moment)
  float ellipticity = 0;    // 1 - minor / major axis
};
// Local maxima at least f noise sigmas above the sky, measured over a (2r + 1)^2 window; raster order.
std::vector<StarCandidate> hybrid_fold(std::span<const float> lum, std::size_t w, std::size_t h,
                                       const BlockMap& sky, const BlockMap& noise, std::size_t r, float f);

}  // namespace quillan::hybrid
