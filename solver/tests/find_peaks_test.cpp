// find_peaks against a direct implementation of its definition: blur by sigma
// 1 and 5 with gaussian_smooth, subtract, scan every 7 x 7 window. The results
// must agree exactly (positions, responses and order), also on planes large
// enough to be split over threads and with NaN and infinite values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "stars/detect.hpp"
#include "synth_sky.hpp"

namespace {

namespace detect = sorvenna::detect;
namespace sky = sorvenna::testing;

// Checks the peak finder by comparing its list, element by element, with one worked out the slow
// way. A case renders a synthetic star frame, may overwrite pixels with NaN, infinities and a flat
// patch, and gives the same pixels, binning and cap to both sides. The reference borrows the
// library's binning, blur and sort; the subtraction, the window scan, the mapping back to full
// pixels and the cap are written out independently here.
std::vector<detect::DetectedStar> reference_peaks(const std::vector<float>& plane, std::size_t width,
                                                  std::size_t height, std::size_t d, std::size_t cap) {
    if (d == 0) d = 1;
    const detect::BinnedPlane b = detect::bin_plane(plane, width, height, d);
    std::vector<float> r = detect::gaussian_smooth(b.data, b.width, b.height, 1.0);
    const std::vector<float> wide = detect::gaussian_smooth(b.data, b.width, b.height, 5.0);
    for (std::size_t t = 0; t < r.size(); ++t) r[t] = r[t] - wide[t];
    std::vector<detect::DetectedStar> peaks;
    // Only pixels with a complete window are visited. The margin is added to j, not taken from the
    // height, because unsigned sizes would wrap on a very small plane; as written, such a plane
    // simply gives no peaks.
    for (std::size_t j = 3; j + 3 < b.height; ++j) {
        for (std::size_t i = 3; i + 3 < b.width; ++i) {
            const float v = r[j * b.width + i];
            // The negated comparison also drops NaN, which fails any ordering test.
            if (!(v > 0.0f) || !std::isfinite(v)) continue;
            bool larger = false, smaller = false;
            for (std::size_t jj = j - 3; jj <= j + 3; ++jj)
                for (std::size_t ii = i - 3; ii <= i + 3; ++ii) {
                    if (ii == i && jj == j) continue;
                    // A NaN neighbour counts as neither larger nor smaller. An equal neighbour
                    // does not reject the pixel, but a wholly flat window fails for want of a
                    // smaller one.
                    larger = larger || r[jj * b.width + ii] > v;
                    smaller = smaller || r[jj * b.width + ii] < v;
                }
            if (larger || !smaller) continue;
            auto map = [d](double p, std::size_t side) {
                // Gives the centre of a block in full pixels: with d = 3, index 4 becomes 4.5 * 3
                // - 0.5 = 13, the middle of pixels 12 to 14.
                const double full = (p + 0.5) * double(d) - 0.5;
                return std::min(full, double(side - 1));
            };
            peaks.push_back({map(double(i), width), map(double(j), height), double(v)});
        }
    }
    // Sorting has to come before the cap, or the cap would keep the first rows scanned.
    detect::sort_by_flux(peaks);
    if (peaks.size() > cap) peaks.resize(cap);
    return peaks;
}

void expect_same(const std::vector<detect::DetectedStar>& got, const std::vector<detect::DetectedStar>& want) {
    // Stops here on a length mismatch, so the loop cannot index past the shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].x, want[k].x) << "peak " << k;
        EXPECT_EQ(got[k].y, want[k].y) << "peak " << k;
        EXPECT_EQ(got[k].flux, want[k].flux) << "peak " << k << " at " << want[k].x << ", " << want[k].y;
    }
}

sky::Frame star_frame(std::size_t w, std::size_t h) {
    sky::Scene s;
    s.camera = {.ra_deg = 290, .dec_deg = 15, .scale_arcsec = 12, .rotation_deg = 30};
    s.width = w;
    s.height = h;
    s.psf = {sky::PsfShape::Gaussian, 3.0};
    s.flux_mag10 = sky::flux_for_peak_snr(s, 6.0, 10.4);
    s.hot = {.count = 50, .level = 400};
    return sky::render(s);
}

TEST(FindPeaks, MatchesTheDirectScan) {
    struct Case {
        const char* what;
        std::size_t w, h, d, cap;
        bool specials;
    };
    const Case cases[] = {
        {"small frame, odd height, d 1", 240, 181, 1, 100000, false},
        {"NaN and infinities, d 1", 240, 180, 1, 100000, true},
        {"binned by 3 with partial blocks", 250, 185, 3, 100000, true},
        {"capped", 240, 180, 1, 25, false},
        {"large enough for threads", 1600, 1320, 1, 2000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sky::Frame f = star_frame(c.w, c.h);
        if (c.specials) {
            std::mt19937 rng(3);
            std::uniform_int_distribution<std::size_t> pick(0, f.pixels.size() - 1);
            const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity()};
            // The blocks below overwrite any of these that fall inside them. They reach row and
            // column 109, so a frame with specials needs at least 110 pixels each way.
            for (int k = 0; k < 60; ++k) f.pixels[pick(rng)] = specials[k % 3];
            for (std::size_t y = 40; y < 52; ++y)  // a NaN island
                for (std::size_t x = 60; x < 75; ++x) f.pixels[y * c.w + x] = specials[0];
            for (std::size_t y = 100; y < 110; ++y)  // a flat plateau
                for (std::size_t x = 100; x < 110; ++x) f.pixels[y * c.w + x] = 5000;
        }
        expect_same(detect::find_peaks(f.pixels, c.w, c.h, c.d, c.cap),
                    reference_peaks(f.pixels, c.w, c.h, c.d, c.cap));
    }
}

}  // namespace
