/*
 * Removes leftover star light from starless planes by fitting a scaled radial profile to many
 * overlapping stars at once. crowd_fit builds the profile from isolated strong peaks, then runs up
 * to two rounds of detection, centring, iterative amplitude fitting, star rejection and
 * subtraction. Subtraction starts from the untouched starless planes each time, so a later round
 * replaces the earlier result instead of adding to it. The model planes are shared scratch: render
 * adds into them, so clear_windows must follow with the same star list before the next render.
 * Star lists have to stay ascending by row, because the parallel banding depends on it.
 */
#include "fdml/crowd_fit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "fdml/imgops.hpp"
#include "fdml/parallel.hpp"
#include "fdml/skymask.hpp"
#include "fdml/starmap/profile.hpp"
#include "fdml/v10z.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace quillan::crowd {

namespace {

using imgops::max_num;
using imgops::min_num;

constexpr float kInf = std::numeric_limits<float>::infinity();

template <class F>
void each_pixel(std::size_t n, F&& f) {
  // Indices are handed out in grains of 32768, and f runs concurrently, so it may write only to
  // its own index.
  par::for_each(0, n, std::size_t{1} << 15, f);
}

// "crowd {:>7.2f}s {}" lines with the seconds since the call began, while the variable is set.
class CrowdProf {
public:
  CrowdProf() : on_(std::getenv("QUILLAN_FDML_CROWD_PROF") != nullptr) {
    if (on_) t0_ = std::chrono::steady_clock::now();
  }
  bool on() const { return on_; }
  void line(const std::string& label) const {
    if (!on_) return;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    if (!(s >= 0.0)) s = 0.0;
    std::fputs(fmt::format("crowd {:>7.2f}s {}\n", s, label).c_str(), stderr);
  }

private:
  bool on_;
  std::chrono::steady_clock::time_point t0_;
};

// The derived sizes of one call.
struct Sizes {
  // Radii and widths are in pixels. The defaults equal the lower limits that crowd_fit applies for
  // a small fwhm; sig is the noise level and is filled in later.
  std::size_t r = 6, side = 13;
  float s = 3, core = 4, ann_in = 2, ann_out = 4.5f, pit_core = 1.5f, sig = 0;
};

// P is a view, so the profile it points at must outlive the Model.
struct Model {
  std::span<const float> P;  // the radial profile, P[i] at radius i / 2
  std::size_t nout = 0, w = 0, h = 0;
  Sizes z;

  // Linear interpolation between half-pixel samples: rho 1.3 gives u = 2.6, so 0.4 P[2] + 0.6
  // P[3]. The cap at size - 1.001 keeps i0 + 1 inside the array (41 entries: u at most 39.999, so
  // i0 is 39), and larger radii read practically the last entry. P needs at least two entries.
  float profile(float rho) const {
    const float u = std::min(2.0f * rho, static_cast<float>(P.size()) - 1.001f);
    const auto i0 = static_cast<std::size_t>(std::floor(u));
    const float f = u - static_cast<float>(i0);
    return (1.0f - f) * P[i0] + f * P[i0 + 1];
  }
  // Distance of window pixel (i, j) from the star centre.
  float rho(const CrowdStar& st, std::size_t i, std::size_t j) const {
    // The subtraction is done in signed integers because i - r is negative in the upper half of
    // the window and would wrap around in std::size_t.
    const float a = static_cast<float>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(z.r)) - st.dy;
    const float b = static_cast<float>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(z.r)) - st.dx;
    return std::sqrt(a * a + b * b);
  }
  // The frame pixel of window pixel (i, j): whether it is in frame, and its clamped index.
  bool frame(const CrowdStar& st, std::size_t i, std::size_t j, std::size_t& clamped) const {
    const auto y = static_cast<std::int64_t>(st.row + i) - static_cast<std::int64_t>(z.r);
    const auto x = static_cast<std::int64_t>(st.col + j) - static_cast<std::int64_t>(z.r);
    const auto H = static_cast<std::int64_t>(h), W = static_cast<std::int64_t>(w);
    // The clamped index can be read even when the pixel lies outside the frame; callers that write
    // must check the returned flag, or light would pile up on the edge pixels.
    clamped = static_cast<std::size_t>(std::clamp<std::int64_t>(y, 0, H - 1)) * w +
              static_cast<std::size_t>(std::clamp<std::int64_t>(x, 0, W - 1));
    return y >= 0 && y < H && x >= 0 && x < W;
  }
};

