// The sky marks of a solved frame (grid, coordinate labels, catalogue marks,
// centre cross), and the two pictures that carry them.
#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <numbers>

#include "catalog/annotations.hpp"
#include "output/export.hpp"
#include "output/overlay.hpp"
#include "common/platform.hpp"

namespace sorvenna::overlay {

namespace {

constexpr double kDeg = std::numbers::pi / 180;
constexpr double kGridAlpha = 0.85;
constexpr double kCircleAlpha = 0.9;
constexpr double kTickAlpha = 0.95;
// Number of intervals, so a line has one point more.
constexpr int kLineSamples = 1400;

using Vec = std::array<double, 3>;

// Unit vector of a sky direction, for angles that do not suffer from the wrap of right ascension.
Vec unit(double ra_deg, double dec_deg) {
    const double ra = ra_deg * kDeg, dec = dec_deg * kDeg;
    return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// Canvas pixels in the tracing code, picture pixels in field_diameter_deg.
struct Point {
    double x = 0, y = 0;
};

// Where a traced line puts its label.
struct Trace {
    // Held by reference: the surface and the solution must outlive the trace.
    const MarkSurface& s;
    const solver::Solution& solution;
    // Picture pixels per canvas pixel, then the canvas size.
    double sx, sy;
    double wp, hp;

    // Samples the sky curve at 1401 points and joins neighbouring valid
    // ones; returns the points its label may go at, in order along the line
    // (each valid point that ended a drawn stroke clear of the edges).
    template <class SkyAt>
    std::vector<Point> run(SkyAt&& sky_at) const {
        std::optional<Point> prev;
        std::vector<Point> anchors;
        bool connected = false;
        // A longer stroke than this is taken for a break in the projection and not drawn. On a
        // 1600 x 1000 canvas the limit is 650 pixels.
        const double jump = (wp + hp) / 4;
        for (int i = 0; i <= kLineSamples; ++i) {
            // sky_at maps 0 to 1 along the line to right ascension and declination in degrees.
            const auto [ra, dec] = sky_at(double(i) / kLineSamples);
            const auto p = solution.sky_to_pixel(ra, dec);
            if (!p) {
                connected = false;
                continue;
            }
            const Point q{(*p)[0] / sx, (*p)[1] / sy};
            // The 50 pixel margin keeps samples just off the canvas, so that strokes reach its
            // edge instead of stopping at the last inner sample. NaN fails the test too.
            if (!(q.x >= -50 && q.x <= wp + 50 && q.y >= -50 && q.y <= hp + 50)) {
                connected = false;
                continue;
            }
            // prev survives a gap, so connected must tell whether it belongs to the sample
            // directly before. After an overlong step nothing is drawn, but the line goes on from
            // q.
            if (connected && prev && std::hypot(q.x - prev->x, q.y - prev->y) < jump) {
                s.line(prev->x, prev->y, q.x, q.y, kGridColour, kGridAlpha);
                // The wider margin at the right leaves room for a label that starts at this point.
                if (q.x > 8 && q.x < wp - 60 && q.y > 12 && q.y < hp - 14) anchors.push_back(q);
            }
            prev = q;
            connected = true;
        }
        return anchors;
    }
};

// Characters of a coordinate label (Unicode scalar values).
std::size_t char_count(std::string_view text) {
    // Counts all bytes except UTF-8 continuation bytes (10xxxxxx).
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A coordinate label at scale 2, (dx, dy) from the first of its line's
// points where it stays on the picture and clear of every label placed
// before it; a line with no such point keeps its label out rather than
// draw it over another. Its box joins the list, so that the catalogue's
// labels keep off it as well.
void coordinate_label(const MarkSurface& s, LabelContext& ctx, const std::vector<Point>& anchors, double dx, double dy,
                      const std::string& text) {
    // Cells of 6 x 8 units at scale 2, the size text_on draws.
    const double w = 12.0 * double(char_count(text)), h = 16;
    const double cw = double(s.width()), ch = double(s.height());
    for (const Point& a : anchors) {
        const double left = a.x + dx, top = a.y + dy;
        // The same 2 pixel border and, below, the same 4 pixel margin as in place_label, so both
        // kinds of label can share one box list.
        if (!(left >= 2 && top >= 2 && left + w <= cw - 2 && top + h <= ch - 2)) continue;
        const LabelBox box{left - 4, top - 4, left + w + 4, top + h + 4};
        if (std::any_of(ctx.boxes.begin(), ctx.boxes.end(), [&](const LabelBox& b) {
                return b.x1 > box.x0 && box.x1 > b.x0 && b.y1 > box.y0 && box.y1 > b.y0;
            }))
            continue;
        s.text(left, top, text, 2, kLabelColour);
        ctx.boxes.push_back(box);
        return;
    }
}

// Position and radius are in canvas pixels. Priorities are compared within one list, so the star
// and object scales need not match.
struct Candidate {
    std::string_view name;
    double x = 0, y = 0, radius = 0, priority = 0;
    annotations::AnnotationKind kind = annotations::AnnotationKind::Star;
};

PackedRgb kind_colour(annotations::AnnotationKind k) {
    switch (k) {
        case annotations::AnnotationKind::Messier: return kMessierColour;
        case annotations::AnnotationKind::Ngc: return kNgcColour;
        case annotations::AnnotationKind::Ic: return kIcColour;
        default: return kStarColour;
    }
}

// Highest priority first under the IEEE total order; ties keep catalogue order.
void sort_and_cut(std::vector<Candidate>& list, std::size_t budget) {
    std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
        // A plain > would not be a valid ordering if a priority were NaN; the total order gives
        // NaN a fixed place.
        return std::strong_order(a.priority, b.priority) > 0;
    });
    if (list.size() > budget) list.resize(budget);
}

void draw_catalogue(const MarkSurface& s, LabelContext& ctx, double sx, double sy, double w, double h,
                    const solver::Solution& solution, double field_deg) {
    const double wp = double(s.width()), hp = double(s.height());
    // Arcseconds per canvas pixel, from the mean of both scales. At 2 arcsec per picture pixel and
    // sx = sy = 4 this is 8, and an object of 30 arcmin gets a radius of 112.5 pixels.
    const double a = (sx + sy) / 2 * solution.scale_arcsec_px;
    // Wide fields show only the brighter stars, as a smaller magnitude means a brighter star.
    const double mag_limit = field_deg <= 60 ? 6.5 : 3.6;
    std::vector<Candidate> stars, objects;
    for (const annotations::Annotation& e : annotations::annotations()) {
        const auto p = solution.sky_to_pixel(e.ra_deg, e.dec_deg);
        // Tested in picture pixels, against the frame that was solved; the canvas test follows
        // after scaling.
        if (!p || !((*p)[0] >= 0 && (*p)[0] <= w && (*p)[1] >= 0 && (*p)[1] <= h)) continue;
        const Point q{(*p)[0] / sx, (*p)[1] / sy};
        if (!(q.x >= -20 && q.x <= wp + 20 && q.y >= -20 && q.y <= hp + 20)) continue;
        Candidate c{e.name, q.x, q.y, double(e.size_arcmin) * 60 / a * 0.5, 0, e.kind};
        switch (e.kind) {
            case annotations::AnnotationKind::Star:
                // Brighter stars come first: magnitude 0 gives 100, magnitude 6.5 gives 93.5.
                c.priority = 100 - double(e.mag);
                if (double(e.mag) <= mag_limit) stars.push_back(c);
                break;
            case annotations::AnnotationKind::Messier:
                // The offset puts these ahead of other objects of ordinary size when the budget
                // cuts the list. They also skip the minimum radius asked of the rest.
                c.priority = c.radius + 1000;
                objects.push_back(c);
                break;
            default:
                // Large and bright first: radius 30 at magnitude 10 gives 25. The cap at 20 limits
                // what a very faint magnitude can cost.
                c.priority = c.radius - 0.5 * std::min(double(e.mag), 20.0);
                if (c.radius >= 5) objects.push_back(c);
                break;
        }
    }
    const LabelBudget budget = label_budget(s.width(), s.height());
    // Cutting comes before drawing, so an entry over budget gets neither mark nor label.
    sort_and_cut(stars, budget.stars);
    sort_and_cut(objects, budget.objects);
    ctx.start_scale = s.width() < 1400 ? 1u : 2u;
    // Objects precede stars so that their labels claim free space first. A mark is drawn even when
    // its label finds no place.
    for (const Candidate& o : objects) {
        // Keeps a tiny object visible and its label off the centre.
        const double r = std::max(o.radius, 6.0);
        const PackedRgb colour = kind_colour(o.kind);
        draw_circle(s, o.x, o.y, r, colour, kCircleAlpha);
        s.label(ctx, o.name, o.x, o.y, r, colour);
    }
    for (const Candidate& st : stars) {
        draw_star_ticks(s, st.x, st.y, kStarColour, kTickAlpha);
        s.label(ctx, st.name, st.x, st.y, 8, kStarColour);
    }
}

}  // namespace

// Twice the largest angle between the picture centre and 33 points on its border, in degrees.
double field_diameter_deg(const solver::Solution& solution, double w, double h) {
    const auto [ra0, dec0] = solution.pixel_to_sky(w / 2, h / 2);
    const Vec c = unit(ra0, dec0);
    double r = 0;
    for (int k = 0; k <= 32; ++k) {
        const double t = k / 32.0;
        Point b;
        // k picks the edge in turn while t runs from 0 to 1, so the samples are spread over all
        // four edges.
        switch (k % 4) {
            case 0: b = {t * w, 0}; break;
            case 1: b = {t * w, h - 1}; break;
            case 2: b = {0, t * h}; break;
            default: b = {w - 1, t * h}; break;
        }
        const auto [ra, dec] = solution.pixel_to_sky(b.x, b.y);
        const Vec u = unit(ra, dec);
        const Vec x = {c[1] * u[2] - c[2] * u[1], c[2] * u[0] - c[0] * u[2], c[0] * u[1] - c[1] * u[0]};
        // atan2 of the cross and dot products stays accurate for tiny angles, where acos of the
        // dot product loses digits, and also works past 90 degrees.
        const double angle = std::atan2(std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]),
                                        c[0] * u[0] + c[1] * u[1] + c[2] * u[2]);
        if (angle > r) r = angle;
    }
    // The cap of 1.65 radians limits the result to about 189 degrees.
    return 2 * std::min(r, 1.65) * 180 / std::numbers::pi;
}

