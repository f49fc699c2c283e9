// synth-frame: renders a set of synthetic sky frames of the real catalogue with
// known truth, for the solve and hint benchmarks.
//
//   synth-frame --out-dir DIR [--kind narrow|wide] [--count N] [--seed S]
//               [--fov-min DEG] [--fov-max DEG] [--fovs DEG,DEG,...]
//               [--width PX] [--height PX] [--format fits|png] [--header-hints]
//               [--k1-min K] [--k1-max K] [--wobble-max PX] [--stars-out]
//               [--ra DEG --dec DEG [--rotation DEG] [--mirrored]] [--landscape]
//               [--caption] [--background ADU] [--fwhm PX]
//               [--sky bundled|deep] [--mag-limit MAG] [--field-widths DEG,...]
//               [--width-min PX --width-max PX] [--corner-px PX] [--min-abs-b DEG]
//   synth-frame --out-dir DIR --kind fisheye [--count N] [--fovs DEG,...]
//               [--laws equidistant,equisolid,stereographic,polynomial]
//               [--centre-max PX] [--all-sky]
//   synth-frame --out-dir DIR --kind panorama [--count N] [--spans DEG,...]
//               [--laws plate-carree,tangent,mercator]
//   synth-frame --out-dir DIR --kind arch-panorama|arch-fisheye|fisheye-landscape
//               [--count N] [--width PX] [--height PX] [--no-milky-way] [--lit]
//
// narrow (default): 2048 x 1536 frames, diagonal fields log-uniform between
// --fov-min and --fov-max (1.5 and 10 degrees), no lens distortion.
// --sky deep renders the deeper catalogue (stars-tycho2, to about magnitude
// 12) in place of the bundled one, --mag-limit only stars at most that faint
// (the faint stars' peak SNR is then drawn at that magnitude rather than at
// 10.4). --field-widths renders --count frames for each field across the
// frame's width (degrees) in place of the diagonal range; --width-min and
// --width-max draw each frame's width in pixels, 3:2 or 4:3; --corner-px adds
// a smooth polynomial distortion (a cubic radial and a quadratic non-radial
// term, as a SIP fit would model) that moves the corners by up to that many
// pixels; --min-abs-b keeps random pointings at least that far from the
// galactic plane.
// wide: 6000 x 4000 frames, --count frames for each diagonal field of --fovs
// (20 and 40 degrees), radial k1 uniform in [--k1-min, --k1-max] (-0.25 to
// -0.05) and a non-radial term up to --wobble-max pixels. k1 is the lens
// coefficient in focal-length units: a star at angle theta off the axis lands
// at f tan(theta) (1 + k1 tan^2(theta)) pixels from the centre, f the focal
// length in pixels of the ideal TAN camera.
// Pointings are uniform over the sphere, rotations uniform, half mirrored,
// unless --ra and --dec fix the pointing. Frames are DIR/frame-NNN.fits (or
// .png); DIR/truth.json lists every frame with its truth (the optical axis is
// the frame centre). --header-hints adds RA, DEC, FOCALLEN, XPIXSZ and YPIXSZ
// cards to FITS frames; --stars-out writes DIR/frame-NNN.stars.csv with the
// rendered stars. --landscape puts ground with lights under a horizon in the
// lower third of every frame and a glow above it; --caption writes a line of
// bright text near the top; --background sets the sky level (a low one makes
// a dark, unstretched frame) and --fwhm the stars' width. truth.json gives
// each frame's "horizon_y", the highest row of ground (the height without a
// landscape).
// fisheye: 6000 x 4000 full-frame fisheye frames, --count for each law of
// --laws (equidistant, equisolid, stereographic) and field across the
// diagonal of --fovs (120, 150, 180), optical centres up to --centre-max px
// (15) off the frame centre; --all-sky adds a circular 180-degree frame
// looking at a random zenith with its horizon ring.
// panorama: cylindrical panoramas 7200 px wide about a random zenith,
// --count for each altitude law of --laws (plate-carree, tangent, mercator)
// and azimuth span of --spans (180, 240, 300, 360), both hands in turn,
// every other one with a dark hilly foreground below the horizon.
// arch-panorama, arch-fisheye, fisheye-landscape: Milky Way landscapes under
// random observers' skies, --count frames (20), described in synth_scenes.hpp;
// --no-milky-way renders the same skies without the Milky Way and --lit a
// lit ground with bright point-like lights in place of the dark one.
// Every frame also gets DIR/frame-NNN.grid.csv: x, y, ra_deg, dec_deg of a
// 48 x 32 grid of the pixels that show sky (the truth the wide sets are
// judged on).
#include <new>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "frame_io.hpp"
#include "landscapes.hpp"
#include "synth_sky.hpp"
#include "suite_values.hpp"

