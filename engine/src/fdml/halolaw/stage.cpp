/*
 * Takes the light of bright stars out of a set of image planes and returns the edited copy.
 * remove_bright drives the work: it ranks the stars, removes halos star by star, lowers the
 * spikes, fills marked discs and ends with a clamp that also takes the input planes. The steps
 * from the halo preparation on work on the same copy, so their order matters: spikes are measured
 * on planes whose halos are already treated. The candidate list decides which stars take part in
 * both the halo and the spike step. Spikes are either fitted, with PeakTracker supplying the
 * current maximum, or capped by cap_spikes_in_band, depending on the mask and the option switches.
 */
#include "fdml/halolaw/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fdml/halolaw/apply.hpp"
#include "fdml/halolaw/context.hpp"
#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"
#include "fdml/spikefit/spikefit.hpp"
#include "fdml/starmap/fill.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"

namespace quillan::fdml::halolaw {

namespace {

// The spans point into the planes' own storage, so they must not be used after a plane is resized
// or replaced.
std::vector<std::span<const float>> views(const Planes& planes) { return {planes.begin(), planes.end()}; }

// The programming contract of the star lists.
void check_stars(const BrightStars& st) {
  // The length of y sets the star count. scale may be left empty, but if present it must cover
  // each star; crowded and spike_radius are checked where they are used.
  const std::size_t n = st.y.size();
  if (st.x.size() < n || st.radius.size() < n) std::abort();
  if (!st.scale.empty() && st.scale.size() < n) std::abort();
  for (const starmap::Spike& sp : st.spikes)
    if (sp.star >= n) std::abort();
}

// Band steps along a ray of `length` px at `step` px, bounded so that the band never runs far beyond
// the frame (the samples there would only repeat edge pixels and make no edits).
std::size_t along_count(float length, float step, std::size_t width, std::size_t height) {
  const std::size_t whole = imgops::to_size_saturating(std::trunc(length));
  // Half-pixel steps need two steps per pixel; capping whole at 2^40 first keeps the doubling from
  // overflowing. A 100 px ray at step 0.5 gives 200 steps, and in a 1000 x 1000 frame the bound is
  // 16016.
  const std::size_t n = step < 1.0f ? 2 * std::min(whole, std::size_t{1} << 40) : whole;
  const std::size_t bound = static_cast<std::size_t>(4.0f * static_cast<float>(width + height) / step) + 16;
  return std::min(n, bound);
}

// The largest value of a list of planes (NaN ignored, -inf when none), kept per block of pixels so that
// after a few edits only the touched blocks are scanned again.
class PeakTracker {
public:
  // Keeps a reference, so the planes must outlive the tracker. The block count comes from the
  // first plane and is applied to all of them.
  explicit PeakTracker(const Planes& planes) : planes_(planes) {
    per_plane_ = planes.empty() ? 0 : (planes[0].size() + kBlock - 1) / kBlock;
    // Blocks are numbered plane by plane: with 3 blocks per plane, pixel 5000 of plane 1 falls in
    // block 1 * 3 + 1 = 4. scan() reverses this numbering.
    blocks_.resize(planes.size() * per_plane_);
    par::for_each(0, blocks_.size(), 1, [&](std::size_t b) { blocks_[b] = scan(b); });
  }
  // Marks the block of a changed pixel of plane p.
  void touch(std::size_t p, std::size_t pixel) { dirty_.push_back(p * per_plane_ + pixel / kBlock); }
  // Rescans the touched blocks.
  void refresh() {
    std::sort(dirty_.begin(), dirty_.end());
    // Duplicates are dropped so that a block is scanned once and no two parallel tasks write the
    // same entry.
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    par::for_each(0, dirty_.size(), 1, [&](std::size_t i) { blocks_[dirty_[i]] = scan(dirty_[i]); });
    dirty_.clear();
  }
  float peak() const {
    float m = -std::numeric_limits<float>::infinity();
    for (const float v : blocks_) m = max_num(m, v);
    return m;
  }

private:
  static constexpr std::size_t kBlock = 4096;
  float scan(std::size_t b) const {
    const std::vector<float>& plane = planes_[b / per_plane_];
    const std::size_t lo = (b % per_plane_) * kBlock, hi = std::min(lo + kBlock, plane.size());
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t i = lo; i < hi; ++i) m = max_num(m, plane[i]);
    return m;
  }
  const Planes& planes_;
  std::size_t per_plane_ = 0;
  std::vector<float> blocks_;
  std::vector<std::size_t> dirty_;
};

}  // namespace