GridSteps grid_steps(double field_deg, double dec0_deg) {
    const auto first = [](double span, std::initializer_list<double> steps, double fallback) {
        // The first, and so coarsest, step that divides the span into 4 to 9.5 parts. A field of
        // 20 degrees gets 5 in declination; centred at declination 60 its right ascension span is
        // 40 and the step 7.5.
        for (double s : steps)
            if (span / s >= 4 && span / s <= 9.5) return s;
        return fallback;
    };
    // Meridians converge toward the poles, so the same field spans more right ascension there. The
    // floor of 0.05 avoids a division by zero at the pole.
    const double dra = field_deg / std::max(std::cos(dec0_deg * kDeg), 0.05);
    return {first(field_deg, {45, 30, 15, 10, 5, 2, 1, 0.5, 0.25, 1.0 / 6, 1.0 / 12}, 1.0 / 30),
            first(dra, {90, 45, 30, 15, 7.5, 5, 2.5, 1.25, 0.5, 0.25, 0.125, 1.0 / 24}, 1.0 / 60)};
}

LabelBudget label_budget(std::size_t width, std::size_t height) {
    // Canvas megapixels, held between 0.5 and 6: 2000 x 1500 gives 3, hence 72 stars and 210
    // objects.
    const double c = std::clamp(double(width) * double(height) / 1e6, 0.5, 6.0);
    return {std::size_t(24 * c), std::size_t(70 * c)};
}