namespace {

namespace sky = sorvenna::testing;
using synth::json_string;
using synth::write_grid_frame;
using synth::write_text;
constexpr double kPixelUm = 3.76;  // pixel pitch written into the header hints

struct Options {
    std::string out_dir;
    std::string kind = "narrow";
    int count = 10;
    std::uint64_t seed = 1;
    std::optional<double> fov_min, fov_max;
    std::vector<double> fovs;
    std::optional<std::size_t> width, height;
    std::string format = "fits";
    bool header_hints = false;
    bool stars_out = false;
    bool landscape = false;
    bool caption = false;
    std::optional<double> background, fwhm;
    std::optional<double> k1_min, k1_max, wobble_max;
    std::optional<double> ra, dec;
    double rotation = 0;
    bool mirrored = false;
    std::vector<std::string> laws;
    std::vector<double> spans;
    double centre_max = 15;
    bool all_sky = false;
    bool no_milky_way = false;
    bool lit = false;
    bool count_given = false;
    sky::StarSet stars = sky::StarSet::Bundled;
    std::optional<double> mag_limit;
    std::vector<double> field_widths;
    std::optional<double> width_min, width_max;
    double corner_px = 0;
    double min_abs_b = 0;
};

// Comma-separated items.
std::vector<std::string> split_list(const std::string& v) {
    std::vector<std::string> out;
    std::string item;
    for (std::size_t k = 0; k <= v.size(); ++k) {
        if (k == v.size() || v[k] == ',') {
            out.push_back(item);
            item.clear();
        } else {
            item += v[k];
        }
    }
    return out;
}

void usage() {
    std::fputs(
        "usage: synth-frame --out-dir DIR [--kind narrow|wide] [--count N] [--seed S]\n"
        "                   [--fov-min DEG] [--fov-max DEG] [--fovs DEG,DEG,...]\n"
        "                   [--width PX] [--height PX] [--format fits|png] [--header-hints]\n"
        "                   [--k1-min K] [--k1-max K] [--wobble-max PX] [--stars-out] [--landscape]\n"
        "                   [--caption] [--background ADU] [--fwhm PX]\n"
        "                   [--ra DEG --dec DEG [--rotation DEG] [--mirrored]]\n"
        "                   [--sky bundled|deep] [--mag-limit MAG] [--field-widths DEG,...]\n"
        "                   [--width-min PX --width-max PX] [--corner-px PX] [--min-abs-b DEG]\n"
        "       synth-frame --out-dir DIR --kind arch-panorama|arch-fisheye|fisheye-landscape\n"
        "                   [--count N] [--width PX] [--height PX] [--no-milky-way] [--lit]\n"
        "  --k1-min/--k1-max: radial lens coefficient in focal-length units\n"
        "  (r = f tan(theta) (1 + k1 tan^2(theta))); wide default -0.25 to -0.05\n",
        stderr);
}

std::optional<double> parse_real(const std::string& s) {
    try {
        std::size_t used = 0;
        const double v = std::stod(s, &used);
        if (used != s.size() || !std::isfinite(v)) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                fmt::print(stderr, "synth-frame: missing value after {}\n", a);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        auto real = [&](std::optional<double>& out) {
            auto v = value();
            if (!v) return false;
            out = parse_real(*v);
            if (!out) fmt::print(stderr, "synth-frame: bad number for {}: {}\n", a, *v);
            return out.has_value();
        };
        std::optional<double> r;
        if (a == "--out-dir") {
            auto v = value();
            if (!v) return std::nullopt;
            o.out_dir = *v;
        } else if (a == "--kind") {
            auto v = value();
            if (!v) return std::nullopt;
            if (*v != "narrow" && *v != "wide" && *v != "fisheye" && *v != "panorama" && !synth::is_landscape_kind(*v)) {
                fmt::print(stderr,
                           "synth-frame: --kind is narrow, wide, fisheye, panorama, arch-panorama, arch-fisheye or "
                           "fisheye-landscape\n");
                return std::nullopt;
            }
            o.kind = *v;
        } else if (a == "--format") {
            auto v = value();
            if (!v) return std::nullopt;
            if (*v != "fits" && *v != "png") {
                fmt::print(stderr, "synth-frame: --format is fits or png\n");
                return std::nullopt;
            }
            o.format = *v;
        } else if (a == "--count" || a == "--seed" || a == "--width" || a == "--height") {
            if (!real(r) || *r < 1 || *r > 1e9 || *r != std::floor(*r)) {
                fmt::print(stderr, "synth-frame: {} needs a positive whole number\n", a);
                return std::nullopt;
            }
            if (a == "--count") {
                o.count = int(*r);
                o.count_given = true;
            }
            if (a == "--seed") o.seed = std::uint64_t(*r);
            if (a == "--width") o.width = std::size_t(*r);
            if (a == "--height") o.height = std::size_t(*r);
        } else if (a == "--fov-min") {
            if (!real(o.fov_min)) return std::nullopt;
        } else if (a == "--fov-max") {
            if (!real(o.fov_max)) return std::nullopt;
        } else if (a == "--fovs") {
            auto v = value();
            if (!v) return std::nullopt;
            std::string item;
            for (std::size_t k = 0; k <= v->size(); ++k) {
                if (k == v->size() || (*v)[k] == ',') {
                    auto f = parse_real(item);
                    if (!f || *f <= 0 || *f > 360) {
                        fmt::print(stderr, "synth-frame: bad field in --fovs: '{}'\n", item);
                        return std::nullopt;
                    }
                    o.fovs.push_back(*f);
                    item.clear();
                } else {
                    item += (*v)[k];
                }
            }
        } else if (a == "--laws") {
            auto v = value();
            if (!v) return std::nullopt;
            o.laws = split_list(*v);
        } else if (a == "--spans") {
            auto v = value();
            if (!v) return std::nullopt;
            for (const auto& item : split_list(*v)) {
                auto f = parse_real(item);
                if (!f || *f < 10 || *f > 360) {
                    fmt::print(stderr, "synth-frame: bad span in --spans: '{}'\n", item);
                    return std::nullopt;
                }
                o.spans.push_back(*f);
            }
        } else if (a == "--sky") {
            auto v = value();
            if (!v) return std::nullopt;
            if (*v != "bundled" && *v != "deep") {
                fmt::print(stderr, "synth-frame: --sky is bundled or deep\n");
                return std::nullopt;
            }
            o.stars = *v == "deep" ? sky::StarSet::Deep : sky::StarSet::Bundled;
        } else if (a == "--mag-limit") {
            if (!real(o.mag_limit)) return std::nullopt;
        } else if (a == "--field-widths") {
            auto v = value();
            if (!v) return std::nullopt;
            for (const auto& item : split_list(*v)) {
                auto f = parse_real(item);
                if (!f || *f <= 0 || *f >= 170) {
                    fmt::print(stderr, "synth-frame: bad field in --field-widths: '{}'\n", item);
                    return std::nullopt;
                }
                o.field_widths.push_back(*f);
            }
        } else if (a == "--width-min" || a == "--width-max") {
            if (!real(r) || *r < 16 || *r > 1e5) {
                fmt::print(stderr, "synth-frame: {} needs a width of 16 to 100000 px\n", a);
                return std::nullopt;
            }
            (a == "--width-min" ? o.width_min : o.width_max) = *r;
        } else if (a == "--corner-px") {
            if (!real(r) || *r < 0 || *r > 100) {
                fmt::print(stderr, "synth-frame: --corner-px needs 0 to 100 px\n");
                return std::nullopt;
            }
            o.corner_px = *r;
        } else if (a == "--min-abs-b") {
            if (!real(r) || *r < 0 || *r >= 90) {
                fmt::print(stderr, "synth-frame: --min-abs-b needs 0 to 90 degrees\n");
                return std::nullopt;
            }
            o.min_abs_b = *r;
        } else if (a == "--centre-max") {
            if (!real(r) || *r < 0) return std::nullopt;
            o.centre_max = *r;
        } else if (a == "--all-sky") {
            o.all_sky = true;
        } else if (a == "--no-milky-way") {
            o.no_milky_way = true;
        } else if (a == "--lit") {
            o.lit = true;
        } else if (a == "--k1-min") {
            if (!real(o.k1_min)) return std::nullopt;
        } else if (a == "--k1-max") {
            if (!real(o.k1_max)) return std::nullopt;
        } else if (a == "--wobble-max") {
            if (!real(o.wobble_max)) return std::nullopt;
        } else if (a == "--ra") {
            if (!real(o.ra)) return std::nullopt;
        } else if (a == "--dec") {
            if (!real(o.dec)) return std::nullopt;
        } else if (a == "--rotation") {
            if (!real(r)) return std::nullopt;
            o.rotation = *r;
        } else if (a == "--mirrored") {
            o.mirrored = true;
        } else if (a == "--header-hints") {
            o.header_hints = true;
        } else if (a == "--stars-out") {
            o.stars_out = true;
        } else if (a == "--landscape") {
            o.landscape = true;
        } else if (a == "--caption") {
            o.caption = true;
        } else if (a == "--background") {
            if (!real(o.background)) return std::nullopt;
        } else if (a == "--fwhm") {
            if (!real(o.fwhm)) return std::nullopt;
        } else if (a == "-h" || a == "--help") {
            usage();
            std::exit(0);
        } else {
            fmt::print(stderr, "synth-frame: unknown argument: {}\n", a);
            return std::nullopt;
        }
    }
    if (o.out_dir.empty()) {
        fmt::print(stderr, "synth-frame: --out-dir is required\n");
        return std::nullopt;
    }
    if (o.width_min.has_value() != o.width_max.has_value() || (o.width_min && *o.width_min > *o.width_max)) {
        fmt::print(stderr, "synth-frame: --width-min and --width-max go together, the first not above the second\n");
        return std::nullopt;
    }
    const bool deep_options = o.stars != sky::StarSet::Bundled || o.mag_limit || !o.field_widths.empty() ||
                              o.width_min || o.corner_px > 0 || o.min_abs_b > 0;
    if (deep_options && o.kind != "narrow") {
        fmt::print(stderr, "synth-frame: --sky, --mag-limit, --field-widths, --width-min/--width-max, --corner-px "
                           "and --min-abs-b go with narrow frames\n");
        return std::nullopt;
    }
    if (o.ra.has_value() != o.dec.has_value()) {
        fmt::print(stderr, "synth-frame: --ra and --dec go together\n");
        return std::nullopt;
    }
    if (o.dec && std::fabs(*o.dec) > 90) {
        fmt::print(stderr, "synth-frame: --dec must lie in [-90, 90]\n");
        return std::nullopt;
    }
    const bool wide_kind = o.kind == "fisheye" || o.kind == "panorama";
    for (double f : o.fovs)
        if (!wide_kind && f >= 170) {
            fmt::print(stderr, "synth-frame: fields of {} frames lie below 170 degrees\n", o.kind);
            return std::nullopt;
        }
    const std::vector<std::string> fisheye_laws{"equidistant", "equisolid", "stereographic", "polynomial"};
    const std::vector<std::string> pano_laws{"plate-carree", "tangent", "mercator"};
    for (const auto& l : o.laws) {
        const auto& known = o.kind == "panorama" ? pano_laws : fisheye_laws;
        if (std::find(known.begin(), known.end(), l) == known.end() || !wide_kind) {
            fmt::print(stderr, "synth-frame: unknown law for {} frames: '{}'\n", o.kind, l);
            return std::nullopt;
        }
    }
    return o;
}

std::string sexagesimal(double v, double unit_per_deg, bool sign) {
    const bool neg = v < 0;
    double a = std::fabs(v) * unit_per_deg;
    int d = int(a);
    a = (a - d) * 60;
    int m = int(a);
    double s = (a - m) * 60;
    if (s >= 59.995) { s = 0; if (++m == 60) { m = 0; ++d; } }
    return fmt::format("{}{:02d} {:02d} {:05.2f}", sign ? (neg ? "-" : "+") : "", d, m, s);
}

// Catalogue stars whose centre lands in the frame.
// A landscape under the sky: ground below a hilly horizon in the lower
// third (the stars there hidden), a glow of light pollution above it and
// saturated lights on the ground.
// Returns the highest point of the horizon (the smallest row of ground).
double add_landscape(std::vector<float>& px, std::size_t w, std::size_t h, double background, double saturation,
                     std::uint64_t seed) {
    std::mt19937_64 rng(seed ^ 0x5eed1a4d);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> noise(0.0, 6.0);
    const double phase = 6.283 * uni(rng);
    std::vector<double> horizon(w);
    for (std::size_t x = 0; x < w; ++x) {
        const double u = double(x) / double(w);
        horizon[x] = double(h) * (0.72 + 0.05 * std::sin(6.283 * 1.3 * u + phase) + 0.02 * std::sin(6.283 * 7 * u));
    }
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            float& v = px[y * w + x];
            const double d = horizon[x] - double(y);
            if (d > 0)
                v += float(0.6 * background * std::exp(-d / (0.08 * double(h))));
            else
                v = float(0.35 * background + noise(rng));
        }
    const int lights = 60;
    for (int k = 0; k < lights; ++k) {
        const double cx = uni(rng) * double(w);
        const std::size_t col = std::min(w - 1, std::size_t(cx));
        const double cy = horizon[col] + 5 + uni(rng) * 0.12 * double(h);
        const double sig = 1.5 + 3 * uni(rng);
        const int r = int(4 * sig);
        for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx) {
                const long x = long(cx) + dx, y = long(cy) + dy;
                if (x < 0 || y < 0 || x >= long(w) || y >= long(h)) continue;
                const double q = std::exp(-(dx * dx + dy * dy) / (2 * sig * sig));
                float& v = px[std::size_t(y) * w + std::size_t(x)];
                v = float(std::min(saturation, double(v) + 2 * saturation * q));
            }
    }
    return *std::min_element(horizon.begin(), horizon.end());
}

