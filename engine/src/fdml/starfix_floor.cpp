/*
 * Repairs the starless planes in a fixed chain, each step reading the planes the step before it
 * left. The entry point lifts dark pixels to a lowered input background, takes or computes the
 * crowding weight, and then runs the crowded-field fit, pit filling when a bright mask is given,
 * and the saturated-core repair. The cluster rebuild comes last and reuses the lowered backgrounds
 * of the first step. The fit and each later repair hand the ridge caps the planes from before and
 * after, so the old planes must stay alive until that call.
 */
#include "fdml/starfix_floor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fdml/crowd_fit.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"
#include "platform.hpp"

namespace quillan::starfix {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr float kInf = std::numeric_limits<float>::infinity();

template <class F>
void each_pixel(std::size_t n, F&& f) {
  par::for_each(0, n, std::size_t{1} << 15, f);
}

// [max(0, trunc(c - r)), min(limit, trunc(c + r) + 1)), empty when inverted or NaN.
std::pair<std::size_t, std::size_t> span_range(float c, float r, std::size_t limit) {
  // Double arithmetic, truncated toward zero: c = 10.5 and r = 3 give lo = 7 and hi = 14, so
  // pixels 7 to 13. NaN fails both > 0 tests below, which leaves a = b = 0 and an empty range.
  const double lo = std::trunc(static_cast<double>(c) - static_cast<double>(r));
  const double hi = std::trunc(static_cast<double>(c) + static_cast<double>(r)) + 1.0;
  const std::size_t a = lo > 0.0 ? imgops::to_size_saturating(lo) : 0;
  const std::size_t b = hi > 0.0 ? std::min(limit, imgops::to_size_saturating(hi)) : 0;
  return a < b ? std::pair{a, b} : std::pair{std::size_t{0}, std::size_t{0}};
}

// Rebuilds the inside of each star cluster from a star-free version of the input.
void rebuild_clusters(const FloorInputs& in, std::vector<Plane>& starless, const std::vector<Plane>& lowered) {
  // The input, lowered and starless must hold equally many planes: lowered is sized by starless
  // but indexed by input plane here, and RF is indexed by starless plane further down.
  const std::size_t w = in.width, h = in.height, n = w * h, np = starless.size();
  std::vector<Plane> F(in.input.size());
  par::for_each(0, in.input.size(), 1, [&](std::size_t k) {  // each plane a task of its own
    Plane m = platform::large_vector<float>(n);
    // The minimum cuts off whatever rises above the lowered background, so the wide blur that
    // follows is a smooth level without star peaks.
    each_pixel(n, [&](std::size_t i) { m[i] = min_num(in.input[k][i], lowered[k][i]); });
    F[k] = imgops::gaussian_blur_decimated(m, w, h, 16.0f, 6.0f);
  });
  std::vector<Plane> before;
  // The loop edits starless in place, so the caps need this copy; it is skipped when there is no
  // ridge background.
  if (in.ridge) before = starless;
  const crowd::RankFootprint fp = crowd::cluster_rank_footprint(in.fwhm);
  for (const auto& [cy, cx, radius] : in.clusters) {
    if (!(radius >= 0.0f)) continue;  // a negative or NaN radius leaves the cluster alone
    const float Rc = 1.2f * radius;
    const auto [r0, r1] = span_range(cy, Rc, h);
    const auto [c0, c1] = span_range(cx, Rc, w);
    const std::size_t nr = r1 - r0, nc = c1 - c0, wn = nr * nc;
    if (wn == 0) continue;
    std::vector<Plane> RF(in.input.size());
    par::for_each(0, in.input.size(), 1, [&](std::size_t k) {
      Plane W(wn);
      for (std::size_t r = 0; r < nr; ++r)
        std::copy_n(in.input[k].data() + (r0 + r) * w + c0, nc, W.data() + r * nc);
      RF[k] = crowd::footprint_rank_filter(W, nc, nr, fp.offsets, fp.rank);
    });
    Plane A(wn);
    for (std::size_t j = 0; j < wn; ++j) {
      float s = 0.0f;
      for (const Plane& p : RF) s += p[j];
      A[j] = s / static_cast<float>(RF.size());
    }
    const Plane A16 = imgops::gaussian_blur(A, nc, nr, 16.0f);
    // The window's edges estimate the level around the cluster (corner pixels enter twice). Their
    // median is subtracted below, so P is the cluster's own excess, never below 0.
    std::vector<float> border;
    for (std::size_t c = 0; c < nc; ++c) border.push_back(A16[c]);
    for (std::size_t c = 0; c < nc; ++c) border.push_back(A16[(nr - 1) * nc + c]);
    for (std::size_t r = 0; r < nr; ++r) border.push_back(A16[r * nc]);
    for (std::size_t r = 0; r < nr; ++r) border.push_back(A16[r * nc + nc - 1]);
    const float m = imgops::median_f32(border);
    std::vector<float> dist(wn), P(wn);
    float pk = -kInf;
    for (std::size_t j = 0; j < wn; ++j) {
      const float dy = static_cast<float>(r0 + j / nc) - cy, dx = static_cast<float>(c0 + j % nc) - cx;
      dist[j] = std::sqrt(dy * dy + dx * dx);
      P[j] = max_num(A16[j] - m, 0.0f);
      if (dist[j] <= 0.1f * Rc) pk = max_num(pk, P[j]);
    }
    // The cluster ends where its excess falls to half the central peak. When no pixel lies within
    // 0.1 Rc, pk is still -inf, and the small constant keeps the threshold above 0 so that pixels
    // without excess do not count.
    const float threshold = 0.5f * max_num(pk, 0.000001f);
    float rho = -kInf;
    for (std::size_t j = 0; j < wn; ++j)
      if (P[j] >= threshold) rho = std::max(rho, dist[j]);
    // No pixel reached the threshold, so rho is still -inf; half the window radius stands in for
    // it.
    if (!std::isfinite(rho)) rho = 0.5f * Rc;
    rho = std::clamp(rho, 0.2f * Rc, Rc);
    // Full weight up to 0.7 rho, none from 1.2 rho on. With rho = 60 the taper runs from 42 to 72;
    // at distance 57, t = 0.5 and the squared weight is 0.25.
    const float inner = 0.7f * rho, band = 0.5f * rho;
    par::for_each(0, np, 1, [&](std::size_t k) {
      const Plane G = imgops::gaussian_blur(RF[k], nc, nr, 1.5f);
      for (std::size_t j = 0; j < wn; ++j) {
        const std::size_t p = (r0 + j / nc) * w + c0 + j % nc;
        const float t = imgops::clamp_pass_nan((dist[j] - inner) / band, 0.0f, 1.0f);
        const float weight = (1.0f - t) * (1.0f - t);
        const float v = max_num(G[j], min_num(F[k][p], in.input[k][p]));
        // Written in place, so where clusters overlap a later one blends over the result of an
        // earlier one.
        starless[k][p] = weight * v + (1.0f - weight) * starless[k][p];
      }
    });
  }
  ridge::cap_planes(in.ridge, before, starless);
}

}  // namespace