// The distances and profile values of every star's window pixels (side x side a star, in star order), made
// once for the iterations of a round, which read them many times.
struct Profiles {
  // Both arrays are indexed t * side * side + i * side + j, and belong to one star list and its
  // centroids; a new list needs new Profiles.
  std::vector<float> rho, p;
};
Profiles window_profiles(const Model& m, std::span<const CrowdStar> stars) {
  const std::size_t area = m.z.side * m.z.side;
  Profiles out{std::vector<float>(stars.size() * area), std::vector<float>(stars.size() * area)};
  par::for_each(0, stars.size(), 8, [&](std::size_t t) {
    for (std::size_t i = 0; i < m.z.side; ++i)
      for (std::size_t j = 0; j < m.z.side; ++j) {
        const std::size_t at = t * area + i * m.z.side + j;
        out.rho[at] = m.rho(stars[t], i, j);
        out.p[at] = m.profile(out.rho[at]);
      }
  });
  return out;
}

// The plain template of star t into buf (nout x side x side).
void plain_template(const Model& m, const Profiles& pr, const CrowdStar& st, std::span<const float> A, std::size_t t,
                    std::vector<float>& buf) {
  const std::size_t side = m.z.side;
  const auto rf = static_cast<float>(m.z.r);
  const float* rho = pr.rho.data() + t * side * side;
  const float* prof = pr.p.data() + t * side * side;
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j) {
      std::size_t q = 0;
      // Skipped pixels are left as they are, so buf must arrive zeroed. The negated comparison
      // also skips a NaN distance.
      if (!(rho[i * side + j] <= rf) || !m.frame(st, i, j, q)) continue;
      const float p = prof[i * side + j];
      for (std::size_t k = 0; k < m.nout; ++k) buf[(k * side + i) * side + j] = p * A[t * m.nout + k];
    }
}

// The capped template: the star held below the starless light above its annulus level (60 % quantile);
// a star whose annulus gives no level adds nothing to that plane.
void capped_template(const Model& m, const CrowdStar& st, std::span<const float> A, std::size_t t,
                     std::span<const Plane> starless, std::vector<float>& buf, std::vector<float>& samples) {
  const std::size_t side = m.z.side;
  const auto rf = static_cast<float>(m.z.r);
  for (std::size_t k = 0; k < m.nout; ++k) {
    samples.clear();
    for (std::size_t i = 0; i < side; ++i)
      for (std::size_t j = 0; j < side; ++j) {
        const float rho = m.rho(st, i, j);
        std::size_t q = 0;
        m.frame(st, i, j, q);
        // Near the frame edge the clamped index repeats border pixels, so the ring keeps its full
        // number of samples there.
        if (m.z.s <= rho && rho <= rf) samples.push_back(starless[k][q]);
      }
    const float level = imgops::quantile_f32(samples, 0.6f);
    if (std::isnan(level)) continue;  // the buffer stays 0 for this plane
    for (std::size_t i = 0; i < side; ++i)
      for (std::size_t j = 0; j < side; ++j) {
        const float rho = m.rho(st, i, j);
        std::size_t q = 0;
        const bool in = m.frame(st, i, j, q);
        const float v = rho <= rf && in ? A[t * m.nout + k] * m.profile(rho) : 0.0f;
        // With level 0.20 and starless 0.26, a star value of 0.10 is cut to 0.06; with starless
        // 0.18 nothing is taken. Outside the frame or the radius v is 0, so the result is 0 too.
        buf[(k * side + i) * side + j] = min_num(v, max_num(starless[k][q] - level, 0.0f));
      }
  }
}