void sort_by_radius(std::vector<std::size_t>& list, std::span<const float> radius) {
  // Larger radii come first. Equal radii fall back to the index, which makes the result
  // independent of how std::sort treats ties.
  std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
    const std::int32_t ka = imgops::total_key(radius[a]), kb = imgops::total_key(radius[b]);
    return ka != kb ? ka > kb : a < b;
  });
}

std::vector<std::size_t> candidate_list(const BrightStars& st, bool mask_present) {
  const std::size_t n = st.radius.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  sort_by_radius(order, st.radius);
  // With a flag for each star, the 200 largest are kept whatever their flag, and further ones only
  // if flagged 1. Without matching flags the list is just the 200 largest.
  if (st.crowded.size() == n) {
    std::vector<std::size_t> kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (i < 200 || st.crowded[order[i]] == 1) kept.push_back(order[i]);
    // The list is still sorted by radius here, so the cut drops the smallest stars.
    kept.resize(std::min<std::size_t>(kept.size(), mask_present ? 3500 : 100000));
    return kept;
  }
  order.resize(std::min<std::size_t>(n, 200));
  return order;
}

// Returns nothing, rather than an empty mask, when the radii do not match the star count or none
// is positive; the caller then skips the fill.
std::optional<std::vector<std::uint8_t>> fill_mask(const BrightStars& st, std::size_t width, std::size_t height) {
  const std::size_t n = st.y.size();
  if (st.spike_radius.size() != n ||
      std::none_of(st.spike_radius.begin(), st.spike_radius.end(), [](float f) { return f > 0.0f; }))
    return std::nullopt;
  std::vector<std::uint8_t> mask(width * height, 0);
  const auto H = static_cast<std::int64_t>(height), W = static_cast<std::int64_t>(width);
  for (std::size_t k = 0; k < n; ++k) {
    const float f = st.spike_radius[k];
    if (!(f > 0.0f)) continue;
    const std::int64_t yi = trunc_i64(st.y[k]), xi = trunc_i64(st.x[k]), fi = trunc_i64(f);
    // The box has one spare pixel on each side because centre and radius were truncated. For y =
    // 10.6 and f = 3.5 it covers rows 6 .. 14, and the test below, using the untruncated centre,
    // accepts rows 8 .. 14 at most.
    const std::int64_t r0 = std::max<std::int64_t>(yi - fi - 1, 0), r1 = std::min(yi + fi + 2, H);
    const std::int64_t c0 = std::max<std::int64_t>(xi - fi - 1, 0), c1 = std::min(xi + fi + 2, W);
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t c = c0; c < c1; ++c) {
        const float dr = static_cast<float>(r) - st.y[k], dc = static_cast<float>(c) - st.x[k];
        if (dr * dr + dc * dc <= f * f) mask[static_cast<std::size_t>(r * W + c)] = 1;
      }
  }
  return mask;
}