Bytes star_disc_mask(const fdml::starmap::BrightStars* stars, std::span<const std::array<float, 3>> clusters,
                     std::size_t width, std::size_t height) {
  Bytes mask(width * height, 0);
  // Without a star table no pixel is masked, and the floor applies to the whole frame.
  if (!stars) return mask;
  for (std::size_t i = 0; i < stars->y.size(); ++i) {
    const float y = stars->y[i], x = stars->x[i], r = 1.5f * stars->radius.at(i);
    bool inside = false;
    for (const auto& [cy, cx, cr] : clusters) {
      const float dy = cy - y, dx = cx - x;
      if (dy * dy + dx * dx < cr * cr) inside = true;
    }
    if (inside) continue;
    const auto [r0, r1] = span_range(y, r, height);
    const auto [c0, c1] = span_range(x, r, width);
    const float r2 = r * r;
    for (std::size_t row = r0; row < r1; ++row)
      for (std::size_t col = c0; col < c1; ++col) {
        const float dy = static_cast<float>(row) - y, dx = static_cast<float>(col) - x;
        if (dy * dy + dx * dx <= r2) mask[row * width + col] = 1;
      }
  }
  return mask;
}

Bytes spike_exclusion(const fdml::starmap::BrightStars& stars, std::size_t width, std::size_t height, float fwhm) {
  Plane line(width * height, 0.0f);
  for (const auto& s : stars.spikes) {
    const auto n = static_cast<std::int64_t>(std::trunc(static_cast<double>(s.length)));
    // A spike shorter than one pixel draws nothing.
    if (!(n >= 1)) continue;
    const auto sn = static_cast<float>(std::sin(static_cast<double>(s.angle)));
    const auto cs = static_cast<float>(std::cos(static_cast<double>(s.angle)));
    const float y = stars.y.at(s.star), x = stars.x.at(s.star);
    for (std::int64_t t = 0; t < n; ++t) {
      const float row = std::nearbyint(y + sn * static_cast<float>(t));
      const float col = std::nearbyint(x + cs * static_cast<float>(t));
      // Points are tested one by one, so a spike that leaves the frame keeps the part inside it.
      if (row >= 0.0f && row < static_cast<float>(height) && col >= 0.0f && col < static_cast<float>(width))
        line[static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col)] = 1.0f;
    }
  }
  // The | 1 makes the side odd so that the square centres on its pixel: fwhm 3 gives 18 | 1 = 19,
  // which is 9 pixels each way.
  const std::size_t side = imgops::to_size_saturating(std::trunc(6.0f * fwhm)) | 1;
  const Plane D = imgops::max_filter(line, width, height, side);
  Bytes out(width * height);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = D[i] > 0.0f ? 1 : 0;
  return out;
}