// each(b0, b1) over the stars of bands of rows, in two passes: the even bands side by side, then the odd
// ones. A band is at least 4 r rows high, so the windows of bands that run side by side never meet.
template <class Each>
void by_bands(const Model& m, std::span<const CrowdStar> stars, Each&& each) {
  // Bands are found by scanning the stars once, so they must be ascending by row. With r = 6 and
  // 200 rows, e is 64 and nb is 4: bands 0 and 2 run together, then 1 and 3. A window from band 0
  // reaches row 69 at most and one from band 2 starts at row 122 at the earliest, so no two tasks
  // touch the same pixel.
  const std::size_t e = std::max<std::size_t>(4 * m.z.r, 64), nb = (m.h + e - 1) / e;
  std::vector<std::size_t> first(nb + 1, stars.size());
  for (std::size_t b = 0, t = 0; b < nb; ++b) {
    while (t < stars.size() && stars[t].row < b * e) ++t;
    // first[b] is the first star at or below the band's top row, and the extra last entry stays
    // stars.size(), so an empty band becomes an empty range.
    first[b] = t;
  }
  for (std::size_t pass = 0; pass < 2; ++pass) {
    // Number of bands with this parity: five bands give 3 even and 2 odd, a single band gives 1
    // and 0.
    const std::size_t count = nb > pass ? (nb - pass + 1) / 2 : 0;
    par::for_each(0, count, 1, [&](std::size_t q) { each(first[2 * q + pass], first[2 * q + pass + 1]); });
  }
}

// Adds every star's template into the zeroed model planes: the templates side by side (each star on its
// own), then added band by band in two passes, in star order within a band.
template <class Template>
void render(const Model& m, std::span<const CrowdStar> stars, std::vector<Plane>& model, Template&& tmpl) {
  const std::size_t side = m.z.side, size = m.nout * side * side;
  // All templates are held at once, nout * side * side floats a star (507 for three planes and
  // side 13). Float addition depends on order, so the sums are made separately in the fixed band
  // order.
  std::vector<float> all(stars.size() * size);
  par::for_chunks(0, stars.size(), 8, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> buf(size), samples;
    for (std::size_t t = t0; t < t1; ++t) {
      std::fill(buf.begin(), buf.end(), 0.0f);
      tmpl(stars[t], t, buf, samples);
      std::copy(buf.begin(), buf.end(), all.begin() + static_cast<std::ptrdiff_t>(t * size));
    }
  });
  by_bands(m, stars, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t) {
      const float* buf = all.data() + t * size;
      for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
          std::size_t px = 0;
          // An out-of-frame pixel has a clamped index here, and adding it would brighten the
          // border.
          if (!m.frame(stars[t], i, j, px)) continue;
          for (std::size_t k = 0; k < m.nout; ++k) model[k][px] += buf[(k * side + i) * side + j];
        }
    }
  });
}

// Sets the model planes back to zero over the stars' windows, all they render into (bands as render's).
void clear_windows(const Model& m, std::span<const CrowdStar> stars, std::vector<Plane>& model) {
  // Touches the star windows instead of whole planes, which is enough only when the list is the
  // one last rendered.
  by_bands(m, stars, [&](std::size_t t0, std::size_t t1) {
    for (std::size_t t = t0; t < t1; ++t)
      for (std::size_t i = 0; i < m.z.side; ++i)
        for (std::size_t j = 0; j < m.z.side; ++j) {
          std::size_t px = 0;
          if (!m.frame(stars[t], i, j, px)) continue;
          for (Plane& p : model) p[px] = 0.0f;
        }
  });
}

// cur_k = starless_k - min(w model_k, max(res_k, 0)).
void apply(std::span<const Plane> starless, const std::vector<Plane>& model, const std::vector<Plane>& res,
           std::span<const float> weight, std::vector<Plane>& cur) {
  // With starless 0.30 and res 0.10 (background 0.20), a model of 0.15 at weight 0.5 removes
  // 0.075, while at weight 1 it is held to 0.10 and the pixel lands on the background. Where res
  // is negative and the model is not, nothing is removed.
  for (std::size_t k = 0; k < cur.size(); ++k)
    each_pixel(weight.size(), [&](std::size_t i) {
      cur[k][i] = starless[k][i] - min_num(weight[i] * model[k][i], max_num(res[k][i], 0.0f));
    });
}

