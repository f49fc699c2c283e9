// Detection and centroid accuracy on rendered frames of the real sky.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stars/detect.hpp"
#include "picture/image.hpp"
#include "stars/psf.hpp"
#include "synth_sky.hpp"

namespace {

namespace detect = sorvenna::detect;
namespace psf = sorvenna::psf;
namespace sky = sorvenna::testing;
using detect::DetectedStar;

// Holds raw counts and squared sums, not ratios, so a caller can add up several frames and take
// recall and rms over the pooled stars. Each rms divides by its own count and gives 0 when that
// count is 0, so a zero rms alone proves nothing.
struct Scores {
    std::size_t bright = 0, recalled = 0;  // truth stars above 10 sigma (peak), found
    std::size_t detections = 0, false_detections = 0;
    std::size_t precise = 0;        // isolated, unsaturated stars above SNR 50 that were matched
    double plain_sq = 0;            // sum of squared plain centroid errors of those
    std::size_t refined = 0;        // of those, the ones the PSF refinement kept
    double refined_sq = 0;
    double plain_rms() const { return precise ? std::sqrt(plain_sq / double(precise)) : 0; }
    double refined_rms() const { return refined ? std::sqrt(refined_sq / double(refined)) : 0; }
};

// Index of the nearest star within radius, or -1.
template <typename List, typename Pos>
long nearest(const List& list, double x, double y, double radius, Pos pos) {
    // best_d starts at the radius and shrinks with each hit. Because of the <=, a star exactly on
    // the radius still counts, and of two equally distant stars the later one wins.
    long best = -1;
    double best_d = radius;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [px, py] = pos(list[i]);
        const double d = std::hypot(px - x, py - y);
        if (d <= best_d) {
            best_d = d;
            best = long(i);
        }
    }
    return best;
}

Scores score(const sky::Frame& f, const std::vector<DetectedStar>& found,
             const psf::RefinedCentroids& refined, double fwhm) {
    Scores s;
    const auto truth_pos = [](const sky::TruthStar& t) { return std::pair{t.x, t.y}; };
    const auto det_pos = [](const DetectedStar& d) { return std::pair{d.x, d.y}; };
    // FWHM 4 gives 3 px and FWHM 2.5 gives 1.875 px; the 1.5 px floor takes over below FWHM 2.
    const double match_r = std::max(1.5, 0.75 * fwhm);

    for (const DetectedStar& d : found) {
        // A detection inside a clutter box is left out of both counts, so it neither raises nor
        // dilutes the false rate.
        bool clutter = false;
        for (const sky::Box& b : f.clutter) clutter = clutter || b.contains(d.x, d.y);
        if (clutter) continue;
        ++s.detections;
        // Any rendered star counts, also the faint ones and those just outside.
        if (nearest(f.stars, d.x, d.y, std::max(2.0, fwhm), truth_pos) < 0) ++s.false_detections;
    }
    // Matches are not exclusive: two truth stars may claim the same detection. The crowding test
    // below keeps close pairs of similar brightness from doing so.
    for (std::size_t i = 0; i < f.stars.size(); ++i) {
        const sky::TruthStar& t = f.stars[i];
        if (!t.inside || t.peak_snr < 10) continue;
        if (t.x < 2 || t.y < 2 || t.x > double(f.width) - 3 || t.y > double(f.height) - 3) continue;
        bool clutter = false;
        for (const sky::Box& b : f.clutter) clutter = clutter || b.contains(t.x, t.y);
        if (clutter) continue;
        // Blends are not misses: skip stars with a comparable neighbour within 2 FWHM.
        bool crowded = false;
        // Comparable means above a fifth of this star's peak, within 10 px at FWHM 4. A fainter
        // neighbour does not excuse a miss.
        for (std::size_t j = 0; j < f.stars.size() && !crowded; ++j)
            crowded = j != i && f.stars[j].peak > 0.2 * t.peak &&
                      std::hypot(f.stars[j].x - t.x, f.stars[j].y - t.y) < 2 * fwhm + 2;
        if (crowded) continue;
        ++s.bright;
        const long k = nearest(found, t.x, t.y, match_r, det_pos);
        if (k >= 0) ++s.recalled;
        // Recall is settled by now. The centroid figures need a match, and a clipped core or a
        // noisy star would blur what they say about the method.
        if (k < 0 || t.saturated || t.peak_snr <= 50) continue;
        // Only stars whose neighbours are all far below them for the centroid figures.
        bool touched = false;
        // Stricter than the crowding test, since even weak light pulls a centroid: a neighbour
        // above 5 percent of the peak within 14 px at FWHM 4 rules the star out.
        for (std::size_t j = 0; j < f.stars.size() && !touched; ++j)
            touched = j != i && f.stars[j].peak > 0.05 * t.peak &&
                      std::hypot(f.stars[j].x - t.x, f.stars[j].y - t.y) < 2 * fwhm + 6;
        if (touched) continue;
        ++s.precise;
        const DetectedStar& d = found[std::size_t(k)];
        s.plain_sq += (d.x - t.x) * (d.x - t.x) + (d.y - t.y) * (d.y - t.y);
        // Searched again by position, because refinement may drop stars and index k then no longer
        // fits its list. A star without a refined match stays in precise but adds nothing to
        // refined.
        const long r = nearest(refined.stars, t.x, t.y, match_r, det_pos);
        if (r >= 0) {
            const DetectedStar& q = refined.stars[std::size_t(r)];
            ++s.refined;
            s.refined_sq += (q.x - t.x) * (q.x - t.x) + (q.y - t.y) * (q.y - t.y);
        }
    }
    return s;
}