// The order decides who gets the space: declination labels, right ascension labels, then the
// catalogue, all through one box list. The caller receives that list. sx and sy must be the scales
// of the surface against the width x height picture.
std::vector<LabelBox> draw_sky_marks(const MarkSurface& s, double sx, double sy, std::uint64_t width,
                                     std::uint64_t height, const solver::Solution& solution, bool labels) {
    const double w = double(width), h = double(height);
    const double wp = double(s.width()), hp = double(s.height());
    const auto [ra0, dec0] = solution.pixel_to_sky(w / 2, h / 2);
    const double field = field_diameter_deg(solution, w, h);
    const GridSteps step = grid_steps(field, dec0);
    const double sd = step.dec, sr = step.ra;
    const double half = field / 2;
    // Whole multiples of the step, reaching at least one step past the field. For dec0 = 12, half
    // = 10 and a step of 5 the lines run from -5 to 30.
    const double dec_lo = std::floor((dec0 - half - sd) / sd) * sd;
    const double dec_hi = std::ceil((dec0 + half + sd) / sd) * sd;
    const double dra = field / std::max(std::cos(dec0 * kDeg), 0.05);
    double ra_from = 0, ra_to = 360;
    // Near a pole or in a very wide field every meridian may be visible, so the full circle stays.
    if (!(dec_lo <= -89 || dra >= 300 || dec_hi >= 89)) {
        // Capped at 180 so the range spans at most one turn. Its ends may lie below 0 or above
        // 360.
        const double hw = std::min(half / std::max(std::cos(dec0 * kDeg), 0.05) + sr, 180.0);
        ra_from = ra0 - hw;
        ra_to = ra0 + hw;
    }
    const Trace trace{s, solution, sx, sy, wp, hp};
    LabelContext ctx{2, {}};

    // The small tolerance keeps the last line when repeated addition has drifted slightly above
    // dec_hi.
    for (double dec = dec_lo; dec <= dec_hi + 1e-9; dec += sd) {
        // At the pole a parallel shrinks to a point, and lines beyond it do not exist.
        if (std::fabs(dec) >= 89.999) continue;
        const auto anchors = trace.run([&](double t) { return std::array{ra_from + (ra_to - ra_from) * t, dec}; });
        coordinate_label(s, ctx, anchors, 4, 4, dec_label(dec, sd));
    }
    // Meridians stop just short of the poles, where they would all meet.
    const double span_lo = std::max(dec_lo, -89.9), span_hi = std::min(dec_hi, 89.9);
    for (double ra = std::floor(ra_from / sr) * sr; ra <= ra_to + 1e-9; ra += sr) {
        // fmod keeps the sign, so -15 becomes 345 only through the correction below.
        double reduced = std::fmod(ra, 360.0);
        if (reduced < 0) reduced += 360;
        const auto anchors =
            trace.run([&](double t) { return std::array{reduced, span_lo + (span_hi - span_lo) * t}; });
        // 18 pixels up places the 16 pixel high text just above the point, whereas declination
        // labels sit below theirs.
        coordinate_label(s, ctx, anchors, 4, -18, ra_label(reduced, sr));
    }
    if (labels) draw_catalogue(s, ctx, sx, sy, w, h, solution, field);
    // Drawn last, so it lies on top of all other marks.
    draw_centre_cross(s, w / 2 / sx, h / 2 / sy, kLabelColour, 1.0);
    // A member is not moved implicitly on return; without std::move the list would be copied.
    return std::move(ctx.boxes);
}