// The per-pixel mean of the planes into `out` (made when empty).
void mean_into(const std::vector<Plane>& planes, std::size_t n, Plane& out) {
  if (out.size() != n) out = platform::large_vector<float>(n);
  const auto c = static_cast<float>(planes.size());
  each_pixel(n, [&](std::size_t i) {
    float s = 0.0f;
    for (const Plane& p : planes) s += p[i];
    out[i] = s / c;
  });
}

Plane mean_planes(const std::vector<Plane>& planes, std::size_t n) {
  Plane out;
  mean_into(planes, n, out);
  return out;
}

// e = res - model, read at the window's pixels.
bool shape_ok(const Model& m, const CrowdStar& st, std::span<const float> A, std::size_t t,
              const std::vector<Plane>& res, const std::vector<Plane>& model, const std::vector<std::uint8_t>& bright) {
  // Stars whose peak pixel lacks bit 0 pass untested. The others must pass three tests: little
  // misfit, no excess light in the annulus, and a round core. The model must hold the plain
  // templates of these same amplitudes.
  if (!(bright[st.row * m.w + st.col] & 1)) return true;
  float amean = 0.0f;
  for (std::size_t k = 0; k < m.nout; ++k) amean += A[t * m.nout + k];
  amean /= static_cast<float>(m.nout);
  const std::size_t side = m.z.side;
  float SE = 0, SV = 0, Am = 0, Av = 0, S = 0, Sy = 0, Sx = 0;
  std::size_t N = 0;
  struct Rec {
    float v, yo, xo;
  };
  std::vector<Rec> core;
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j) {
      const float rho = m.rho(st, i, j);
      std::size_t q = 0;
      const bool in = m.frame(st, i, j, q);
      const float mv = amean * m.profile(rho);
      float eb = 0.0f;
      for (std::size_t k = 0; k < m.nout; ++k) eb += res[k][q] - model[k][q];
      eb /= static_cast<float>(m.nout);
      // The model includes this star, so adding its own mean profile back to the misfit leaves its
      // observed light with the fitted neighbours removed.
      const float v = mv + eb;
      if (rho <= m.z.s && in) {
        SE += std::fabs(eb);
        SV += std::fabs(v);
      }
      if (m.z.ann_in <= rho && rho <= m.z.ann_out) {
        Am += mv;
        Av += v;
        ++N;
      }
      if (rho <= m.z.core) {
        // Negative light is dropped so that the moments below are those of non-negative weights.
        const float vp = v > 0.0f ? v : 0.0f;
        const auto yo = static_cast<float>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(m.z.r));
        const auto xo = static_cast<float>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(m.z.r));
        core.push_back({vp, yo, xo});
        S += vp;
        Sy += vp * yo;
        Sx += vp * xo;
      }
    }
  // Rejects a star when the absolute misfit within radius s exceeds 45 % of the absolute light
  // there: the profile does not describe it.
  if (SE / max_num(SV, 1e-9f) > 0.45f) return false;
  // The annulus may hold 1.6 times the predicted light plus a noise allowance that grows as the
  // root of the pixel count: N = 100 and sig = 0.001 allow 0.02 more. Written negated so that a
  // NaN sum rejects the star.
  if (!(Av <= 1.6f * Am + std::sqrt(static_cast<float>(N)) * (2.0f * m.z.sig))) return false;
  const float Sp = max_num(S, 1e-9f), cy = Sy / Sp, cx = Sx / Sp;
  float Mxx = 0, Myy = 0, Mxy = 0;
  for (const Rec& r : core) {
    Mxx += r.v * (r.xo - cx) * (r.xo - cx) / Sp;
    Myy += r.v * (r.yo - cy) * (r.yo - cy) / Sp;
    Mxy += r.v * (r.yo - cy) * (r.xo - cx) / Sp;
  }
  // mean - d and mean + d are the eigenvalues of the 2 x 2 moment matrix, the squared widths along
  // the short and long axes. Mxx = 4, Myy = 1, Mxy = 0 give 1 and 4, an axis ratio of 0.5, which
  // fails the 0.55 limit. A core without light gives two equal floors of 1e-6 and passes.
  const float mean = (Mxx + Myy) * 0.5f, d = std::sqrt((Mxx - Myy) * (Mxx - Myy) * 0.25f + Mxy * Mxy);
  const float l1 = max_num(mean - d, 1e-6f), l2 = max_num(mean + d, 1e-6f);
  return std::sqrt(l1 / l2) >= 0.55f;
}

