/*
 * Measures each input star again on the luminance plane and sorts it into accepted or one of three
 * rejection counts. Cheap tests come first: the edge test guards every later pixel read, then the
 * core is compared with the plane's peak. Survivors get a background from their box border, a grid
 * of non-negative weights, and repeated Gaussian-weighted moments whose centre and width feed the
 * next pass. The last moments and the total shift then decide acceptance. No state outlives a
 * call.
 */
#include "stars/psf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/numeric.hpp"

namespace sorvenna::psf {

namespace {

constexpr std::int64_t kHalf = 7;
constexpr float kSaturationFraction = 0.98f;
constexpr double kFirstSigmaTwoSq = 12.5;  // 2 x 2.5^2
// A Gaussian star seen through a Gaussian window of equal sigma shows half its variance, so its
// width shrinks by sqrt(2); this factor roughly undoes that.
constexpr double kWidthFactor = 1.4;
constexpr double kSigmaMin = 1.2;
constexpr double kSigmaMax = 4.8999999999999995;
constexpr double kElongationLimit = 3.0;
constexpr double kShiftLimit = 4.2;
constexpr int kPasses = 3;

// Strict order of border samples with NaN after every number.
bool border_less(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace

double elongation(double a, double c, double m) {
    const double h = (a + c) / 2;
    // The radicand equals ((a - c) / 2)^2 + m^2, so only rounding can push it below zero. Example:
    // a = 4, c = 1, m = 0 gives h = 2.5, q = 1.5, widths squared 4 and 1, ratio 2.
    const double q = std::sqrt(std::max(h * h + m * m - a * c, 0.0));
    const double l1 = h + q;
    const double l2 = h - q;
    return std::sqrt(std::max(l1, 1e-9) / std::max(l2, 1e-9));
}

std::string centroid_summary(const CentroidCounts& counts) {
    return fmt::format("centroids: {} refined, {} saturated, {} blend, {} edge rejected",
                       counts.refined, counts.saturated, counts.blend, counts.edge_rejected);
}

RefinedCentroids refine_centroids(const image::LumaImage& image,
                                  std::span<const detect::DetectedStar> stars) {
    RefinedCentroids out;
    const std::size_t width = image.width;
    const std::size_t height = image.height;
    // A plane that holds fewer values than its size claims is measured nowhere:
    // every star counts as edge rejected rather than reading past the data.
    const bool plane_ok = width > 0 && height > 0 && width <= image.data.size() / height;
    const auto w = numeric::saturating_cast<std::int64_t>(double(width));
    const auto h = numeric::saturating_cast<std::int64_t>(double(height));

    float peak = 0.0f;
    if (plane_ok) {
        for (std::size_t i = 0; i < width * height; ++i)
            if (image.data[i] > peak) peak = image.data[i];  // NaN never compares greater
    }
    const float saturation = kSaturationFraction * peak;
    // Has no bounds check: callers must stay inside the box that the edge test has accepted.
    auto pix = [&](std::int64_t c, std::int64_t r) {
        return image.data[std::size_t(r) * width + std::size_t(c)];
    };

    std::array<float, 60> border{};
    constexpr std::size_t kBox = 2 * kHalf + 1;
    std::array<float, kBox * kBox> weights{};

    for (const detect::DetectedStar& s : stars) {
        const auto xr = numeric::saturating_cast<std::int64_t>(std::round(s.x));
        const auto yr = numeric::saturating_cast<std::int64_t>(std::round(s.y));
        // Leaves xr in 7 .. w - 8, so a plane 100 wide accepts columns 7 to 92 and one under 15
        // accepts none.
        if (!plane_ok || xr < kHalf || xr >= w - kHalf || yr < kHalf || yr >= h - kHalf) {
            ++out.counts.edge_rejected;
            continue;
        }
        // With a peak of 0 the threshold is 0 too, and every zero pixel would count as saturated.
        if (peak > 0.0f) {
            bool saturated = false;
            for (std::int64_t r = yr - 1; r <= yr + 1 && !saturated; ++r)
                for (std::int64_t c = xr - 1; c <= xr + 1; ++c)
                    if (pix(c, r) >= saturation) saturated = true;
            if (saturated) {
                ++out.counts.saturated;
                continue;
            }
        }

        std::size_t nb = 0;
        // Four sides of 15 fill all 60 slots, the corners twice, so nothing is left over from the
        // previous star.
        for (std::int64_t k = -kHalf; k <= kHalf; ++k) {
            border[nb++] = pix(xr + k, yr - kHalf);
            border[nb++] = pix(xr + k, yr + kHalf);
            border[nb++] = pix(xr - kHalf, yr + k);
            border[nb++] = pix(xr + kHalf, yr + k);
        }
        std::nth_element(border.begin(), border.begin() + 30, border.end(), border_less);
        const float background = border[30];

        for (std::int64_t r = 0; r < std::int64_t(kBox); ++r) {
            for (std::int64_t c = 0; c < std::int64_t(kBox); ++c) {
                const float d = pix(xr - kHalf + c, yr - kHalf + r) - background;
                // A NaN difference fails the comparison and becomes weight 0, which keeps it out
                // of the sums.
                weights[std::size_t(r) * kBox + std::size_t(c)] = d > 0.0f ? d : 0.0f;
            }
        }

        double ux = s.x;
        double uy = s.y;
        double two_sigma_sq = kFirstSigmaTwoSq;
        double a = 0, cm = 0, m = 0;
        // The box and its weights stay fixed; only the Gaussian window moves and changes width
        // between passes.
        for (int pass = 0; pass < kPasses; ++pass) {
            double sw = 0, sx = 0, sy = 0, mxx = 0, myy = 0, mxy = 0;
            for (std::int64_t r = 0; r < std::int64_t(kBox); ++r) {
                const double row = double(yr - kHalf + r);
                const double dy = row - uy;
                for (std::int64_t c = 0; c < std::int64_t(kBox); ++c) {
                    const float v = weights[std::size_t(r) * kBox + std::size_t(c)];
                    if (v == 0.0f) continue;
                    const double col = double(xr - kHalf + c);
                    const double dx = col - ux;
                    const double wgt = double(v) * std::exp(-(dx * dx + dy * dy) / two_sigma_sq);
                    sw += wgt;
                    sx += wgt * col;
                    sy += wgt * row;
                    // Second moments are taken about the centre the pass started with, not the one
                    // it is about to produce.
                    mxx += wgt * dx * dx;
                    myy += wgt * dy * dy;
                    mxy += wgt * dx * dy;
                }
            }
            // Without any weight the centre stays where it was, and zero moments give an
            // elongation of exactly 1, so that test does not reject the star.
            if (!(sw > 0)) {
                a = cm = m = 0;
                break;
            }
            ux = sx / sw;
            uy = sy / sw;
            a = mxx / sw;
            cm = myy / sw;
            m = mxy / sw;
            const double sigma =
                numeric::clamp(kWidthFactor * std::sqrt(0.5 * (a + cm)), kSigmaMin, kSigmaMax);
            two_sigma_sq = 2 * sigma * sigma;
        }

        // The shift is measured from the detected position, over all passes together.
        if (elongation(a, cm, m) > kElongationLimit ||
            std::fabs(ux - s.x) > kShiftLimit || std::fabs(uy - s.y) > kShiftLimit) {
            ++out.counts.blend;
            continue;
        }
        ++out.counts.refined;
        out.stars.push_back({ux, uy, s.flux});
    }
    return out;
}

}  // namespace sorvenna::psf
