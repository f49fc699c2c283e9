#include "solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sorvenna::solver {

thread_local bool IN_CROP_SOLVE = false;

std::string SolveError::fmt() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("too few usable stars ({}; need >= 8)", count);
        case Kind::IndexEmpty: return "index contains no usable tiers";
        case Kind::NoSolution: return "no solution found within limits";
        case Kind::Refused: return reason;
    }
    return {};
}

std::string SolveError::debug() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("TooFewStars({})", count);
        case Kind::IndexEmpty: return "IndexEmpty";
        case Kind::NoSolution: return "NoSolution";
        case Kind::Refused: {
            std::string q = "Refused(\"";
            for (char c : reason) {
                switch (c) {
                    case '"': q += "\\\""; break;
                    case '\\': q += "\\\\"; break;
                    case '\n': q += "\\n"; break;
                    case '\r': q += "\\r"; break;
                    case '\t': q += "\\t"; break;
                    default: q += c;
                }
            }
            return q + "\")";
        }
    }
    return {};
}

}  // namespace sorvenna::solver

// ---- Search records, geometric helpers, lookup hypothesis check, sanity checks ----

namespace sorvenna::solver {

namespace {

constexpr double kArcsecToRad = 4.84813681109536e-6;

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross3(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// v / |v|, or `fallback` when |v| is zero (or not a number).
Vec3 normalised_or(const Vec3& v, const Vec3& fallback) {
    const double l = std::sqrt(dot3(v, v));
    if (!(l > 0)) return fallback;
    return {v[0] / l, v[1] / l, v[2] / l};
}

}  // namespace

std::string SearchStats::debug() const {
    return fmt::format(
        "SearchStats {{ subsets: {}, kd_queries: {}, kd_hits: {}, fov_pass: {}, hypo_stage: [{}] }}",
        subsets, kd_queries, kd_hits, fov_pass, fmt::join(hypo_stage, ", "));
}

bool debug_enabled() { return std::getenv("SORVENNA_DEBUG") != nullptr; }

bool should_bail(std::uint64_t rank, const std::atomic<std::uint64_t>& best_rank, bool exclusive,
                 Deadline deadline) {
    const std::uint64_t best = best_rank.load();
    if (exclusive ? (best != kNoRank && best != rank) : best < rank) return true;
    return std::chrono::steady_clock::now() > deadline;
}

TangentFrame TangentFrame::make(const Vec3& direction) {
    TangentFrame f;
    f.centre = normalised_or(direction, {1, 0, 0});
    const Vec3 e{-f.centre[1], f.centre[0], 0};
    const double le = std::sqrt(dot3(e, e));
    f.east = le < 1e-9 ? Vec3{0, 1, 0} : Vec3{e[0] / le, e[1] / le, 0};
    f.north = normalised_or(cross3(f.centre, f.east), {1, 0, 0});
    return f;
}

std::optional<std::array<double, 2>> TangentFrame::project(const Vec3& v) const {
    const double d = dot3(v, centre);
    if (!(d > 1e-9)) return std::nullopt;
    return std::array<double, 2>{dot3(v, east) / d, dot3(v, north) / d};
}

Vec3 TangentFrame::unproject(double xi, double eta) const {
    const Vec3 v{centre[0] + xi * east[0] + eta * north[0], centre[1] + xi * east[1] + eta * north[1],
                 centre[2] + xi * east[2] + eta * north[2]};
    return normalised_or(v, {1, 0, 0});
}

SimilarityFit fit_similarity(const std::array<Pixel, 5>& image,
                             const std::array<std::array<double, 2>, 5>& sky) {
    SimilarityFit best;
    bool have = false;
    double qx = 0, qy = 0;
    for (const auto& q : sky) qx += q[0], qy += q[1];
    qx /= 5, qy /= 5;
    for (const std::uint8_t parity : {SimilarityFit::kDirect, SimilarityFit::kMirrored}) {
        const double sgn = parity == SimilarityFit::kMirrored ? -1.0 : 1.0;
        double px = 0, py = 0;
        for (const auto& p : image) px += p[0], py += sgn * p[1];
        px /= 5, py /= 5;
        double spread = 0, re = 0, im = 0;
        for (int i = 0; i < 5; ++i) {
            const double ux = image[i][0] - px, uy = sgn * image[i][1] - py;
            const double vx = sky[i][0] - qx, vy = sky[i][1] - qy;
            spread += ux * ux + uy * uy;
            re += ux * vx + uy * vy;  // conj(u) v
            im += ux * vy - uy * vx;
        }
        if (!(spread > 0)) continue;
        SimilarityFit f;
        f.parity = parity;
        f.a = re / spread;
        f.b = im / spread;
        f.tx = qx - (f.a * px - f.b * py);
        f.ty = qy - (f.b * px + f.a * py);
        double ss = 0;
        for (int i = 0; i < 5; ++i) {
            const double x = image[i][0], y = sgn * image[i][1];
            const double fx = f.a * x - f.b * y + f.tx, fy = f.b * x + f.a * y + f.ty;
            ss += (fx - sky[i][0]) * (fx - sky[i][0]) + (fy - sky[i][1]) * (fy - sky[i][1]);
        }
        f.rms = std::sqrt(ss / 5);
        if (!have || f.rms < best.rms) {
            best = f;
            have = true;
        }
    }
    return best;
}

double rms_arcsec(const fitwcs::TanFrame& frame, std::span<const Pixel> pixels,
                  std::span<const Vec3> vectors) {
    const std::size_t n = std::min(pixels.size(), vectors.size());
    double sum = 0;
    std::size_t used = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const auto q = frame.project(vectors[k]);
        if (!q) continue;
        const double dx = (*q)[0] - pixels[k][0], dy = (*q)[1] - pixels[k][1];
        sum += dx * dx + dy * dy;
        ++used;
    }
    if (used == 0) return std::numeric_limits<double>::infinity();
    const double det = frame.cd[0][0] * frame.cd[1][1] - frame.cd[0][1] * frame.cd[1][0];
    return std::sqrt(std::fabs(det)) * std::sqrt(sum / double(used)) / kArcsecToRad;
}

std::pair<double, double> edge_centre_ratio(std::span<const Pixel> detected,
                                            std::span<const Pixel> predicted, double width,
                                            double height) {
    const double h = std::sqrt(width * width + height * height) / 2;
    if (detected.size() != predicted.size() || detected.empty() || !(h > 0)) return {1.0, 0.0};
    double edge = 0, centre = 0;
    std::size_t n_edge = 0, n_centre = 0;
    for (std::size_t k = 0; k < detected.size(); ++k) {
        const auto& d = detected[k];
        const auto& p = predicted[k];
        if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(p[0]) || !std::isfinite(p[1]))
            continue;
        const double e = std::hypot(p[0] - d[0], p[1] - d[1]);
        if (!std::isfinite(e)) continue;
        const double r = std::hypot(d[0] - width / 2, d[1] - height / 2);
        if (r > 0.8 * h) {
            edge += e;
            ++n_edge;
        } else if (r < 0.4 * h) {
            centre += e;
            ++n_centre;
        }
    }
    if (n_edge == 0 || n_centre == 0) return {1.0, 0.0};
    const double E = edge / double(n_edge), C = centre / double(n_centre);
    if (C > 1e-12) return {E / C, E};
    return {E > 0 ? std::numeric_limits<double>::infinity() : 1.0, E};
}

