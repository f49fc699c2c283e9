// Star measurement, calibration curves and the report photometry, on small
// hand-made pictures and on frames of the real sky rendered with known
// magnitudes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "output/html.hpp"
#include "json_check.hpp"
#include "synth_sky.hpp"

using namespace sorvenna;
namespace sky = sorvenna::testing;
using html::Pair;

namespace {

image::LumaImage flat(std::size_t w, std::size_t h, float v) {
    image::LumaImage p;
    p.width = w;
    p.height = h;
    p.data.assign(w * h, v);
    return p;
}

// A Gaussian star of the given sigma and total flux added at (x, y).
void add_star(image::LumaImage& p, double x, double y, double sigma, double flux) {
    for (std::size_t r = 0; r < p.height; ++r)
        for (std::size_t c = 0; c < p.width; ++c) {
            const double d2 = (double(c) - x) * (double(c) - x) + (double(r) - y) * (double(r) - y);
            if (d2 < 400) p.data[r * p.width + c] += float(flux / (2 * M_PI * sigma * sigma) * std::exp(-d2 / (2 * sigma * sigma)));
        }
}

TEST(StarMeasure, MedianAnnulusProfileAndAperture) {
    EXPECT_EQ(html::finite_median({}), std::nullopt);
    EXPECT_EQ(html::finite_median({NAN, INFINITY}), std::nullopt);
    EXPECT_EQ(html::finite_median({3, NAN, 1, 2}), 2.0);
    EXPECT_EQ(html::finite_median({4, 1, -INFINITY, 3, 2}), 2.5);

    // Large counts take the sampled bracket; each must equal the median of
    // the sorted values, with ties, outliers, sorted input and both parities.
    std::mt19937 rng(3);
    std::normal_distribution<double> sky_noise(1000, 20);
    for (std::size_t n : {255u, 256u, 1271u, 1272u, 4001u}) {
        std::vector<std::vector<double>> shapes(4);
        for (std::size_t i = 0; i < n; ++i) {
            shapes[0].push_back(std::round(sky_noise(rng)));                          // integer data, many ties
            shapes[1].push_back(sky_noise(rng) + (i % 40 == 0 ? 60000 : 0));           // stars in the ring
            shapes[2].push_back(double(i));                                           // already sorted
            shapes[3].push_back(i < n / 2 ? 5.0 : 7.0);                               // two values
        }
        for (const auto& values : shapes) {
            std::vector<double> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            const double want = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
            EXPECT_EQ(html::finite_median(values), want) << n;
        }
    }

    image::LumaImage p = flat(80, 80, 100);
    EXPECT_EQ(html::annulus_values(p, 40, 40, 0, 1).size(), 5u);  // centre and its four neighbours
    // The ring's runs hold exactly the finite pixels a per-pixel distance
    // test keeps, at fractional centres, at the picture's edges, with NaN
    // pixels in the ring and with a hole wider than the ring.
    {
        image::LumaImage q = flat(61, 47, 0);
        for (std::size_t i = 0; i < q.data.size(); ++i) q.data[i] = i % 97 == 0 ? NAN : float(i);
        const double cases[][4] = {{30.3, 20.7, 4.5, 9.2}, {0.5, 0.5, 0, 7}, {60, 46, 3, 11}, {12.5, 30, 5, 5},
                                   {30, 23, 8, 6},         {-3, 10, 0, 5},   {30.49, 23.51, 18, 27}};
        for (const auto& [cx, cy, in, out] : cases) {
            std::vector<double> want;
            for (std::size_t r = 0; r < q.height; ++r)
                for (std::size_t c = 0; c < q.width; ++c) {
                    const double d2 = (double(c) - cx) * (double(c) - cx) + (double(r) - cy) * (double(r) - cy);
                    const float v = q.data[r * q.width + c];
                    if (d2 >= in * in && d2 <= out * out && std::isfinite(v)) want.push_back(v);
                }
            std::vector<double> got = html::annulus_values(q, cx, cy, in, out);
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << cx << "," << cy << " " << in << ".." << out;
        }
    }
    EXPECT_EQ(html::measure_profile(p, 40, 40, 0), std::nullopt);  // flat: no signal

    // A sigma-1 star centred on a pixel: the FWHM is that of the star (the
    // pixel centres are where the positions say).
    add_star(p, 40, 40, 1.0, 5000);
    auto prof = html::measure_profile(p, 40, 40, 0);
    ASSERT_TRUE(prof);
    EXPECT_NEAR(prof->fwhm, 2.3548, 0.03 * 2.3548);
    EXPECT_FALSE(prof->saturated);
    EXPECT_NEAR(prof->background, 100, 1e-3);
    // Saturation: by the level, and never by a level that is 0, negative or NaN.
    for (double level : {0.0, -5.0, double(NAN)}) EXPECT_FALSE(html::measure_profile(p, 40, 40, level)->saturated);
    EXPECT_TRUE(html::measure_profile(p, 40, 40, prof->peak)->saturated);

    // Aperture: the outer annulus must stay inside; a constant annulus
    // gives sigma 1e-6 and an SNR of about sqrt(flux).
    auto ap = html::aperture_photometry(p, 40, 40, 5, 20, 30, 0);
    ASSERT_TRUE(ap);
    EXPECT_NEAR(ap->flux, 5000, 5);
    EXPECT_NEAR(ap->snr, std::sqrt(ap->flux), 1e-3);
    EXPECT_TRUE(html::aperture_photometry(p, 30, 40, 5, 20, 30, 0));
    EXPECT_FALSE(html::aperture_photometry(p, 29.999, 40, 5, 20, 30, 0));
    EXPECT_FALSE(html::aperture_photometry(p, NAN, 40, 5, 20, 30, 0));

    // Flat top: four pixels at the peak flag the star even far below the level.
    image::LumaImage top = flat(40, 40, 10);
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) top.data[(20 + dy) * 40 + 20 + dx] = 500;
    auto t = html::measure_profile(top, 20.5, 20.5, 1e9);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->saturated);

    // No finite annulus pixel: no profile; only two finite aperture pixels: none.
    image::LumaImage holes = flat(80, 80, NAN);
    holes.data[40 * 80 + 40] = 50;
    holes.data[40 * 80 + 41] = 60;
    EXPECT_EQ(html::measure_profile(holes, 40, 40, 0), std::nullopt);
    for (std::size_t i = 0; i < 80; ++i) holes.data[i] = 1;  // a finite top row for the annulus
    EXPECT_EQ(html::aperture_photometry(holes, 40, 40, 3, 30, 39.5, 0), std::nullopt);
}