// Detects a star whose removal dug a hole: the mean of the cleaned core may lie at most 2 sig
// below the median of the ring. With a median of 0.100 and sig 0.004, a core below 0.092 fails,
// and so does a NaN core. Distances are taken from the peak pixel, not the centroid; pit_core is
// at least 1.5 in crowd_fit, so the core holds at least 9 pixels and the division is defined.
bool pit_ok(const Model& m, const CrowdStar& st, std::span<const float> M2) {
  const std::size_t side = m.z.side;
  float sum = 0.0f;
  std::size_t count = 0;
  std::vector<float> ring;
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t j = 0; j < side; ++j) {
      const float a = static_cast<float>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(m.z.r));
      const float b = static_cast<float>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(m.z.r));
      const float d = std::sqrt(a * a + b * b);
      std::size_t q = 0;
      m.frame(st, i, j, q);
      const float v = M2[q];
      if (d <= m.z.pit_core) {
        sum += v;
        ++count;
      }
      if (m.z.s <= d && d <= static_cast<float>(m.z.r)) ring.push_back(v);
    }
  return sum / static_cast<float>(count) >= imgops::median_f32(ring) - (m.z.sig + m.z.sig);
}

}  // namespace

std::size_t crowd_window_half(float fwhm) {
  const float v = 2.5f * fwhm;
  // A fwhm of 3 gives 7.5 and so 8; a fwhm of 2 gives 5, which is raised to 6. NaN fails the
  // comparison and also ends at 6.
  const std::size_t r = v > 0.0f ? imgops::to_size_saturating(std::round(v)) : 0;
  return std::max<std::size_t>(6, r);
}