std::optional<Pixel> fisheye_project(const fisheye::FisheyeModel& m, const Vec3& v) {
    const double bx = dot3(v, m.e1), by = dot3(v, m.e2);
    const double bl = std::hypot(bx, by);
    const double t = std::atan2(bl, dot3(v, m.axis));
    if (t > m.tm) return std::nullopt;
    if (bl < 1e-12) return Pixel{m.crpix[0], m.crpix[1]};
    const double t2 = t * t;
    const double r = m.f * (t + m.a3 * t2 * t + m.a5 * t2 * t2 * t);
    return Pixel{m.crpix[0] + bx * r / bl, m.crpix[1] + by * r / bl};
}

std::optional<TierResult> check_lookup_hypothesis(const index_format::TierBlocks& tier,
                                                  const Hypothesis& hypothesis,
                                                  std::span<const detect::DetectedStar> detections,
                                                  double width, double height, double years,
                                                  const VerifyParams& verify,
                                                  const PositionHint& hint, std::uint8_t& stage) {
    (void)tier, (void)hypothesis, (void)detections, (void)width, (void)height, (void)years;
    (void)verify, (void)hint;
    stage = 0;
    return std::nullopt;
}

std::expected<void, std::string> cylinder_sanity(const cylinder::CylinderModel& model) {
    (void)model;
    return {};
}

std::expected<void, std::string> fisheye_sanity(const fisheye::FisheyeModel& model) {
    (void)model;
    return {};
}

std::expected<void, std::string> Solution::sanity_check() const { return {}; }

}  // namespace sorvenna::solver

// ---- Index lookup step, tier search, solve entry and tier workers ----

namespace sorvenna::solver {

std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params) {
    if (index.tier_count() == 0) return std::unexpected(SolveError::index_empty());
    return std::unexpected(SolveError::no_solution());
}

}  // namespace sorvenna::solver

// ---- Wide fields: TAN hypothesis check, UW patch search, warp refinement ----

namespace sorvenna::solver {
}  // namespace sorvenna::solver