std::vector<Pair> line_pairs(std::size_t n, double a, double b) {
    std::vector<Pair> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({-10 + 0.1 * double(i), a + b * (-10 + 0.1 * double(i))});
    return out;
}

TEST(CalibrationPrimitives, LineFitIsotonicTangentsHermite) {
    EXPECT_EQ(html::clipped_line_fit(line_pairs(7, 20, 1)), std::nullopt);
    auto exact = html::clipped_line_fit(line_pairs(8, 20, 1));
    ASSERT_TRUE(exact);
    EXPECT_NEAR(exact->a, 20, 1e-9);
    EXPECT_NEAR(exact->rms, 0, 1e-9);
    EXPECT_EQ(exact->kept, 8u);

    auto outlier = line_pairs(20, 20, 1);
    outlier[5].second += 5;
    auto clipped = html::clipped_line_fit(outlier);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->kept, 19u);
    EXPECT_FALSE(clipped->mask[5]);
    EXPECT_NEAR(clipped->b, 1, 1e-9);

    auto nine = line_pairs(9, 20, 1);
    nine[4].second += 5;
    EXPECT_EQ(html::clipped_line_fit(nine)->kept, 9u);  // no residual can pass 3 rms

    // All instrumental magnitudes equal: no line at all (and no infinite rms).
    std::vector<Pair> same(12, Pair{-8, 12});
    for (std::size_t i = 0; i < same.size(); ++i) same[i].second += 0.1 * double(i);
    EXPECT_EQ(html::clipped_line_fit(same), std::nullopt);

    const struct {
        std::vector<double> v, w, want;
    } iso[] = {
        {{3, 1, 2}, {1, 1, 1}, {2, 2, 2}},
        {{1, 2, 3}, {1, 1, 1}, {1, 2, 3}},
        {{3, 5, 1}, {1, 0, 1}, {2, 2, 2}},         // weight 0 takes no part, but lies in a block
        {{NAN, 2, 1}, {1, 1, 1}, {0, 1.5, 1.5}},   // a NaN value neither
    };
    for (const auto& c : iso) EXPECT_EQ(html::isotonic_fit(c.v, c.w), c.want);

    const std::vector<Pair> straight = {{0, 1}, {1, 3}, {2, 5}, {4, 9}};
    for (double m : html::monotone_tangents(straight)) EXPECT_DOUBLE_EQ(m, 2);
    const std::vector<Pair> turn = {{0, 0}, {1, 1}, {2, 1}, {3, 2}};
    const auto tm = html::monotone_tangents(turn);
    EXPECT_EQ(tm[1], 0);
    EXPECT_EQ(tm[2], 0);
    EXPECT_TRUE(html::monotone_tangents(std::vector<Pair>{{0, 0}}).empty());

    const auto t = html::monotone_tangents(straight);
    EXPECT_DOUBLE_EQ(html::hermite_eval(straight, t, 1), 3);
    EXPECT_DOUBLE_EQ(html::hermite_eval(straight, t, -1), -1);
    EXPECT_DOUBLE_EQ(html::hermite_eval(straight, t, 5), 11);
    EXPECT_TRUE(std::isnan(html::hermite_eval(straight, std::vector<double>{1, 2}, 1)));
    EXPECT_TRUE(std::isinf(html::curve_rms(std::vector<Pair>{{1, NAN}}, straight, t)));

    html::CalibrationModel m;
    m.kind = "spline";
    m.zp = 20;
    m.slope = 1;
    m.knots = {{0, 0}};
    m.tangents = {1};
    EXPECT_EQ(m.eval(2), 22);  // one knot: the line
    m.knots = {{0, 0}, {1, 1}, {2, 2}};
    m.tangents = {1, 1};
    EXPECT_EQ(m.eval(2), 22);  // tangents do not match the knots
}