struct FrameCase {
    const char* name;
    sky::PsfShape shape;
    double fwhm;
};

// Rich Milky Way fields so that a modest frame holds enough bright stars.
// Faintest catalogue stars render at peak SNR 5, magnitude 5 stars near 700.
sky::Scene scene_for(const FrameCase& c, double ra, double dec, std::uint64_t seed) {
    // At 30 arcsec per pixel the 640 x 512 frame spans about 5.3 x 4.3 degrees.
    sky::Scene s;
    s.camera = {.ra_deg = ra, .dec_deg = dec, .scale_arcsec = 30, .rotation_deg = 17};
    s.width = 640;
    s.height = 512;
    s.psf = {c.shape, c.fwhm, 3.0};
    s.background = 800;
    s.gradient_x = 0.15;
    s.gradient_y = -0.1;
    s.read_noise = 8;
    s.gain = 1.5;
    s.seed = seed;
    // Peak SNR depends on PSF, background, noise and gain, so these must be set before the scene
    // is passed here. From magnitude 10.4 to 5 the flux grows by 10^(0.4 x 5.4), about 145, and 5
    // x 145 gives the 700 or so named above.
    s.flux_mag10 = sky::flux_for_peak_snr(s, 5.0, 10.4);
    s.saturation = 60000;
    return s;
}

