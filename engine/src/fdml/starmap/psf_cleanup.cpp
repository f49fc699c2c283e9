// The PSF cleanup stage: two detection scales, the empirical star profile of two brightness classes,
// the per-star fits added into one scatter plane per image plane, and the clipped subtraction.
#include "fdml/starmap/psf_cleanup.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/prof.hpp"

namespace quillan::fdml::starmap {

namespace {

using Plane = std::vector<float>;
using imgops::max_num;
using imgops::min_num;
constexpr std::size_t kGrain = std::size_t{1} << 14;
constexpr std::size_t kMaxCandidates = 400000;
// Stamps are kept for one batch at a time, which bounds their memory however many candidates there
// are.
constexpr std::size_t kBatch = 1500;

// One detection scale: how many passes it gets, and the k and t handed to the detector. The k also
// serves as the key that pairs a pass with its reference detection.
struct Schedule {
  int passes;
  float k;
  float t;
};
constexpr Schedule kSchedule[] = {{2, 1.0f, 4.0f}, {1, 1.8f, 20.0f}};

// Needs at least one plane, and all planes of the same length; psf_cleanup returns early when
// there are none.
Plane mean_plane(std::span<const Plane> planes) {
  const std::size_t n = planes[0].size();
  Plane out(n);
  const auto count = static_cast<float>(planes.size());
  par::for_each(0, n, kGrain, [&](std::size_t i) {
    // Negative zero is the neutral start for a float sum: it leaves a sum of negative zeros
    // negative, which +0.0 would not.
    float sum = -0.0f;
    for (const Plane& p : planes) sum += p[i];
    out[i] = sum / count;
  });
  return out;
}

// The smooth background of a plane: a blur of sigma 24 over the sky pixels when a mask applies.
Plane background24(std::span<const float> plane, std::size_t w, std::size_t h) {
  const auto G = [&](std::span<const float> p) { return imgops::gaussian_blur_decimated(p, w, h, 24.0f, 6.0f); };
  const skymask::SkyFlags sky = skymask::active_sky_mask(plane.size());
  if (!sky) return G(plane);
  Plane m(plane.size()), pm(plane.size());
  par::for_each(0, plane.size(), kGrain, [&](std::size_t i) {
    m[i] = ((*sky)[i] & 1) ? 1.0f : 0.0f;
    pm[i] = plane[i] * m[i];
  });
  // Dividing the blurred masked plane by the blurred mask averages over sky pixels alone. Where
  // half the weight is sky at 0.2, 0.1 / 0.5 gives 0.2 again.
  const Plane gm = G(m), gpm = G(pm);
  Plane out = G(plane);
  par::for_each(0, plane.size(), kGrain, [&](std::size_t i) {
    // With 5% sky weight or less the quotient would rest on too few pixels, so the plain blur
    // stays.
    if (gm[i] > 0.05f) out[i] = gpm[i] / gm[i];
  });
  return out;
}

// A detection on the input mean, kept for all passes with the same k.
struct Reference {
  float k;
  PsfDetection det;
};

}  // namespace

// Each pass detects stars on the mean of the planes as cleaned so far, builds profiles, fits every
// candidate against the unchanged planes, and only then subtracts the summed models. Later passes
// therefore work on what earlier ones left behind. The result has as many planes as the input and
// is limited by it at the end.
std::vector<std::vector<float>> psf_cleanup(std::span<const std::vector<float>> planes, std::size_t width,
                                            std::size_t height, std::optional<std::span<const float>> input_mean,
                                            std::optional<std::span<const std::uint8_t>> nebula,
                                            const ridge::RidgeBackground* ridge, float fwhm) {
  ProfLines prof;
  std::vector<Plane> result(planes.begin(), planes.end());
  if (result.empty()) return result;
  const std::size_t n = width * height;
  const skymask::SkyFlags sky = skymask::active_sky_mask(n);
  // A NaN width is replaced by 1.6 px so that r_fit stays usable; a width of 3 gives a fit radius
  // of 3.6 px, and small widths end at 2.5 px.
  const float fw = std::isnan(fwhm) ? 1.6f : fwhm;
  const float r_fit = std::max(1.2f * std::max(fw, 1.6f), 2.5f);
  const float r_near = max_num(fwhm, 1.0f) * 50.0f;
  // Cells wider than the frame give the same single cell.
  const std::size_t cell =
      std::clamp<std::size_t>(imgops::to_size_saturating(std::trunc(r_near)), 1, std::max(width, height));

  // Reference detections on the input's mean, for the profile stars.
  std::vector<Reference> refs;
  if (input_mean) {
    for (const Schedule& s : kSchedule) {
      PsfDetection d = detect_candidates(*input_mean, width, height, s.k, s.t);
      // The band is not used here, and dropping it frees its memory before the passes begin.
      d.band = {};
      refs.push_back({s.k, std::move(d)});
    }
  }

  for (const Schedule& entry : kSchedule) {
    for (int pass = 0; pass < entry.passes; ++pass) {
      const Plane work = mean_plane(result);
      PsfDetection det = detect_candidates(work, width, height, entry.k, entry.t);
      det.band = {};
      prof.line(fmt::format("psf k{} detect ({} cand)", entry.k, det.candidates.size()));
      // Leaves only the passes of this scale; the next schedule entry still runs.
      if (det.candidates.empty()) break;
      std::vector<std::size_t>& cand = det.candidates;
      const std::span<const float> sig = det.significance;
      if (cand.size() > kMaxCandidates) {
        // Strongest first, with the pixel index deciding ties, so the cut to the limit gives the
        // same candidates on every run.
        std::stable_sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) {
          const auto ka = imgops::total_key(sig[a]), kb = imgops::total_key(sig[b]);
          return ka != kb ? ka > kb : a < b;
        });
        cand.resize(kMaxCandidates);
      }

      // The profile stars of two brightness classes, away from the frame edge.
      const Reference* ref = nullptr;
      for (const Reference& r : refs)
        if (r.k == entry.k) ref = &r;
      // With an input mean, the profile stars are both chosen and measured on it, since the work
      // plane may already have had its stars reduced by an earlier pass.
      const std::span<const std::size_t> source = ref ? std::span<const std::size_t>(ref->det.candidates) : cand;
      const std::span<const float> source_sig = ref ? std::span<const float>(ref->det.significance) : sig;
      const std::span<const float> measured = ref ? *input_mean : std::span<const float>(work);
      std::vector<std::size_t> list_a, list_b;
      for (const std::size_t i : source) {
        const std::size_t row = i / width, col = i % width;
        // Keeps the whole 41 x 41 stamp inside the frame, so no repeated edge pixels enter the
        // profile.
        if (row < 21 || col < 21 || row + 20 >= height || col + 20 >= width) continue;
        const float s = source_sig[i];
        // Significance 10 to 25 feeds one profile and 25 to 60 the other; stars from 60 up are not
        // used for either.
        if (s >= 10.0f && s < 25.0f) list_a.push_back(i);
        else if (s >= 25.0f && s < 60.0f) list_b.push_back(i);
      }
      std::optional<StarProfile> pa = median_star_profile(measured, width, height, list_a);
      std::optional<StarProfile> pb = median_star_profile(measured, width, height, list_b);
      if (!pa && !pb) break;
      // If only one class yields a profile it serves both, so the fit has two valid pointers.
      if (!pa) pa = pb;
      if (!pb) pb = pa;
      prof.line("psf epsf");

      // Bright neighbours, bearings and ridge maps, with the ridge record only.
      std::vector<Plane> ridge_maps;
      BrightNeighbours nb;
      std::vector<std::vector<float>> bearings;
      std::unordered_map<std::size_t, std::size_t> candidate_of;
      if (ridge) {
        const std::size_t maps = std::min(result.size(), ridge->ridge.size());
        for (std::size_t i = 0; i < maps; ++i) ridge_maps.push_back(ridge::ridge_map(*ridge, result[i], ridge->ridge[i]));
        nb.points = ridge->stars;
        // Candidates of significance 60 or more join the stars of the ridge record as bright
        // neighbours.
        for (const std::size_t i : cand)
          if (sig[i] >= 60.0f)
            nb.points.emplace_back(static_cast<float>(i / width), static_cast<float>(i % width));
        nb.cell = cell;
        nb.r_near = r_near;
        // Rounded up so that a partial last cell exists: width 1000 with cells of 150 gives 7
        // columns.
        nb.gx = (width + cell - 1) / cell;
        nb.gy = (height + cell - 1) / cell;
        nb.grid.assign(nb.gx * nb.gy, {});
        for (std::size_t j = 0; j < nb.points.size(); ++j) {
          // Clamping to the last cell keeps a point beyond the frame inside the grid.
          const std::size_t r = std::min(imgops::to_size_saturating(std::trunc(nb.points[j].first)) / cell, nb.gy - 1);
          const std::size_t c = std::min(imgops::to_size_saturating(std::trunc(nb.points[j].second)) / cell, nb.gx - 1);
          nb.grid[r * nb.gx + c].push_back(j);
        }
        bearings.resize(cand.size());
        par::for_each(0, cand.size(), 64, [&](std::size_t j) { bearings[j] = bright_bearings(sig, width, nb, cand[j]); });
        candidate_of.reserve(cand.size());
        // Maps a pixel index back to its position in cand, the order that bearings uses. It must
        // be built after the list has been cut to its limit.
        for (std::size_t j = 0; j < cand.size(); ++j) candidate_of.emplace(cand[j], j);
      }

      // The per-star models, summed in candidate order.
      const std::vector<std::span<const float>> cur(result.begin(), result.end());
      StampFitInputs fit;
      fit.planes = cur;
      fit.width = width;
      fit.height = height;
      fit.significance = sig;
      fit.profile_a = &*pa;
      fit.profile_b = &*pb;
      fit.r_fit = r_fit;
      fit.nebula = nebula;
      fit.ridge = ridge != nullptr;
      if (ridge) fit.ridge_flags = ridge->protect;
      fit.bearings = ridge ? &bearings : nullptr;
      fit.candidate_of = ridge ? &candidate_of : nullptr;
      fit.sky = sky;
      const std::size_t P = result.size();
      // The models gather in separate planes so that every fit in this pass reads the same uncut
      // result, whatever the order of the tasks.
      std::vector<Plane> scatter(P, Plane(n, 0.0f));
      std::vector<std::vector<float>> stamps;
      for (std::size_t b0 = 0; b0 < cand.size(); b0 += kBatch) {
        const std::size_t b1 = std::min(cand.size(), b0 + kBatch);
        stamps.assign(b1 - b0, {});
        par::for_each(b0, b1, 4, [&](std::size_t j) { stamps[j - b0] = fit_star_stamp(fit, cand[j]); });
        // Adding is done serially in candidate order because stamps overlap and float sums depend
        // on order; this keeps the output independent of the thread count.
        for (std::size_t j = b0; j < b1; ++j) {
          const std::vector<float>& st = stamps[j - b0];
          const auto row = static_cast<std::int64_t>(cand[j] / width);
          const auto col = static_cast<std::int64_t>(cand[j] % width);
          for (std::size_t p = 0; p < P; ++p) {
            Plane& sc = scatter[p];
            const float* block = st.data() + p * kStampSize;
            for (std::int64_t r = 0; r < 41; ++r) {
              // Coordinates are clamped as in stamp41, so model light falling outside the frame is
              // added to the border pixels.
              const auto R = static_cast<std::size_t>(
                  std::clamp<std::int64_t>(row - 20 + r, 0, static_cast<std::int64_t>(height) - 1));
              for (std::int64_t c = 0; c < 41; ++c) {
                const auto C = static_cast<std::size_t>(
                    std::clamp<std::int64_t>(col - 20 + c, 0, static_cast<std::int64_t>(width) - 1));
                sc[R * width + C] += block[r * 41 + c];
              }
            }
          }
        }
      }
      stamps = {};
      prof.line("psf stamps+scatter");

      // The noise is estimated on the plane from before this pass's subtraction, and one value
      // serves all planes.
      const float sig_pix = 1.1f * skymask::sky_mad_sigma_sampled(imgops::box5_residual(work, width, height));
      prof.line("psf sig_pix");

      for (std::size_t i = 0; i < std::min(P, scatter.size()); ++i) {
        // The background has to be blurred before the loop below starts changing this plane.
        const Plane bg = background24(result[i], width, height);
        Plane& x = result[i];
        const Plane& S = scatter[i];
        const float* rmap = ridge && i < ridge_maps.size() ? ridge_maps[i].data() : nullptr;
        const float* rw = ridge ? ridge->weights.data() : nullptr;
        par::for_each(0, n, kGrain, [&](std::size_t p) {
          const float excess = max_num(x[p] - bg[p], 0.0f);
          // The cut takes at most 95% of the model, and no more than the excess over the
          // background plus 3 sigma. With S = 1.0, x = 0.8, background 0.2 and sig_pix 0.01, it is
          // 0.63 and leaves 0.17.
          float cut = min_num(0.95f * S[p], excess + 3.0f * sig_pix);
          // The ridge weight blends in a second limit: at 0 the cut stays as it is, at 1 it cannot
          // exceed the ridge map.
          if (rmap) cut = cut + rw[p] * (min_num(cut, rmap[p]) - cut);
          x[p] = x[p] - cut;
        });
      }
      prof.line("psf bg24+apply");
    }
  }

  // A negative cut would brighten a pixel, so the result is finally held to the input value.
  for (std::size_t i = 0; i < std::min(result.size(), planes.size()); ++i) {
    Plane& r = result[i];
    const std::vector<float>& in = planes[i];
    par::for_each(0, std::min(r.size(), in.size()), kGrain, [&](std::size_t p) { r[p] = min_num(r[p], in[p]); });
  }
  return result;
}

}  // namespace quillan::fdml::starmap