void star_fix_floor(const FloorInputs& in, std::vector<Plane>& starless) {
  // NaN fails the >= test, so it returns here along with negative and infinite values.
  if (!(in.sigma >= 0.0f) || !std::isfinite(in.sigma)) return;
  fdml::ProfLines prof;
  const std::size_t w = in.width, h = in.height, n = w * h, np = starless.size();

  // 1. The floor away from the star discs.
  const Bytes discs = star_disc_mask(in.stars, in.clusters, w, h);
  std::vector<Plane> lowered(np);
  // The pit filling's low background of the input, from the same reading of its windows.
  std::vector<Plane> input_low(in.bright_mask ? np : 0);
  par::for_each(0, np, 1, [&](std::size_t k) {  // each plane a task of its own
    Plane B;
    if (in.bright_mask) {
      // The order matters: both[0] is the 5 % background for the floor, both[1] the 20 % one for
      // pit filling.
      const float qs[] = {0.05f, 0.2f};
      std::vector<Plane> both = crowd::local_sky_backgrounds(in.input[k], w, h, qs);
      B = std::move(both[0]);
      input_low[k] = std::move(both[1]);
    } else {
      B = crowd::local_sky_background(in.input[k], w, h, 0.05f);
    }
    each_pixel(n, [&](std::size_t i) {
      // Lowered at disc pixels too, because the cluster rebuild reads the whole plane later.
      B[i] -= in.sigma;
      // The floor only raises. With background 0.10, sigma 0.01, input 0.12 and starless 0.03 the
      // pixel becomes 0.09; where the input itself is darker than that, the input is the limit.
      if (discs[i] == 0) starless[k][i] = max_num(starless[k][i], min_num(in.input[k][i], B[i]));
    });
    if (!in.clusters.empty()) lowered[k] = std::move(B);
  });
  prof.line("floor: mask+q05");

  // 2. The crowding weight.
  std::optional<crowd::CrowdWeight> own;
  if (!in.crowding) own = crowd::crowd_weight_from_plane(in.input, w, h, in.fwhm);
  // Refers either to the caller's weight or to own, which therefore has to live to the end of the
  // function.
  const crowd::CrowdWeight& crowding = in.crowding ? *in.crowding : *own;
  prof.line("floor: crowd_weight");

  // 3. The crowded-field fit. With pit filling to follow, its trackers give the pit filling's median
  // backgrounds of the fitted planes.
  crowd::FitSky fit_sky;
  {
    std::vector<Plane> fitted = crowd::crowd_fit(starless, in.input, w, h, in.fwhm, &crowding, in.bright_mask,
                                                 in.bright_mask ? &fit_sky : nullptr);
    // starless still holds the planes from before the fit here; the move below must come after the
    // caps.
    ridge::cap_planes(in.ridge, starless, fitted);
    starless = std::move(fitted);
  }
  prof.line("floor: crowd_fit");

  // 4, 5. Spike exclusion and pit filling, with a bright-region mask only.
  if (in.bright_mask) {
    // Stays all zero without spikes, but needs its full size because fill_pits reads it at every
    // pixel.
    Bytes exclusion(n, 0);
    if (in.stars && !in.stars->spikes.empty()) exclusion = spike_exclusion(*in.stars, w, h, in.fwhm);
    prof.line("floor: excl");
    std::vector<Plane> filled =
        fill_pits(in.input, starless, w, h, crowding.weight, in.bright_mask, exclusion, in.sigma, in.fwhm, input_low,
                  &fit_sky);
    // Pit filling was the last reader, so the planes are released before the remaining steps.
    input_low = {};
    ridge::cap_planes(in.ridge, starless, filled);
    starless = std::move(filled);
    prof.line("floor: fill_pits");
  }

  // 6. Pits under saturated cores.
  if (in.stars && in.star_fix) {
    std::vector<Plane> before;
    if (in.ridge) before = starless;
    repair_saturated_pits(in.input, starless, w, h, *in.stars, in.fwhm, crowding.weight);
    ridge::cap_planes(in.ridge, before, starless);
    prof.line("floor: sat_pit");
  }

  // 7. Star clusters.
  if (!in.clusters.empty()) rebuild_clusters(in, starless, lowered);
}

}  // namespace quillan::starfix