TEST(CalibrationCurves, LineOrSplineAndWideRange) {
    // A stretched response (V grows as a power of the instrumental magnitude)
    // is followed by the spline; a line stays a line; 39 inliers never try.
    std::vector<Pair> bent, straight;
    for (int i = 0; i < 400; ++i) {
        const double x = -12 + 6.0 * i / 399;
        bent.push_back({x, 8 + 0.08 * (x + 12) * (x + 12) * (x + 12)});
        straight.push_back({x, 20 + x + 0.01 * std::sin(i)});
    }
    auto bf = html::clipped_line_fit(bent);
    ASSERT_TRUE(bf);
    const auto spline = html::line_or_spline(*bf, bent);
    EXPECT_EQ(spline.kind, "spline");
    EXPECT_EQ(spline.knots.size(), 10u);
    EXPECT_LT(spline.rms, 0.5 * bf->rms);
    const auto line = html::line_or_spline(*html::clipped_line_fit(straight), straight);
    EXPECT_EQ(line.kind, "linear");
    EXPECT_NEAR(line.slope, 1, 1e-3);
    std::vector<Pair> few(bent.begin(), bent.begin() + 39);
    EXPECT_EQ(html::line_or_spline(*html::clipped_line_fit(few), few).kind, "linear");

    auto wide = html::wide_range_curve(bent);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->kind, "spline");
    EXPECT_EQ(wide->n, bent.size());
    for (std::size_t i = 1; i < wide->knots.size(); ++i) EXPECT_GT(wide->knots[i].second, wide->knots[i - 1].second);
    EXPECT_EQ(html::wide_range_curve(std::span(bent).first(29)), std::nullopt);
    std::vector<Pair> narrow;  // V 12.0 .. 13.2 fills three bins
    for (int i = 0; i < 60; ++i) narrow.push_back({-8 + 0.02 * i, 12 + 0.02 * i});
    EXPECT_EQ(html::wide_range_curve(narrow), std::nullopt);
}

// ---- report photometry on rendered skies ----

struct Field {
    sky::Frame frame;
    image::LumaImage picture;
    std::vector<html::FieldStar> stars;
    std::vector<html::CatalogTarget> targets;
    std::vector<detect::DetectedStar> detected;
};