std::expected<void, std::string> render_grid(const image::LumaImage& picture, const solver::Solution& solution,
                                             const std::string& path, std::uint64_t grid_size, bool labels,
                                             const std::optional<std::string>& picture_path) {
    Background bg = grid_background(picture, grid_size, picture_path);
    // Passes the picture size, not the canvas size, because the solution works in picture pixels
    // and bg.sx and bg.sy convert between them.
    draw_sky_marks(MarkSurface{&bg.canvas, nullptr}, bg.sx, bg.sy, picture.width, picture.height, solution, labels);
    return write_rgb8_picture(path, bg.canvas.width, bg.canvas.height, bg.canvas.bytes);
}

std::expected<void, std::string> render_overlay(std::uint64_t width, std::uint64_t height,
                                                const solver::Solution& solution, const std::string& path,
                                                bool labels) {
    RgbaCanvas canvas = RgbaCanvas::blank(width, height);
    // The canvas is as large as the frame, so both scales are 1.
    draw_sky_marks(MarkSurface{nullptr, &canvas}, 1, 1, width, height, solution, labels);
    auto png = write_png_rgba(width, height, canvas.bytes);
    if (!png) return std::unexpected(png.error());
    // The encoded PNG is all that is needed from here, so the pixel buffer is released before the
    // file is written.
    canvas = {};
    return platform::replace_file(path, *png);
}

}  // namespace sorvenna::overlay