TEST(DetectSynthetic, RecallFalseRateAndCentroids) {
    const FrameCase cases[] = {
        {"gaussian fwhm 2.5", sky::PsfShape::Gaussian, 2.5},
        {"gaussian fwhm 4", sky::PsfShape::Gaussian, 4.0},
        {"gaussian fwhm 6", sky::PsfShape::Gaussian, 6.0},
        {"moffat fwhm 4", sky::PsfShape::Moffat, 4.0},
    };
    const double fields[][2] = {{290.0, 15.0}, {83.0, 5.0}, {250.0, -40.0}, {120.0, -50.0}};
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scores total;
        // Restarts for each PSF, so a given field has the same seed, 11 to 14, under all four
        // shapes.
        std::uint64_t seed = 11;
        for (const auto& field : fields) {
            const sky::Frame f = sky::render(scene_for(c, field[0], field[1], seed++));
            const auto found = detect::detect_blobs(f.pixels, f.width, f.height, 100000, detect::keep_all);
            const sorvenna::image::LumaImage img{f.pixels, f.width, f.height, {}};
            const auto refined = psf::refine_centroids(img, found);
            const Scores s = score(f, found, refined, c.fwhm);
            total.bright += s.bright;
            total.recalled += s.recalled;
            total.detections += s.detections;
            total.false_detections += s.false_detections;
            total.precise += s.precise;
            total.plain_sq += s.plain_sq;
            total.refined += s.refined;
            total.refined_sq += s.refined_sq;
        }
        // The division is on doubles, so a zero count gives NaN instead of a crash. The count
        // assertions below, or a comparison with NaN, then fail the test.
        const double recall = double(total.recalled) / double(total.bright);
        const double false_rate = double(total.false_detections) / double(total.detections);
        std::printf("[ detect   ] %-18s recall %.4f (%zu/%zu above 10 sigma), false %.4f (%zu/%zu), "
                    "centroid rms SNR>50: plain %.3f px, refined %.3f px (%zu/%zu stars)\n",
                    c.name, recall, total.recalled, total.bright, false_rate, total.false_detections,
                    total.detections, total.plain_rms(), total.refined_rms(), total.refined,
                    total.precise);
        RecordProperty(std::string(c.name) + " plain_rms_px", std::to_string(total.plain_rms()));
        RecordProperty(std::string(c.name) + " refined_rms_px", std::to_string(total.refined_rms()));
        // Too few stars would make the ratios meaningless. With 100 bright stars, 0.95 allows five
        // misses.
        ASSERT_GE(total.bright, 100u);
        ASSERT_GE(total.precise, 15u);
        EXPECT_GE(recall, 0.95);
        EXPECT_LT(false_rate, 0.02);
        EXPECT_LT(total.refined_rms(), 0.1);
        // The refined rms covers only the stars that refinement kept, and is 0 if it kept none.
        // Without this bound, dropping the difficult stars would pass as better accuracy.
        EXPECT_GE(double(total.refined), 0.8 * double(total.precise));
    }
}

// Clutter: a nebula, a caption and hot pixels must not flood the list, and the
// no-text filter drops the caption's strokes.
TEST(DetectSynthetic, ClutterIsNotTakenForStars) {
    sky::Scene s = scene_for({"clutter", sky::PsfShape::Gaussian, 3.0}, 290.0, 15.0, 5);
    s.nebula = {.x = 200, .y = 300, .sigma_px = 50, .peak = 3000};
    s.text = {.x = 360, .y = 440, .chars = 8, .stroke_px = 4, .level = 5000};
    s.hot = {.count = 300, .level = 4000};
    const sky::Frame f = sky::render(s);
    const auto all = detect::detect_blobs(f.pixels, f.width, f.height, 100000, detect::keep_all);
    const auto no_text = detect::detect_blobs(f.pixels, f.width, f.height, 100000, detect::no_text_filter);
    // Relies on the renderer listing the caption's box last.
    const sky::Box& caption = f.clutter.back();
    auto in_caption = [&](const std::vector<DetectedStar>& l) {
        std::size_t n = 0;
        for (const DetectedStar& d : l) n += caption.contains(d.x, d.y);
        return n;
    };
    EXPECT_GT(in_caption(all), 0u);
    EXPECT_LT(in_caption(no_text), in_caption(all));
    // Hot pixels (single pixels) never become stars.
    std::size_t on_hot = 0;
    for (const sky::Pixel& h : f.hot_pixels) {
        bool on_star = false;  // a hot pixel on a star's light joins that star
        for (const sky::TruthStar& t : f.stars)
            on_star = on_star || (t.peak_snr > 1 && std::hypot(t.x - h.x, t.y - h.y) < 4 * 3.0);
        // A blob of one pixel would have its centroid on that pixel, so 0.3 px is enough to tell
        // it from a star nearby.
        for (const DetectedStar& d : all)
            if (!on_star && std::hypot(d.x - h.x, d.y - h.y) < 0.3) ++on_hot;
    }
    EXPECT_EQ(on_hot, 0u);
    // Nothing is refined here; the empty list merely leaves the refined sums at 0, and the checks
    // below do not read them.
    const psf::RefinedCentroids none{};
    const Scores sc = score(f, all, none, 3.0);
    EXPECT_GE(double(sc.recalled), 0.95 * double(sc.bright));
    // Also fails when nothing is detected outside the clutter, as 0 is not below 0.
    EXPECT_LT(double(sc.false_detections), 0.02 * double(sc.detections));
}

}  // namespace