// A linear ADU frame of the real sky with saturated bright stars; the
// targets are the rendered catalogue stars, the detections their positions.
Field rendered_field(double fwhm = 3.0, double power = 1.0) {
    sky::Scene scene;
    scene.camera = {.ra_deg = 83.8, .dec_deg = -5.4, .scale_arcsec = 15};
    scene.width = 1200;
    scene.height = 900;
    scene.psf = {sky::PsfShape::Gaussian, fwhm};
    scene.background = 100;
    scene.read_noise = 5;
    scene.gain = 1;
    scene.flux_mag10 = 60000;  // saturated below about magnitude 7.5
    scene.saturation = 60000;
    Field f;
    f.frame = sky::render(scene);
    f.picture.width = f.frame.width;
    f.picture.height = f.frame.height;
    f.picture.data = f.frame.pixels;
    if (power != 1.0)
        for (float& v : f.picture.data) v = float(65535 * std::pow(std::max(v, 0.0f) / 65535.0, power));
    for (std::size_t i = 0; i < f.frame.stars.size(); ++i) {
        const auto& t = f.frame.stars[i];
        if (!t.inside) continue;
        f.stars.push_back({"star", t.ra_deg, t.dec_deg, i + 1, float(t.mag)});
        f.detected.push_back({t.x, t.y, t.flux});
    }
    for (std::size_t i = 0; i < f.stars.size(); ++i)
        f.targets.push_back({f.detected[i].x, f.detected[i].y, &f.stars[i]});
    return f;
}