// Walks outward from the star along the spike. At each step the median of the samples at both
// sides of the band gives the local level, and pixels near the axis are lowered to it.
void cap_spikes_in_band(Planes& planes, std::size_t width, std::size_t height, float y0, float x0, float angle,
                        float length, float w, bool fine, bool seeded) {
  const float step = fine ? 0.5f : 1.0f;
  std::vector<float> offsets;
  std::vector<std::size_t> side, core;
  if (fine) {
    const std::size_t M = imgops::to_size_saturating(std::trunc(3.5f * w));
    // Offsets run from -M to M in half pixels: w = 3 gives M = 10 and 41 offsets. Those at 7.5 px
    // or more form the side, those within 4.5 px the core; the ones between serve neither.
    for (std::size_t i = 0; i <= 4 * M; ++i) offsets.push_back(0.5f * static_cast<float>(i) - static_cast<float>(M));
  } else {
    const auto M2 = static_cast<std::int64_t>(imgops::to_size_saturating(std::trunc(3.0f * w)));
    for (std::int64_t c = -M2; c <= M2; ++c) offsets.push_back(static_cast<float>(c));
  }
  const float side_at = fine ? 2.5f * w : 2.0f * w, core_at = fine ? 1.5f * w : w;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    if (std::fabs(offsets[i]) >= side_at) side.push_back(i);
    if (std::fabs(offsets[i]) <= core_at) core.push_back(i);
  }
  const std::size_t n_along = along_count(length, step, width, height);
  const double ad = angle;
  const auto ct = static_cast<float>(std::cos(ad)), st = static_cast<float>(std::sin(ad));
  const auto point = [&](std::size_t k, float c) {
    const float a = step * static_cast<float>(k);
    // (ct, st) points along the spike and (-st, ct) across it, so c is the signed distance from
    // the axis.
    return std::pair{x0 + a * ct - c * st, y0 + a * st + c * ct};
  };

  // Edits are collected first and applied at the end, so no level is measured on pixels this call
  // has already lowered.
  std::vector<std::vector<spikefit::PixelEdit>> edits(planes.size());
  std::vector<float> levels(n_along);
  for (std::size_t p = 0; p < planes.size(); ++p) {
    const std::span<const float> plane = planes[p];
    par::for_each(0, n_along, par::grain_for(side.size() * 12), [&](std::size_t k) {
      // Up to 256 side samples fit on the stack; only wider bands allocate per step.
      std::array<float, 256> buf;
      std::vector<float> big;
      std::span<float> v;
      if (side.size() <= buf.size()) {
        v = std::span<float>(buf.data(), side.size());
      } else {
        big.resize(side.size());
        v = big;
      }
      for (std::size_t j = 0; j < side.size(); ++j) {
        const auto [x, y] = point(k, offsets[side[j]]);
        v[j] = sample_at(plane.data(), width, height, x, y);
      }
      levels[k] = median_of(v);
    });
    for (std::size_t k = 0; k < n_along; ++k)
      for (const std::size_t i : core) {
        const auto [x, y] = point(k, offsets[i]);
        const float row = std::nearbyint(y), col = std::nearbyint(x);
        // The negated test also rejects NaN coordinates, before the casts to an index.
        if (!(row >= 0.0f && row < static_cast<float>(height) && col >= 0.0f && col < static_cast<float>(width))) continue;
        const std::size_t pix = static_cast<std::size_t>(row) * width + static_cast<std::size_t>(col);
        edits[p].push_back({pix, min_num(plane[pix], levels[k])});
      }
  }
  for (std::size_t p = 0; p < planes.size(); ++p)
    for (const spikefit::PixelEdit& e : edits[p]) {
      float& v = planes[p][e.pixel];
      // Neighbouring samples can round to the same pixel. For edits 4 and then 7, seeded keeps 4,
      // while otherwise the last one wins and leaves 7.
      v = seeded ? min_num(v, e.value) : e.value;
    }
}

