// Compact-source detection of the PSF cleanup: a difference of Gaussians over its local noise, local
// maxima within 2 px, and a compactness test at the pixel.
#include <algorithm>
#include <cmath>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/starmap/psf_cleanup.hpp"

namespace quillan::fdml::starmap {

namespace {

using Plane = std::vector<float>;
constexpr std::size_t kGrain = std::size_t{1} << 14;

// A blur of the sky pixels only: G(P M) / G(M) where G(M) > 0.05, else G(P).
template <class Blur>
Plane masked_blur(std::span<const float> plane, const std::vector<std::uint8_t>* sky, Blur&& blur) {
  // When no mask is given the result is the plain blur, so callers can pass a null pointer safely.
  if (!sky) return blur(plane);
  const std::size_t n = plane.size();
  Plane m(n), pm(n);
  par::for_each(0, n, kGrain, [&](std::size_t i) {
    m[i] = ((*sky)[i] & 1) ? 1.0f : 0.0f;
    pm[i] = plane[i] * m[i];
  });
  const Plane gm = blur(std::span<const float>(m));
  const Plane gpm = blur(std::span<const float>(pm));
  Plane out = blur(plane);
  par::for_each(0, n, kGrain, [&](std::size_t i) {
    // Dividing by the blurred mask restores the weight lost to excluded pixels: with half the
    // kernel on sky, gm is 0.5 and gpm is half the sky mean, so the ratio is the full sky mean.
    // Where hardly any sky is in reach the ratio would rest on a few pixels, so the plain blur
    // stays.
    if (gm[i] > 0.05f) out[i] = gpm[i] / gm[i];
  });
  return out;
}

imgops::SeparableKernel point_kernel(float sigma, std::size_t w, std::size_t h) {
  // A very small sigma gives a kernel of one unit weight, which hands back the pixel itself.
  if (sigma <= 0.05f) return {{1.0f}, 0, false};
  return imgops::separable_kernel(sigma, w, h);
}

}  // namespace

PsfDetection detect_candidates(std::span<const float> plane, std::size_t width, std::size_t height, float k,
                               float t) {
  const std::size_t n = width * height;
  PsfDetection det;
  // The mask is looked up once per blur; both blurs go unmasked unless both lookups find it.
  const skymask::SkyFlags sky_small = skymask::active_sky_mask(plane.size());
  const skymask::SkyFlags sky_large = skymask::active_sky_mask(plane.size());
  const std::vector<std::uint8_t>* sky = sky_small && sky_large ? sky_small.get() : nullptr;
  const Plane small = masked_blur(plane, sky, [&](std::span<const float> p) {
    return imgops::gaussian_blur(p, width, height, 1.6f * k);
  });
  const Plane large = masked_blur(plane, sky, [&](std::span<const float> p) {
    return imgops::gaussian_blur_decimated(p, width, height, 8.0f * k, 6.0f);
  });
  det.band.resize(std::min(small.size(), large.size()));
  par::for_each(0, det.band.size(), kGrain, [&](std::size_t i) { det.band[i] = small[i] - large[i]; });
  const Plane noise = imgops::block_noise_map(det.band, width, height, 64, false);
  det.significance.resize(det.band.size());
  par::for_each(0, det.band.size(), kGrain, [&](std::size_t i) { det.significance[i] = det.band[i] / noise[i]; });

  const imgops::SeparableKernel k1 = point_kernel(k, width, height);
  const imgops::SeparableKernel k2 = point_kernel(3.0f * k, width, height);
  const skymask::SkyFlags cand_sky = skymask::active_sky_mask(n);
  const std::span<const float> sig = det.significance;
  const std::size_t chunk = std::size_t{1} << 16;
  // Rounded up so that the tail is searched too: 100000 pixels make two chunks, of 65536 and
  // 34464. Each chunk writes only to its own list, which needs no locking.
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<std::size_t>> found(chunks);
  par::for_each(0, chunks, 1, [&](std::size_t ci) {
    const std::size_t lo = ci * chunk, hi = std::min(n, lo + chunk);
    for (std::size_t i = lo; i < hi; ++i) {
      const float sg = sig[i];
      if (sg < t) continue;
      if (cand_sky && !((*cand_sky)[i] & 1)) continue;
      const std::size_t row = i / width, col = i % width;
      const std::size_t r0 = row >= 2 ? row - 2 : 0, r1 = std::min(row + 2, height - 1);
      const std::size_t c0 = col >= 2 ? col - 2 : 0, c1 = std::min(col + 2, width - 1);
      bool peak = true;
      // The window is clipped at the frame edges. Only a strictly larger neighbour disqualifies a
      // pixel, so equal maxima side by side are both kept.
      for (std::size_t r = r0; r <= r1 && peak; ++r)
        for (std::size_t c = c0; c <= c1; ++c)
          if (sig[r * width + c] > sg) {
            peak = false;
            break;
          }
      if (!peak) continue;
      const float a = imgops::convolve_at(k1, plane, width, height, col, row);
      const float b = imgops::convolve_at(k2, plane, width, height, col, row);
      // The fine difference (k minus 3 k) must hold 0.45 of the band. For a point source, in units
      // of 1 / (2 pi k^2), it is 1 - 1/9 = 0.89 against a band of 1/2.56 - 1/64 = 0.38, which
      // passes. A Gaussian blob of sigma 10 k gives about 0.0007 against 0.0037 and fails.
      if (a - b >= 0.45f * det.band[i]) found[ci].push_back(i);
    }
  });
  // Joining the lists in chunk order keeps the candidates ascending, whichever chunk finished
  // first.
  for (auto& f : found) det.candidates.insert(det.candidates.end(), f.begin(), f.end());
  return det;
}

}  // namespace quillan::fdml::starmap