std::size_t stars_in_frame(const sky::Scene& s) {
    std::size_t n = 0;
    const double w = double(s.width), h = double(s.height);
    for (const sky::CatalogStar& c : sky::star_catalog(s.stars)) {
        if (c.mag > s.mag_limit) continue;
        const auto p = sky::sky_to_pixel(s.camera, s.width, s.height, c.ra_deg, c.dec_deg);
        if (p && p->x >= -0.5 && p->x < w - 0.5 && p->y >= -0.5 && p->y < h - 0.5) ++n;
    }
    return n;
}

// The fisheye and panorama sets.
int render_wide_models(const Options& o) {
    const bool fisheye = o.kind == "fisheye";
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    struct Plan {
        std::string law;
        double field;  // diagonal field or azimuth span
        bool all_sky = false;
    };
    std::vector<Plan> plans;
    const std::vector<std::string> laws =
        !o.laws.empty() ? o.laws
        : fisheye       ? std::vector<std::string>{"equidistant", "equisolid", "stereographic"}
                        : std::vector<std::string>{"plate-carree", "tangent", "mercator"};
    const std::vector<double> fields = fisheye ? (o.fovs.empty() ? std::vector<double>{120, 150, 180} : o.fovs)
                                               : (o.spans.empty() ? std::vector<double>{180, 240, 300, 360} : o.spans);
    for (const auto& l : laws)
        for (double f : fields)
            for (int k = 0; k < o.count; ++k) plans.push_back({l, f});
    if (fisheye && o.all_sky) plans.push_back({"equidistant", 180, true});

    std::string truth = "[\n";
    for (std::size_t n = 0; n < plans.size(); ++n) {
        const Plan& plan = plans[n];
        sky::Scene s;
        sky::Camera& cam = s.camera;
        const double ra = o.ra.value_or(360 * uni(rng));
        const double dec = o.dec.value_or(std::asin(2 * uni(rng) - 1) * 180 / std::numbers::pi);
        const bool mirrored = uni(rng) < 0.5;
        if (fisheye) {
            cam.projection = sky::Projection::Fisheye;
            cam.ra_deg = ra;
            cam.dec_deg = dec;
            cam.rotation_deg = 360 * uni(rng);
            cam.mirrored = mirrored;
            auto& L = cam.fisheye;
            L.law = plan.law == "equisolid"       ? sky::FisheyeLaw::Equisolid
                    : plan.law == "stereographic" ? sky::FisheyeLaw::Stereographic
                    : plan.law == "polynomial"    ? sky::FisheyeLaw::Polynomial
                                                  : sky::FisheyeLaw::Equidistant;
            if (L.law == sky::FisheyeLaw::Polynomial) {
                L.a3 = -0.04 + 0.06 * uni(rng);
                L.a5 = 0.004 * (uni(rng) - 0.5);
            }
            L.field_deg = plan.field;
            const double off = o.centre_max * std::sqrt(uni(rng)), ang = 2 * std::numbers::pi * uni(rng);
            L.centre_dx = off * std::cos(ang);
            L.centre_dy = off * std::sin(ang);
            if (plan.all_sky) {
                L.circular = true;
                L.horizon_deg = 88;
            }
            s.width = o.width.value_or(6000);
            s.height = o.height.value_or(4000);
        } else {
            cam.projection = sky::Projection::Cylinder;
            auto& P = cam.panorama;
            P.law = plan.law == "tangent" ? sky::CylinderLaw::Tangent
                    : plan.law == "mercator" ? sky::CylinderLaw::Mercator
                                             : sky::CylinderLaw::PlateCarree;
            P.zenith_ra_deg = ra;
            P.zenith_dec_deg = dec;
            P.azimuth_deg = 360 * uni(rng);
            P.span_deg = plan.field;
            P.mirrored = n % 2 == 1;
            P.alt_min_deg = -12 + 6 * uni(rng);
            P.alt_max_deg = 50 + 15 * uni(rng);
            P.foreground = n % 4 >= 2;
            P.horizon_deg = 2 * uni(rng);
            P.hills_deg = P.foreground ? 2 + 4 * uni(rng) : 0;
            s.width = o.width.value_or(7200);
            // Square pixels at the horizon: the law's range over the frame
            // height at the azimuth scale (plate carree in degrees as they
            // stand, the other laws through their row law).
            const double rows =
                P.law == sky::CylinderLaw::PlateCarree
                    ? (P.alt_max_deg - P.alt_min_deg) / P.span_deg
                    : (sky::alt_law(P.law, P.alt_max_deg * std::numbers::pi / 180) -
                       sky::alt_law(P.law, P.alt_min_deg * std::numbers::pi / 180)) /
                          (P.span_deg * std::numbers::pi / 180);
            s.height = o.height.value_or(std::size_t(std::lround(double(s.width) * rows)));
        }
        s.psf.shape = uni(rng) < 0.5 ? sky::PsfShape::Gaussian : sky::PsfShape::Moffat;
        s.psf.fwhm_px = 2.5 + 2.0 * uni(rng);
        s.background = 800 + 600 * uni(rng);
        s.read_noise = 8;
        s.gain = 1.0;
        s.saturation = 65535;
        s.seed = o.seed * 1000003 + n;
        s.flux_mag10 = sky::flux_for_peak_snr(s, 6 + 14 * uni(rng), 10.4);
        const sky::Frame f = sky::render(s);

        const auto files = write_grid_frame(o.out_dir, n, o.format, f, s.saturation);
        if (!files) return 1;
        const std::string& file = files->file;
        const std::string& grid_file = files->grid_file;
        const std::size_t inside = files->stars_inside;
        if (fisheye) {
            const auto& L = cam.fisheye;
            truth += fmt::format(
                " {{\"file\": {}, \"grid\": {}, \"width\": {}, \"height\": {}, \"projection\": \"fisheye\", "
                "\"law\": {}, \"field_deg\": {:.3f}, \"circular\": {}, \"axis_ra_deg\": {:.6f}, "
                "\"axis_dec_deg\": {:.6f}, \"rotation_deg\": {:.4f}, \"mirrored\": {}, \"centre_dx\": {:.3f}, "
                "\"centre_dy\": {:.3f}, \"a3\": {:.6f}, \"a5\": {:.6f}, \"stars_inside\": {}}}{}\n",
                json_string(file), json_string(grid_file), s.width, s.height, json_string(plan.law), L.field_deg,
                L.circular ? "true" : "false", cam.ra_deg, cam.dec_deg, cam.rotation_deg, cam.mirrored ? "true" : "false",
                L.centre_dx, L.centre_dy, L.a3, L.a5, inside, n + 1 < plans.size() ? "," : "");
        } else {
            const auto& P = cam.panorama;
            truth += fmt::format(
                " {{\"file\": {}, \"grid\": {}, \"width\": {}, \"height\": {}, \"projection\": \"cylinder\", "
                "\"law\": {}, \"span_deg\": {:.3f}, \"zenith_ra_deg\": {:.6f}, \"zenith_dec_deg\": {:.6f}, "
                "\"azimuth_deg\": {:.4f}, \"alt_min_deg\": {:.4f}, \"alt_max_deg\": {:.4f}, \"mirrored\": {}, "
                "\"foreground\": {}, \"stars_inside\": {}}}{}\n",
                json_string(file), json_string(grid_file), s.width, s.height, json_string(plan.law), P.span_deg,
                P.zenith_ra_deg, P.zenith_dec_deg, P.azimuth_deg, P.alt_min_deg, P.alt_max_deg,
                P.mirrored ? "true" : "false", P.foreground ? "true" : "false", inside, n + 1 < plans.size() ? "," : "");
        }
        fmt::print("{}: {} {} {:.0f} deg, {} stars in frame\n", file, o.kind, plan.law, plan.field, inside);
    }
    truth += "]\n";
    if (!write_text((std::filesystem::path(o.out_dir) / "truth.json").string(), truth)) {
        fmt::print(stderr, "synth-frame: cannot write truth.json\n");
        return 1;
    }
    return 0;
}

}  // namespace