Planes remove_bright(std::span<const std::span<const float>> planes, std::size_t width, std::size_t height,
                     float fwhm, const BrightStars& stars, std::optional<std::span<const std::uint8_t>> mask,
                     std::optional<std::span<const float>> star_profile) {
  const std::size_t n_px = width * height;
  Planes out;
  out.reserve(planes.size());
  for (const auto& p : planes) {
    if (p.size() < n_px) std::abort();
    out.emplace_back(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n_px));
  }
  const std::size_t n_stars = stars.y.size();
  // This early return hands back the plain copy, without the final clamp.
  if (n_stars == 0 || out.empty() || n_px == 0) return out;
  check_stars(stars);
  // A mask that is too short counts as no mask, which also turns off the steps that depend on one.
  if (mask && mask->size() < n_px) mask.reset();

  const bool starfix = options::starfix_mode();
  const bool halo_on = options::HALO_LAW_ON.load(std::memory_order_relaxed);
  const bool spike_on_switch = options::SPIKE_FIT_ON.load(std::memory_order_relaxed);

  // 2, 3. Candidate list and extras.
  std::vector<std::size_t> candidates = candidate_list(stars, mask.has_value());
  if (mask && starfix && !stars.scale.empty()) {
    std::vector<std::uint8_t> listed(n_stars, 0);
    for (const std::size_t s : candidates) listed[s] = 1;
    std::vector<std::size_t> extras;
    // Stars outside the ranked list still join if their scale reaches the FWHM. They are appended
    // after it, largest first.
    for (std::size_t j = 0; j < n_stars; ++j)
      if (stars.scale[j] >= fwhm && !listed[j]) extras.push_back(j);
    sort_by_radius(extras, stars.radius);
    candidates.insert(candidates.end(), extras.begin(), extras.end());
  }

  // 4. Shared values.
  const std::vector<float> M = v10z::mean_of_planes(planes, n_px, static_cast<float>(planes.size()));
  const float noise = 1.1f * skymask::sky_mad_sigma_sampled(imgops::box5_residual(M, width, height));
  const std::vector<float> angles = fan_angles();

  // 5. Halo preparation.
  const bool prepare = mask && starfix && halo_on && !stars.scale.empty();
  std::optional<UnitProfile> unit;
  CatalogueGate gate;
  if (prepare) {
    const std::vector<EdgeSource> sources = cut_edge_sources(planes, out, width, height, M, noise, stars);
    // M was averaged from the input planes. If sources were found, the mean is taken again from
    // out, so the unit profile is built from the planes as they stand after that call.
    if (sources.empty()) {
      unit = build_unit_profile(candidates, M, width, height, stars, angles);
    } else {
      const std::vector<float> M2 = v10z::mean_of_planes(views(out), n_px, static_cast<float>(out.size()));
      unit = build_unit_profile(candidates, M2, width, height, stars, angles);
    }
    gate = catalogue_gate(stars, fwhm, mask, candidates, width, height);
  }

  // 6. Per-star halo removal, one star after the other.
  StageContext ctx{out, width, height, fwhm, noise, stars, mask, star_profile, M, angles, angle_table(angles),
                   starfix, prepare, unit ? &*unit : nullptr, prepare ? &gate : nullptr, {}};
  for (const std::size_t s : candidates) remove_star_halo(ctx, s);

  // 7. Spikes.
  if (!stars.spikes.empty() && !candidates.empty()) {
    // Built afresh because candidates may now include the extras.
    std::vector<std::uint8_t> listed(n_stars, 0);
    for (const std::size_t s : candidates) listed[s] = 1;
    const bool fit = mask && starfix && spike_on_switch;
    // The band width never drops below 3 px: a FWHM of 1.2 gives 3, a FWHM of 2.5 gives 5.
    const float w = std::max(2.0f * fwhm, 3.0f);
    std::optional<PeakTracker> tracker;
    // The tracker refers to out itself, so out must not be replaced while it is in use; the fill
    // comes only after this block.
    if (fit) tracker.emplace(out);
    float peak = fit ? tracker->peak() : 0.0f;
    for (const starmap::Spike& sp : stars.spikes) {
      if (!listed[sp.star]) continue;
      if (!fit) {
        cap_spikes_in_band(out, width, height, stars.y[sp.star], stars.x[sp.star], sp.angle, sp.length, w,
                           mask.has_value() && starfix, starfix);
        continue;
      }
      // Each fit sees the planes as earlier spikes left them, together with their current peak.
      const auto edits = spikefit::fit_diffraction_spikes(views(out), width, height, stars, sp.star, sp.angle,
                                                          sp.length, fwhm, w, peak);
      bool at_peak = false;
      for (std::size_t p = 0; p < out.size() && p < edits.size(); ++p)
        for (const spikefit::PixelEdit& e : edits[p]) {
          float& v = out[p][e.pixel];
          if (v > e.value) {
            // The old value must be tested before it is overwritten. Edits only lower pixels, so
            // the maximum can fall only if a pixel at the peak was changed; otherwise the old peak
            // still holds.
            at_peak = at_peak || v >= peak;
            v = e.value;
            tracker->touch(p, e.pixel);
          }
        }
      tracker->refresh();
      if (at_peak) peak = tracker->peak();
    }
  }

  // 8. Fill the marked discs; 9. clamp.
  const std::optional<std::vector<std::uint8_t>> fill = fill_mask(stars, width, height);
  // The views are read before the result replaces out, so they stay valid for the whole call.
  if (fill) out = starmap::fill_masked_multiscale(views(out), width, height, *fill);
  for (std::size_t p = 0; p < std::min(planes.size(), out.size()); ++p) {
    const std::span<const float> in = planes[p].first(n_px);
    if (fill)
      min_clamp01_into_unmasked(out[p], in, *fill);
    else
      min_clamp01_into(out[p], in);
  }
  return out;
}

}  // namespace quillan::fdml::halolaw
