/*
 * Fills the pits that star removal leaves, by pulling pixels toward a local median background with
 * matching grain. Backgrounds of the input planes come first; then the pit mask, fill weights and
 * grain level are made in parallel with the median backgrounds of the starless planes, and a last
 * pass per plane blends them all. That pass needs both parallel halves finished. The grain is a
 * hash of salt, plane and pixel index, so no random state is shared between threads.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"
#include "fdml/starfix_floor.hpp"
#include "fdml/v10z.hpp"
#include "platform.hpp"

namespace quillan::starfix {

namespace {

using imgops::max_num;
using imgops::min_num;

template <class F>
void each_pixel(std::size_t n, F&& f) {
  par::for_each(0, n, std::size_t{1} << 15, f);
}

}  // namespace

std::uint64_t pit_salt() {
  const char* v = std::getenv("QUILLAN_FDML_PIT_SALT");
  if (v == nullptr) return 11;
  const char* p = v;
  if (*p == '+') ++p;
  // An empty value or a lone "+" has no digits and counts as unset.
  if (*p == '\0') return 11;
  std::uint64_t salt = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 11;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. The largest 64-bit
    // value still passes: its last step has salt equal to (UINT64_MAX - 5) / 10, not above it.
    if (salt > (UINT64_MAX - digit) / 10) return 11;
    salt = salt * 10 + digit;
  }
  return salt;
}

float hash_grain(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x045D9F3Bu;
  h ^= h >> 16;
  h *= 0x045D9F3Bu;
  h ^= h >> 16;
  const float u = static_cast<float>(h) / 4294967296.0f;
  // A uniform value on a unit interval has variance 1/12, so sqrt(12) scales it to 1. The grain
  // stays within about -1.732 to 1.732; h = 0 hashes to 0 and gives the lower end.
  return (u - 0.5f) * 3.4641016f;
}

float pit_grain(std::size_t k, std::size_t i, std::size_t n, std::uint64_t salt) {
  // Kept to the low 32 bits by wrapping. With n = 100, pixel 5 of plane 1 hashes position 105, so
  // planes get different grain.
  const auto at = static_cast<std::uint32_t>(static_cast<std::uint64_t>(k) * n + i);
  return hash_grain(at * 0x9E3779B1u + static_cast<std::uint32_t>(salt));
}

std::vector<Plane> fill_pits(std::span<const std::span<const float>> input, std::span<const Plane> starless,
                             std::size_t width, std::size_t height, std::span<const float> crowding,
                             const Bytes* bright_mask, std::span<const std::uint8_t> exclusion, float sigma,
                             float fwhm, std::span<const Plane> input_low, crowd::FitSky* fit_sky) {
  const std::size_t n = width * height, np = starless.size();
  const bool crowded = std::any_of(crowding.begin(), crowding.end(), [](float c) { return c > 0.0f; });
  const bool bright =
      bright_mask && std::any_of(bright_mask->begin(), bright_mask->end(), [](std::uint8_t b) { return (b & 1) != 0; });
  if (!crowded && !bright) return {starless.begin(), starless.end()};

  const auto salt = static_cast<std::uint32_t>(pit_salt());
  // The planes' backgrounds, each plane a task of its own; L20 reads the caller's when it has them.
  std::vector<Plane> H50(np), own_low(input_low.size() == np ? 0 : np);
  // Views into input_low or own_low, whichever is in use; own_low already has its final size, so
  // filling one slot does not move another.
  std::vector<std::span<const float>> L20(np);
  par::for_each(0, np, 1, [&](std::size_t k) {
    if (own_low.empty()) {
      L20[k] = input_low[k];
    } else {
      own_low[k] = crowd::local_sky_background(input[k], width, height, 0.2f);
      L20[k] = own_low[k];
    }
  });
  const auto nf = static_cast<float>(np);

  // The pit masks, the grain level and the fill weights; they do not read the median backgrounds, which are
  // made side by side with them.
  Plane M1, Wp;
  float sigma_g = 0.0f;
  // Writes only M1, Wp and sigma_g, which the median-background half does not touch; that lets
  // both run at once.
  const auto masks = [&] {
    Plane R = platform::large_vector<float>(n);
    each_pixel(n, [&](std::size_t i) {
      float s = 0.0f;
      for (std::size_t k = 0; k < np; ++k) s += input[k][i] - starless[k][i];
      // Marks pixels where the network took off more than 3 sigma, averaged over the planes.
      R[i] = np > 0 && s / nf > 3.0f * sigma ? 1.0f : 0.0f;
    });
    const Plane blurred = imgops::gaussian_blur(R, width, height, 1.0f);
    M1 = std::move(R);  // R is not read again
    each_pixel(n, [&](std::size_t i) { M1[i] = blurred[i] > 0.2f ? 1.0f : 0.0f; });
    // fwhm 3.4 rounds to 3 and gives a side of 7, so the mask grows by 3 pixels each way before
    // its edge is softened.
    const std::size_t side = (2 * imgops::to_size_saturating(std::round(fwhm))) | 1;
    const Plane S = imgops::gaussian_blur(imgops::max_filter(M1, width, height, side), width, height, 1.5f);

    Plane B20 = platform::large_vector<float>(n);
    each_pixel(n, [&](std::size_t i) {
      float s = 0.0f;
      for (std::size_t k = 0; k < np; ++k) s += L20[k][i];
      B20[i] = s / nf;
    });
    std::vector<float> dark = v10z::sky_samples_strided(B20, width, height, 8);
    // Pixels whose mean background lies below this level get no fill weight.
    const float T = imgops::quantile_f32(dark, 0.05f) - 3.0f * sigma;

    const Plane lum = v10z::mean_of_planes(input, n, static_cast<float>(input.size()));
    const Plane box = imgops::box_mean(lum, width, height, 3);
    // Every 4th pixel of every 4th row, in row order.
    const std::size_t sw = (width + 3) / 4, sh = (height + 3) / 4;
    std::vector<float> grain_samples(sw * sh);
    par::for_each(0, sh, par::grain_for(sw), [&](std::size_t j) {
      // Subtracting the local mean leaves the fine grain, from which the noise level is measured.
      for (std::size_t c = 0; c < sw; ++c) grain_samples[j * sw + c] = lum[4 * j * width + 4 * c] - box[4 * j * width + 4 * c];
    });
    sigma_g = skymask::sky_mad_sigma_sampled(grain_samples);

    Wp = std::move(B20);  // each weight over its own mean background
    each_pixel(n, [&](std::size_t i) {
      Wp[i] = Wp[i] >= T && exclusion[i] == 0 ? crowding[i] * S[i] : 0.0f;
    });
  };
  const bool tracked = fit_sky && fit_sky->trackers.size() == np;
  par::invoke(masks, [&] {
    par::for_each(0, np, 1, [&](std::size_t k) {
      if (tracked) {
        // The tracker must take in the starless plane before background(1) is asked for.
        fit_sky->trackers[k].track(starless[k]);
        fit_sky->tracked[k] = {};  // the tracker does not read it again
        H50[k] = fit_sky->trackers[k].background(1);
      } else {
        H50[k] = crowd::local_sky_background(starless[k], width, height, 0.5f);
      }
    });
  });
  if (fit_sky) *fit_sky = {};

  std::vector<Plane> out(np);
  const float lim = 2.5f * sigma;
  par::for_each(0, np, 1, [&](std::size_t k) {  // each plane a task of its own
    const std::span<const float> o = starless[k], x = input[k];
    Plane D = platform::large_vector<float>(n);  // the plane's pit-filled base
    each_pixel(n, [&](std::size_t i) {
      const float base = max_num(o[i], min_num(H50[k][i] - sigma, x[i]));
      // Where it is crowded, the base is also pulled down to at most L20 + 2 sigma. With sigma
      // 0.01, base 0.09 and L20 0.05 the limit is 0.07, so a crowding of 0.5 gives 0.08.
      D[i] = base + crowding[i] * (min_num(base, L20[k][i] + 2.0f * sigma) - base);
    });
    const Plane BD = crowd::local_sky_background(D, width, height, 0.5f);
    // The result goes over D, each pixel after its own base is read.
    Plane& r = D;
    each_pixel(n, [&](std::size_t i) {
      const float c = crowding[i];
      const float g = pit_grain(k, i, n, salt) * sigma_g;
      // Grain may not lift the fill above the input, unless the background itself is already
      // higher.
      const float F = min_num(BD[i] + g, max_num(x[i], BD[i]));
      const float G = D[i] + Wp[i] * (F - D[i]);
      float v = o[i] + c * imgops::clamp_pass_nan(G - o[i], -lim, lim);
      // Bright regions get the share that crowding leaves, and only upward. Both changes are held
      // to lim and weighted c and 1 - c, so for c in 0 to 1 their sum stays within lim.
      if (bright_mask && ((*bright_mask)[i] & 1) && M1[i] > 0.0f)
        v = v + (1.0f - c) * imgops::clamp_pass_nan(min_num(H50[k][i] - sigma, x[i]) - o[i], 0.0f, lim);
      r[i] = min_num(v, max_num(o[i], H50[k][i] + sigma));
    });
    out[k] = std::move(D);
  });
  return out;
}

}  // namespace quillan::starfix