namespace {

int main_body(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        usage();
        return 2;
    }
    const Options& o = *parsed;
    if (synth::is_landscape_kind(o.kind)) {
        synth::LandscapeSetOptions set;
        set.out_dir = o.out_dir;
        set.kind = o.kind;
        set.count = o.count_given ? o.count : 20;
        set.seed = o.seed;
        set.width = o.width;
        set.height = o.height;
        set.format = o.format;
        set.milky_way = !o.no_milky_way;
        set.lit = o.lit;
        return synth::render_landscape_set(set);
    }
    if (o.kind == "fisheye" || o.kind == "panorama") {
        std::error_code ec;
        std::filesystem::create_directories(o.out_dir, ec);
        if (ec) {
            fmt::print(stderr, "synth-frame: cannot create {}: {}\n", o.out_dir, ec.message());
            return 1;
        }
        return render_wide_models(o);
    }
    const bool wide = o.kind == "wide";
    const std::size_t fixed_width = o.width.value_or(wide ? 6000 : 2048);
    const std::size_t fixed_height = o.height.value_or(wide ? 4000 : 1536);
    const double fov_min = o.fov_min.value_or(1.5), fov_max = o.fov_max.value_or(10.0);
    const std::vector<double> wide_fovs = o.fovs.empty() ? std::vector<double>{20, 40} : o.fovs;
    const double k1_lo = o.k1_min.value_or(wide ? -0.25 : 0.0), k1_hi = o.k1_max.value_or(wide ? -0.05 : 0.0);
    const double wobble_max = o.wobble_max.value_or(wide ? 6.0 : 0.0);
    if (!(fov_min > 0 && fov_max >= fov_min && fov_max < 170) || k1_hi < k1_lo || wobble_max < 0) {
        fmt::print(stderr, "synth-frame: inconsistent field or distortion ranges\n");
        return 2;
    }