std::vector<CrowdStar> crowd_centroids(std::span<const std::uint64_t> pixels, std::span<const float> rm,
                                       std::size_t width, std::size_t height, std::size_t r) {
  // Results keep the order of the pixels, so an ascending pixel list gives the row order that
  // by_bands needs.
  std::vector<CrowdStar> out(pixels.size());
  par::for_each(0, pixels.size(), 16, [&](std::size_t t) {
    const std::uint64_t p = pixels[t];
    CrowdStar st{p / width, p % width, 0.0f, 0.0f};
    if (r == 20) {
      auto stamp = fdml::starmap::stamp41(rm, width, height, st.row, st.col);
      // The negated test zeroes NaN as well as negative samples before the centroid is taken.
      for (float& v : stamp)
        if (!(v >= 0.0f)) v = 0.0f;
      std::tie(st.dy, st.dx) = fdml::starmap::stamp_centroid(stamp);
    } else {
      float S = 0, Sy = 0, Sx = 0;
      const auto R = static_cast<std::int64_t>(r);
      for (std::int64_t oy = -3; oy <= 3; ++oy)
        for (std::int64_t ox = -3; ox <= 3; ++ox) {
          // The disc oy^2 + ox^2 <= 9 leaves 29 of the 49 offsets; the comparisons with R matter
          // only for r below 3.
          if (oy < -R || oy > R || ox < -R || ox > R || oy * oy + ox * ox > 9) continue;
          const auto y = std::clamp<std::int64_t>(static_cast<std::int64_t>(st.row) + oy, 0, static_cast<std::int64_t>(height) - 1);
          const auto x = std::clamp<std::int64_t>(static_cast<std::int64_t>(st.col) + ox, 0, static_cast<std::int64_t>(width) - 1);
          const float v0 = rm[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
          const float v = v0 > 0.0f ? v0 : 0.0f;
          S += v;
          Sy += v * static_cast<float>(oy);
          Sx += v * static_cast<float>(ox);
        }
      // With no positive light the sums are 0 and the floor on S turns 0 / 0 into a zero offset.
      st.dy = Sy / max_num(S, 1e-9f);
      st.dx = Sx / max_num(S, 1e-9f);
    }
    // Keeps the centre close to its peak when a bright neighbour inside the disc pulls the light
    // centre away.
    st.dy = std::clamp(st.dy, -1.5f, 1.5f);
    st.dx = std::clamp(st.dx, -1.5f, 1.5f);
    out[t] = st;
  });
  return out;
}

std::vector<Plane> crowd_fit(std::span<const Plane> starless, std::span<const std::span<const float>> input,
                             std::size_t width, std::size_t height, float fwhm, const CrowdWeight* crowding,
                             const std::vector<std::uint8_t>* bright_mask, FitSky* sky_out) {
  const CrowdProf prof;
  const std::size_t n = width * height, nout = starless.size();
  const Plane lum = v10z::mean_of_planes(input, n, static_cast<float>(input.size()));
  std::optional<CrowdWeight> own;
  if (!crowding) own = crowd_weight_from_plane(input, width, height, fwhm);
  const CrowdWeight& cw = crowding ? *crowding : *own;

  std::vector<StarPeak> strong;
  for (const StarPeak& p : cw.peaks)
    if (p.z >= 10.0f) strong.push_back(p);
  // Every early return uses this copy and leaves sky_out untouched.
  const auto copy = [&] { return std::vector<Plane>(starless.begin(), starless.end()); };
  if (strong.size() < 8) return copy();
  std::vector<std::uint64_t> neighbours;
  // The strong peaks serve as their own neighbours. Each candidate therefore finds itself in its
  // window, and the limit of one neighbour means that no other strong peak is near.
  for (const StarPeak& p : strong) neighbours.push_back(p.pixel);
  const std::vector<std::uint64_t> iso = select_isolated_stars(strong, neighbours, input, width, height);
  const std::vector<std::size_t> iso_px(iso.begin(), iso.end());
  const auto P = fdml::starmap::median_star_profile(lum, width, height, iso_px);
  if (!P) return copy();
  prof.line("peaks10 + iso + epsf");
  // A weight of zero everywhere would make apply subtract nothing, so the fit is skipped.
  if (!std::any_of(cw.weight.begin(), cw.weight.end(), [](float v) { return v > 0.0f; })) return copy();
  prof.line("epsf + crowd_w");

  Model m;
  // Only a view: P stays alive until the function returns.
  m.P = *P;
  m.nout = nout;
  m.w = width;
  m.h = height;
  m.z.r = crowd_window_half(fwhm);
  m.z.side = 2 * m.z.r + 1;
  // For a fwhm of 4: r = 10, s = 6, core = 4, ann_in = 2.4, ann_out = 9 and pit_core = 3.
  // Amplitudes are fitted within s, and the ring from s to r supplies the local levels.
  m.z.s = max_num(1.5f * fwhm, 3.0f);
  m.z.core = max_num(fwhm, 4.0f);
  m.z.ann_in = max_num(0.6f * fwhm, 2.0f);
  m.z.ann_out = 1.5f * m.z.s;
  m.z.pit_core = max_num(0.5f * m.z.s, 1.5f);

  std::vector<Plane> bg(nout), res(nout);
  // The second round's backgrounds change only where the first round's fit did.
  std::vector<SkyTracker> sky =
      sky_out ? std::vector<SkyTracker>(nout, SkyTracker(width, height, std::vector{0.2f, 0.5f}))
              : std::vector<SkyTracker>(nout, SkyTracker(width, height, 0.2f));
  std::vector<Plane> tracked;  // for sky_out: the second round's starting planes, as its trackers read them
  std::vector<Plane> cur(nout);
  // The model planes, zero outside the windows of the stars last rendered.
  std::vector<Plane> model(nout);
  // The noise level side by side with the planes' backgrounds, each plane a task of its own.
  par::invoke([&] { m.z.sig = 1.1f * skymask::sky_mad_sigma_sampled(imgops::box5_residual(lum, width, height)); },
              [&] {
                par::for_each(0, nout, 1, [&](std::size_t k) {
                  // The tracker keeps a view of starless[k] and compares the second round's plane
                  // with it, so the starless planes must not change during the call.
                  bg[k] = sky[k].background(starless[k]);
                  res[k] = platform::large_vector<float>(n);
                  each_pixel(n, [&](std::size_t i) { res[k][i] = starless[k][i] - bg[k][i]; });
                  cur[k] = starless[k];
                  model[k] = platform::large_vector<float>(n);
                });
              });
  // Centroids in both rounds use this residual of the uncleaned planes, since stars subtracted in
  // the first round are no longer visible in cur.
  const Plane Rm = mean_planes(res, n);
  prof.line("d floor");
  const float limit = options::saturation_threshold();

  std::vector<std::uint64_t> prev;
  Plane D, M, M2;  // kept for the second round
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      if (sky_out) tracked.resize(nout);
      par::for_each(0, nout, 1, [&](std::size_t k) {
        if (sky_out) {
          // apply overwrites cur later in this round, while a tracker handed to the caller needs
          // the plane it last read unchanged, hence the copy. Without sky_out the tracker is not
          // used again and can read cur directly.
          tracked[k] = cur[k];
          bg[k] = sky[k].background(tracked[k]);
        } else {
          bg[k] = sky[k].background(cur[k]);
        }
      });
    }
    // The second round's background feeds only the darkness test on candidates; res keeps the
    // first round's background, so both rounds fit the same residual.
    mean_into(bg, n, D);
    if (round == 1) bg = {};  // read only through D from here on
    mean_into(cur, n, M);
    std::vector<float> floor_samples = v10z::sky_samples_strided(D, width, height, 8);
    const float q05 = imgops::quantile_f32(floor_samples, 0.05f);
    std::vector<std::uint64_t> cand;
    for (const StarPeak& p : star_peak_map(M, width, height, 4.0f)) {
      float top = -kInf;
      for (const auto& plane : input) top = max_num(top, plane[p.pixel]);
      // A peak that reaches the saturation threshold in any input plane is left out, as its
      // clipped shape cannot follow the profile.
      if (!(top < limit)) continue;
      // Drops peaks on unusually dark background: with q05 = 0.100 and sig = 0.004 the limit is
      // 0.088. A NaN background fails too.
      if (!(D[p.pixel] >= q05 - 3.0f * m.z.sig)) continue;
      cand.push_back(p.pixel);
    }
    prof.line(fmt::format("round {}: bg floor + peaks ({} stars)", round, cand.size()));
    if (round == 1) {
      // Earlier stars are refitted together with the new ones. Sorting restores the row order
      // by_bands relies on, and removing duplicates keeps one star from being modelled twice at
      // the same pixel.
      cand.insert(cand.end(), prev.begin(), prev.end());
      std::sort(cand.begin(), cand.end());
      cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    }
    // Can happen only in the first round, because the second always contains that round's stars;
    // cur then still equals the starless planes.
    if (cand.empty()) break;
    const std::vector<CrowdStar> stars = crowd_centroids(cand, Rm, width, height, m.z.r);
    prof.line("centroids");

    const std::size_t ns = stars.size();
    const Profiles profiles = window_profiles(m, stars);
    // Amplitudes are stored as A[t * nout + k] and start from zero in each round.
    std::vector<float> A(nout * ns, 0.0f);
    // Every star is updated from the amplitudes in before, so the order of stars does not matter.
    // Each pass takes 70 % of the least-squares step, which damps the overshoot of overlapping
    // stars that all claim the same light. A lone star of true amplitude 1 goes 0.7, 0.91, 0.973
    // and meets the 1e-4 stop in the ninth pass.
    for (int it = 0; it < 12; ++it) {
      const std::vector<float> before = A;
      render(m, stars, model, [&](const CrowdStar& st, std::size_t t, std::vector<float>& buf, std::vector<float>&) {
        plain_template(m, profiles, st, before, t, buf);
      });
      par::for_each(0, ns, 8, [&](std::size_t t) {
        const CrowdStar& st = stars[t];
        float den = 0.0f;
        std::vector<float> num(nout, 0.0f);
        const float* rho = profiles.rho.data() + t * m.z.side * m.z.side;
        const float* prof = profiles.p.data() + t * m.z.side * m.z.side;
        for (std::size_t i = 0; i < m.z.side; ++i)
          for (std::size_t j = 0; j < m.z.side; ++j) {
            std::size_t q = 0;
            // The fit reads only the inner radius s, where the star dominates, although the
            // rendered templates reach out to r.
            if (!(rho[i * m.z.side + j] <= m.z.s) || !m.frame(st, i, j, q)) continue;
            const float v = prof[i * m.z.side + j];
            den += v * v;
            for (std::size_t k = 0; k < nout; ++k) num[k] += v * (res[k][q] - model[k][q]);
          }
        den = max_num(den, 1e-9f);
        // The floor at zero keeps a star from adding light to fit a dip in the residual.
        for (std::size_t k = 0; k < nout; ++k) A[t * nout + k] = max_num(before[t * nout + k] + (num[k] * 0.7f) / den, 0.0f);
      });
      clear_windows(m, stars, model);
      float da = 0.0f;
      for (std::size_t q = 0; q < A.size(); ++q) da = max_num(da, std::fabs(A[q] - before[q]));
      if (prof.on()) std::fputs(fmt::format("crowd   iter {} max|da| {:.3f}\n", it, da).c_str(), stderr);
      if (da < 1e-4f) break;
    }
    prof.line("jacobi");

    if (bright_mask) {
      // The last pass rendered the amplitudes from before its update, so the model is made anew
      // from the final ones.
      render(m, stars, model, [&](const CrowdStar& st, std::size_t t, std::vector<float>& buf, std::vector<float>&) {
        plain_template(m, profiles, st, A, t, buf);
      });
      // Bytes rather than std::vector<bool>, whose packed bits could not be written from several
      // threads. Amplitudes are zeroed only after all tests, so every star is judged against the
      // same A and model.
      std::vector<std::uint8_t> fail(ns, 0);
      par::for_each(0, ns, 8, [&](std::size_t t) { fail[t] = shape_ok(m, stars[t], A, t, res, model, *bright_mask) ? 0 : 1; });
      clear_windows(m, stars, model);
      for (std::size_t t = 0; t < ns; ++t)
        if (fail[t])
          for (std::size_t k = 0; k < nout; ++k) A[t * nout + k] = 0.0f;
      prof.line("crowd shape");
    }

    render(m, stars, model, [&](const CrowdStar& st, std::size_t t, std::vector<float>& buf, std::vector<float>& s) {
      capped_template(m, st, A, t, starless, buf, s);
    });
    apply(starless, model, res, cw.weight, cur);
    clear_windows(m, stars, model);
    prof.line("model cap + apply");

    // The pit test looks at the cleaned planes, so it has to follow apply.
    mean_into(cur, n, M2);
    std::vector<std::uint8_t> fail(ns, 0);
    par::for_each(0, ns, 8, [&](std::size_t t) { fail[t] = pit_ok(m, stars[t], M2) ? 0 : 1; });
    if (std::find(fail.begin(), fail.end(), std::uint8_t{1}) != fail.end()) {
      for (std::size_t t = 0; t < ns; ++t)
        if (fail[t])
          for (std::size_t k = 0; k < nout; ++k) A[t * nout + k] = 0.0f;
      // Rendering without the failed stars and applying again from starless gives their light
      // back, while the remaining stars are subtracted anew.
      render(m, stars, model, [&](const CrowdStar& st, std::size_t t, std::vector<float>& buf, std::vector<float>&) {
        plain_template(m, profiles, st, A, t, buf);
      });
      apply(starless, model, res, cw.weight, cur);
      clear_windows(m, stars, model);
    }
    // Includes the stars rejected by the shape or pit test: they get a fresh fit and a fresh test
    // in the second round.
    prev = cand;
  }
  // A negative profile value could make a plain model negative and lift a pixel in apply; this
  // keeps the result at or below the starless value.
  for (std::size_t k = 0; k < nout; ++k) each_pixel(n, [&](std::size_t i) { cur[k][i] = min_num(cur[k][i], starless[k][i]); });
  // tracked has its nout planes only once the second round has begun, so otherwise sky_out stays
  // as it was. Moving the vectors keeps the planes' buffers in place, so the views inside the
  // trackers stay valid as long as sky_out->tracked is kept unchanged.
  if (sky_out && tracked.size() == nout) {
    sky_out->trackers = std::move(sky);
    sky_out->tracked = std::move(tracked);
  }
  return cur;
}

}  // namespace quillan::crowd