double member(const std::string& json, const std::string& key, std::size_t from = 0) {
    const auto at = json.find("\"" + key + "\":", from);
    return at == std::string::npos ? NAN : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

struct MeasRow {
    double x, y, cv;
    bool sat;
};

std::vector<MeasRow> meas_rows(const std::string& meas) {
    std::vector<MeasRow> rows;
    for (std::size_t at = meas.find("{\"x\""); at != std::string::npos; at = meas.find("{\"x\"", at + 1))
        rows.push_back({member(meas, "x", at), member(meas, "y", at), member(meas, "cv", at),
                        member(meas, "sat", at) == 1});
    return rows;
}

// Catalogue magnitude of the rendered star nearest to (x, y).
const sky::TruthStar* truth_at(const sky::Frame& f, double x, double y) {
    const sky::TruthStar* best = nullptr;
    double bd = 0.6;
    for (const auto& t : f.stars) {
        const double d = std::hypot(t.x - x, t.y - y);
        if (d < bd) bd = d, best = &t;
    }
    return best;
}

// No other rendered star within 10 px (a blend is no fault of the calibration).
bool isolated(const sky::Frame& f, const sky::TruthStar& t) {
    for (const auto& o : f.stars)
        if (&o != &t && std::hypot(o.x - t.x, o.y - t.y) < 10) return false;
    return true;
}

double spearman(std::vector<double> a, std::vector<double> b) {
    auto ranks = [](const std::vector<double>& v) {
        std::vector<std::size_t> idx(v.size());
        std::iota(idx.begin(), idx.end(), 0);
        std::sort(idx.begin(), idx.end(), [&](auto i, auto j) { return v[i] < v[j]; });
        std::vector<double> r(v.size());
        for (std::size_t k = 0; k < idx.size(); ++k) r[idx[k]] = double(k);
        return r;
    };
    const auto ra = ranks(a), rb = ranks(b);
    const double n = double(a.size());
    double d2 = 0;
    for (std::size_t i = 0; i < ra.size(); ++i) d2 += (ra[i] - rb[i]) * (ra[i] - rb[i]);
    return 1 - 6 * d2 / (n * (n * n - 1));
}

TEST(ReportPhotometry, LinearFrameCalibratesToTheCatalogue) {
    const Field f = rendered_field(3.0);
    const auto r = html::report_photometry(f.picture, f.targets, f.detected);
    ASSERT_TRUE(testkit::valid_json(std::vector<std::string>{r.phot, r.meas})) << r.phot;
    ASSERT_TRUE(r.phot.starts_with("{\"ok\":true")) << r.phot;
    EXPECT_NE(r.phot.find("\"model\":\"linear\""), std::string::npos) << r.phot;
    EXPECT_NEAR(member(r.phot, "slope"), 1, 0.03) << r.phot;
    EXPECT_LE(member(r.phot, "rms"), 0.05) << r.phot;
    EXPECT_NEAR(member(r.phot, "fwhm"), 3.0, 0.03 * 3.0) << r.phot;
    EXPECT_GT(member(r.phot, "sat"), 0) << r.phot;

    std::vector<double> err;
    std::size_t saturated = 0, flagged = 0;
    for (const auto& m : meas_rows(r.meas)) {
        const auto* t = truth_at(f.frame, m.x, m.y);
        ASSERT_TRUE(t);
        if (t->saturated) {
            ++saturated;
            flagged += m.sat;
        } else if (!m.sat) {
            err.push_back(std::abs(m.cv - t->mag));
        }
    }
    ASSERT_GT(err.size(), 50u);
    std::nth_element(err.begin(), err.begin() + err.size() / 2, err.end());
    EXPECT_LE(err[err.size() / 2], 0.05);
    ASSERT_GT(saturated, 0u);
    EXPECT_EQ(flagged, saturated);
}

TEST(ReportPhotometry, StretchedFrameStillFollowsTheCatalogue) {
    const Field f = rendered_field(3.0, 0.45);
    const auto r = html::report_photometry(f.picture, f.targets, f.detected);
    ASSERT_TRUE(r.phot.starts_with("{\"ok\":true")) << r.phot;
    EXPECT_TRUE(r.phot.find("\"model\":\"spline\"") != std::string::npos ||
                r.phot.find("slope is far from 1.0") != std::string::npos)
        << r.phot;
    std::vector<double> cv, truth;
    for (const auto& m : meas_rows(r.meas)) {
        const auto* t = truth_at(f.frame, m.x, m.y);
        if (!t || t->saturated || !isolated(f.frame, *t)) continue;
        cv.push_back(m.cv);
        truth.push_back(t->mag);
    }
    ASSERT_GT(cv.size(), 50u);
    EXPECT_GE(spearman(cv, truth), 0.98);
}

TEST(ReportPhotometry, FailureFormsAndNonFiniteInput) {
    const html::FieldStar star{"s", 0, 0, 1, 10};
    const std::vector<html::CatalogTarget> one = {{50, 50, &star}};
    image::LumaImage nan100 = flat(10, 10, NAN);
    image::LumaImage finite99 = nan100, finite100 = nan100;
    for (int i = 0; i < 99; ++i) finite99.data[i] = 1;
    for (int i = 0; i < 100; ++i) finite100.data[i] = 1;
    const struct {
        const image::LumaImage picture;
        std::vector<html::CatalogTarget> targets;
        std::string want;
    } cases[] = {
        {flat(100, 100, 1), {}, "{\"ok\":false,\"warn\":\"No catalog stars available for calibration.\"}"},
        {image::LumaImage{}, one, "{\"ok\":false,\"warn\":\"No catalog stars available for calibration.\"}"},
        {nan100, one, "{\"ok\":false,\"warn\":\"No usable pixel data for photometry.\"}"},
        {finite99, one, "{\"ok\":false,\"warn\":\"No usable pixel data for photometry.\"}"},
        {finite100, one,
         "{\"ok\":false,\"n\":0,\"cal\":0,\"r\":4.50,\"rin\":18.00,\"rout\":27.00,\"fwhm\":3.00,"
         "\"warn\":\"Not enough catalog stars for calibration.\"}"},
    };
    for (const auto& c : cases) {
        const std::vector<detect::DetectedStar> det = {{5, 5, 1}};
        const auto r = html::report_photometry(c.picture, c.targets, det);
        EXPECT_EQ(r.phot, c.want);
        EXPECT_EQ(r.meas, "[]");
        EXPECT_TRUE(r.per_star.empty());
    }

    // Stars that all measure alike, in a picture with NaN and infinite
    // pixels: no calibration, and no block holds NaN or infinity.
    image::LumaImage p = flat(400, 400, 100);
    std::vector<html::FieldStar> stars;
    for (int i = 0; i < 40; ++i) stars.push_back({"s", 0, 0, std::uint64_t(i + 1), float(8 + 0.2 * i)});
    std::vector<html::CatalogTarget> targets;
    for (int i = 0; i < 40; ++i) {
        const double x = 50 + 40 * (i % 8), y = 60 + 70 * (i / 8);
        add_star(p, x, y, 1.2, 20000);
        targets.push_back({x, y, &stars[i]});
    }
    for (std::size_t i = 0; i < p.data.size(); i += 97) p.data[i] = i % 2 ? NAN : INFINITY;
    const std::vector<detect::DetectedStar> det = {{50, 60, 1}};
    const auto r = html::report_photometry(p, targets, det);
    for (const std::string& text : {r.phot, r.meas}) {
        EXPECT_TRUE(testkit::valid_json(text)) << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
    EXPECT_TRUE(r.phot.starts_with("{\"ok\":false,\"n\":")) << r.phot;
}

}  // namespace