    std::error_code ec;
    std::filesystem::create_directories(o.out_dir, ec);
    if (ec) {
        fmt::print(stderr, "synth-frame: cannot create {}: {}\n", o.out_dir, ec.message());
        return 1;
    }

    std::vector<double> fields;  // the field of each frame: its diagonal, or its width with --field-widths
    const bool across_width = !o.field_widths.empty();
    std::mt19937_64 rng(o.seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    if (wide) {
        for (double f : wide_fovs)
            for (int k = 0; k < o.count; ++k) fields.push_back(f);
    } else if (across_width) {
        for (double f : o.field_widths)
            for (int k = 0; k < o.count; ++k) fields.push_back(f);
    } else {
        for (int k = 0; k < o.count; ++k)
            fields.push_back(fov_min * std::pow(fov_max / fov_min, uni(rng)));
    }

    std::string truth = "[\n";
    for (std::size_t n = 0; n < fields.size(); ++n) {
        sky::Scene s;
        std::size_t width = fixed_width, height = fixed_height;
        if (o.width_min) {
            width = std::size_t(std::lround(*o.width_min + (*o.width_max - *o.width_min) * uni(rng)));
            height = std::size_t(std::lround(double(width) * (uni(rng) < 0.5 ? 2.0 / 3.0 : 0.75)));
        }
        s.width = width;
        s.height = height;
        s.stars = o.stars;
        if (o.mag_limit) s.mag_limit = *o.mag_limit;
        const double diag_px = std::hypot(double(width), double(height));
        // The field through the tangent plane: the half diagonal (or the half
        // width) maps to half the field.
        const double half_px = across_width ? double(width) / 2 : diag_px / 2;
        const double scale = std::tan(fields[n] / 2 * std::numbers::pi / 180) / half_px * 180 / std::numbers::pi * 3600;
        const double fov =
            across_width ? 2 * std::atan(diag_px / 2 * scale / 206264.80624709636) * 180 / std::numbers::pi : fields[n];
        s.camera.scale_arcsec = scale;
        if (o.ra) {
            s.camera.ra_deg = *o.ra;
            s.camera.dec_deg = *o.dec;
            s.camera.rotation_deg = o.rotation;
            s.camera.mirrored = o.mirrored;
        } else {
            do {
                s.camera.ra_deg = 360 * uni(rng);
                s.camera.dec_deg = std::asin(2 * uni(rng) - 1) * 180 / std::numbers::pi;
            } while (o.min_abs_b > 0 && std::fabs(sky::galactic(s.camera.ra_deg, s.camera.dec_deg).b_deg) <= o.min_abs_b);
            s.camera.rotation_deg = 360 * uni(rng);
            s.camera.mirrored = uni(rng) < 0.5;
        }
        s.camera.k1 = k1_lo + (k1_hi - k1_lo) * uni(rng);
        s.camera.wobble_px = wobble_max * uni(rng);
        if (o.corner_px > 0) {
            // Up to corner_px at a corner: a share of it radial (either
            // sign), the rest the non-radial term, which moves a corner by
            // wobble_px |(u_x u_y, (u_x^2 - u_y^2) / 2)|.
            const double R = diag_px / 2, n_corner = R * scale / 206264.80624709636;
            const double total = o.corner_px * uni(rng), radial = total * uni(rng);
            const double ux = double(width) / 2 / R, uy = double(height) / 2 / R;
            const double wobble_at_corner = std::hypot(ux * uy, 0.5 * (ux * ux - uy * uy));
            s.camera.k1 += (uni(rng) < 0.5 ? -radial : radial) / (R * n_corner * n_corner);
            s.camera.wobble_px += (total - radial) / wobble_at_corner;
        }
        s.psf.shape = uni(rng) < 0.5 ? sky::PsfShape::Gaussian : sky::PsfShape::Moffat;
        s.psf.fwhm_px = 2.5 + 2.0 * uni(rng);
        s.background = 800 + 600 * uni(rng);
        s.gradient_x = (uni(rng) - 0.5) * 0.1;
        s.gradient_y = (uni(rng) - 0.5) * 0.1;
        s.read_noise = 8;
        s.gain = 1.0;
        s.saturation = 65535;
        s.seed = o.seed * 1000003 + n;
        if (o.background) {
            s.background = *o.background;
            s.gradient_x = s.gradient_y = 0;
            s.read_noise = std::min(s.read_noise, std::max(1.0, 0.1 * *o.background));
        }
        if (o.fwhm) s.psf.fwhm_px = *o.fwhm;
        if (o.caption) {
            s.text.x = 0.05 * double(width);
            s.text.y = 0.06 * double(height);
            s.text.chars = 24;
            s.text.stroke_px = std::max<int>(2, int(double(height) / 300));
            s.text.level = 0.6 * s.saturation;
        }
        const double snr_faint = 6 + 14 * uni(rng);  // peak SNR of a magnitude-10.4 star (or of the limit)
        s.flux_mag10 = sky::flux_for_peak_snr(s, snr_faint, o.mag_limit.value_or(10.4));
        // Spurious sources: hot pixels, 15 % of the stars in the frame, as bright
        // as a star of peak SNR 30.
        s.hot.count = std::size_t(std::lround(0.15 * double(stars_in_frame(s))));
        s.hot.level = 30 * sky::sky_noise_sigma(s);
        sky::Frame f = sky::render(s);
        const double horizon =
            o.landscape ? add_landscape(f.pixels, width, height, s.background, s.saturation, s.seed) : double(height);

        const std::string stem = fmt::format("frame-{:03d}", n);
        const std::string file = stem + "." + o.format;
        const std::string path = (std::filesystem::path(o.out_dir) / file).string();
        std::vector<synth::Card> cards;
        const double focal_mm = 206.265 * kPixelUm / scale;
        if (o.header_hints) {
            cards.push_back({"RA", fmt::format("{:.6f}", s.camera.ra_deg)});
            cards.push_back({"DEC", fmt::format("{:.6f}", s.camera.dec_deg)});
            cards.push_back({"OBJCTRA", synth::fits_string(sexagesimal(s.camera.ra_deg, 1.0 / 15, false))});
            cards.push_back({"OBJCTDEC", synth::fits_string(sexagesimal(s.camera.dec_deg, 1.0, true))});
            cards.push_back({"FOCALLEN", fmt::format("{:.3f}", focal_mm)});
            cards.push_back({"XPIXSZ", fmt::format("{:.3f}", kPixelUm)});
            cards.push_back({"YPIXSZ", fmt::format("{:.3f}", kPixelUm)});
        }
        const auto written = o.format == "fits" ? synth::write_fits(path, f.pixels, width, height, cards)
                                                : synth::write_png16(path, f.pixels, width, height, s.saturation);
        if (!written) {
            fmt::print(stderr, "synth-frame: {}\n", written.error());
            return 1;
        }
        std::size_t inside = 0;
        for (const auto& st : f.stars) inside += st.inside ? 1 : 0;
        if (o.stars_out) {
            std::string csv = "x,y,flux,peak_snr,mag,saturated,inside,ra_deg,dec_deg\n";
            for (const auto& st : f.stars)
                csv += fmt::format("{:.4f},{:.4f},{:.3f},{:.3f},{:.3f},{:d},{:d},{:.8f},{:.8f}\n", st.x, st.y,
                                   st.flux, st.peak_snr, st.mag, st.saturated, st.inside, st.ra_deg, st.dec_deg);
            const std::string csv_path = (std::filesystem::path(o.out_dir) / (stem + ".stars.csv")).string();
            if (!synth::write_text(csv_path, csv)) {
                fmt::print(stderr, "synth-frame: cannot write {}\n", csv_path);
                return 1;
            }
        }
        const double field_w = 2 * std::atan(double(width) / 2 * scale / 206264.806) * 180 / std::numbers::pi;
        truth += fmt::format(
            " {{\"file\": {}, \"width\": {}, \"height\": {}, \"center_ra_deg\": {:.6f}, "
            "\"center_dec_deg\": {:.6f}, \"scale_arcsec_per_px\": {:.6f}, \"rotation_deg\": {:.4f}, "
            "\"mirrored\": {}, \"fov_diag_deg\": {:.4f}, \"field_width_deg\": {:.4f}, \"k1\": {:.5f}, "
            "\"wobble_px\": {:.3f}, \"fwhm_px\": {:.3f}, \"focal_mm\": {:.3f}, \"pixel_um\": {:.3f}, "
            "\"horizon_y\": {:.1f}, \"stars_inside\": {}{}}}{}\n",
            json_string(file), width, height, s.camera.ra_deg, s.camera.dec_deg, scale, s.camera.rotation_deg,
            s.camera.mirrored ? "true" : "false", fov, field_w, s.camera.k1, s.camera.wobble_px, s.psf.fwhm_px,
            focal_mm, kPixelUm, horizon, inside,
            across_width ? fmt::format(", \"group\": \"{:g} deg wide\"", fields[n]) : std::string(),
            n + 1 < fields.size() ? "," : "");
        fmt::print("{}: fov {:.2f} deg, {:.3f} arcsec/px, {} stars in frame\n", file, fov, scale, inside);
    }
    truth += "]\n";
    const std::string truth_path = (std::filesystem::path(o.out_dir) / "truth.json").string();
    if (!synth::write_text(truth_path, truth)) {
        fmt::print(stderr, "synth-frame: cannot write {}\n", truth_path);
        return 1;
    }
    return 0;
}

}  // namespace

// An allocation that fails anywhere in the program ends it with one line
// saying so (after the unwinding has taken away what the run had begun to
// write), not with an abort and nothing said.
int main(int argc, char** argv) {
    return suite::values::guarded_main("synth-frame", 1, [&] { return main_body(argc, argv); });
}
