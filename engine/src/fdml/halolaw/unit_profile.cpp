/*
 * Prepares two frame-wide inputs for the halo removal: a typical halo shape and the matches
 * between stars and catalogue. The shape comes from ring medians of the candidates, each
 * normalised by its own background and level, then combined by medians over the third with the
 * darkest background. The matching sorts catalogue positions into a grid of cells and looks only
 * at cells near each star. It can also append stars to the candidate list in place, so a shape
 * built after the matching may rest on a longer list than one built before it.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "fdml/halolaw/context.hpp"
#include "fdml/halolaw/stage.hpp"
#include "fdml/halolaw/kernels.hpp"
#include "fdml/imgops.hpp"
#include "fdml/mod.hpp"
#include "outcome.hpp"

namespace quillan::fdml::halolaw {

namespace {

// The 301 radius multipliers 0.0, 0.1 .. 30.0.
std::vector<float> radius_multipliers() {
  std::vector<float> u(301);
  // The upper half is counted back from 30, so the last value is exactly 30. The fixed indexes
  // used below follow from this grid: 10 is radius 1.0, 15 is 1.5 and 271 is 27.1.
  for (std::size_t j = 0; j < u.size(); ++j)
    u[j] = j < 150 ? static_cast<float>(j) * 0.1f : 30.0f - static_cast<float>(300 - j) * 0.1f;
  return u;
}

// Plain < is no valid sort order once a NaN is present; the total key gives a NaN a fixed place.
bool total_less(float a, float b) { return imgops::total_key(a) < imgops::total_key(b); }

// floor(v / cs) as a cell number, saturating (NaN gives 0).
std::int64_t cell_of(float v, float cs) { return trunc_i64(std::floor(v / cs)); }

struct CellHash {
  std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
    // The multiplication spreads the first number over the word before the second is mixed in, so
    // cells (1, 2) and (2, 1) give different values.
    return std::hash<std::int64_t>()(c.first * 0x9E3779B97F4A7C15ll ^ c.second);
  }
};

}  // namespace

std::optional<UnitProfile> build_unit_profile(std::span<const std::size_t> candidates, std::span<const float> plane,
                                              std::size_t width, std::size_t height, const BrightStars& stars,
                                              std::span<const float> angles) {
  const std::vector<float> u = radius_multipliers();
  StarRingMedians walk(candidates, 80, stars.y, stars.x, stars.scale, u, angles, plane, width, height);
  struct Norm {
    float bg;
    std::vector<float> values;
  };
  std::vector<Norm> norms;
  std::vector<std::pair<float, float>> pairs;  // (bg, pk)
  while (auto step = walk.next()) {
    std::vector<float>& v = step->second;
    // The outermost 30 values, 27.1 to 30 core radii, serve as the star's background.
    std::vector<float> tail(v.begin() + 271, v.end());
    const float bg = median_of(tail);
    // Recorded for every star the walk returns, also those that fail the next test, so `pairs` can
    // be longer than `norms`.
    pairs.emplace_back(bg, v[10]);
    const float d = v[15] - bg;
    if (d > 0.0f) {
      Norm n{bg, std::vector<float>(301)};
      // With bg = 0.1 and v[15] = 0.5, a level of 0.3 becomes 0.5. The value at 1.5 core radii is
      // 1, and radii further in may exceed it.
      for (std::size_t j = 0; j < 301; ++j) n.values[j] = max_num((v[j] - bg) / d, 0.0f);
      norms.push_back(std::move(n));
    }
  }
  if (norms.size() < 3 || pairs.size() < 3) return std::nullopt;
  std::stable_sort(norms.begin(), norms.end(), [](const Norm& a, const Norm& b) { return total_less(a.bg, b.bg); });
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  UnitProfile out;
  out.values.resize(301);
  // Twenty stars give the 6 darkest, seven give 3. The minimum of 3 fits because shorter lists
  // have already returned.
  const std::size_t k = std::max<std::size_t>(norms.size() / 3, 3);
  std::vector<float> column(k);
  for (std::size_t j = 0; j < 301; ++j) {
    for (std::size_t i = 0; i < k; ++i) column[i] = norms[i].values[j];
    out.values[j] = median_of(column);
  }
  // Forces the shape to fall or stay level outwards, since medians taken column by column need
  // not.
  for (std::size_t j = 1; j < 301; ++j) out.values[j] = min_num(out.values[j], out.values[j - 1]);
  const std::size_t k2 = std::max<std::size_t>(pairs.size() / 3, 3);
  std::vector<float> bgs(k2), pks(k2);
  for (std::size_t i = 0; i < k2; ++i) {
    bgs[i] = pairs[i].first;
    pks[i] = pairs[i].second;
  }
  out.base_level = median_of(bgs);
  out.top_level = median_of(pks);
  return out;
}

CatalogueGate catalogue_gate(const BrightStars& st, float fwhm, std::optional<std::span<const std::uint8_t>> mask,
                             std::vector<std::size_t>& candidates, std::size_t width, std::size_t height) {
  CatalogueGate gate;
  const std::size_t n = st.y.size();
  const std::optional<CatalogPositions> catalogue = catalog_positions_copy();
  if (catalogue) {
    // Cells are never smaller than the match radius, so a match lies at most one cell away and the
    // search over two cells each way covers it. For fwhm = 3 both are 4.5 px, and a star at x = 10
    // is in cell 2 and looks at cells 0 to 4.
    const float cs = std::max(1.5f * fwhm, 1.0f), rc = 1.5f * fwhm;
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::size_t>, CellHash> cells;
    for (std::size_t j = 0; j < catalogue->size(); ++j) {
      const auto& [xj, yj] = (*catalogue)[j];
      if (!std::isfinite(xj) || !std::isfinite(yj)) continue;
      cells[{cell_of(xj, cs), cell_of(yj, cs)}].push_back(j);
    }
    std::vector<std::uint8_t> flags(n, 0);
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t cx = cell_of(st.x[k], cs), cy = cell_of(st.y[k], cs);
      bool hit = false;
      for (std::int64_t dx = -2; dx <= 2 && !hit; ++dx)
        for (std::int64_t dy = -2; dy <= 2 && !hit; ++dy) {
          const auto it = cells.find({cx + dx, cy + dy});
          if (it == cells.end()) continue;
          for (const std::size_t j : it->second) {
            const auto& [xj, yj] = (*catalogue)[j];
            const float ddx = st.x[k] - xj, ddy = st.y[k] - yj;
            // Compares squares and includes the limit itself.
            if (ddx * ddx + ddy * ddy <= rc * rc) {
              hit = true;
              break;
            }
          }
        }
      flags[k] = hit ? 1 : 0;
    }
    std::size_t small = 0, small_flagged = 0;
    for (std::size_t k = 0; k < n && k < st.scale.size(); ++k)
      if (st.scale[k] >= 1.0f && st.scale[k] < 4.0f) {
        ++small;
        small_flagged += flags[k];
      }
    outcome::report_stage_message(fmt::format(
        "FD-ML halo-law catalogue gate: {} of {} small saturated sources (rsat 1-4) have a catalogue star within 1.5 FWHM",
        small_flagged, small));
    if (mask) {
      // Marks the stars already in the list so that none is appended twice. The star numbers in
      // `candidates` must be below n.
      std::vector<std::uint8_t> listed(n, 0);
      for (const std::size_t s : candidates) listed[s] = 1;
      std::vector<std::size_t> added;
      for (std::size_t k = 0; k < n && k < st.scale.size(); ++k) {
        // The negated test also drops a NaN scale. There is no upper limit on the scale here.
        if (!flags[k] || !(st.scale[k] >= 1.0f) || listed[k]) continue;
        const std::size_t row = std::min(imgops::to_size_saturating(clamp_pass_nan(st.y[k], 0.0f, static_cast<float>(height - 1))), height - 1);
        const std::size_t col = std::min(imgops::to_size_saturating(clamp_pass_nan(st.x[k], 0.0f, static_cast<float>(width - 1))), width - 1);
        if ((*mask)[row * width + col] & 1) added.push_back(k);
      }
      // The additions are sorted among themselves and put behind the existing candidates, whose
      // order stays as it was.
      sort_by_radius(added, st.radius);
      gate.gated.assign(n, 0);
      for (const std::size_t k : added) gate.gated[k] = 1;
      candidates.insert(candidates.end(), added.begin(), added.end());
    }
    // Moved only now because the steps above still read the flags. Without a catalogue list they
    // stay unset, which differs from a list of zeros.
    gate.flags = std::move(flags);
  }
  for (std::size_t k = 0; k < n && k < st.scale.size(); ++k)
    if (!(st.scale[k] < 6.0f)) gate.large.push_back(k);
  return gate;
}

}  // namespace quillan::fdml::halolaw
