// The annotation catalogue's entries inside the solved frame.
#include <algorithm>
#include <cmath>
#include <compare>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "output/html.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

namespace sorvenna::html {

namespace {

using annotations::Annotation;
using annotations::AnnotationKind;

// A catalogue entry accepted for the frame. It points into the catalogue, which must outlive it,
// and keeps the predicted position beside the final one so that the shift can be reported.
struct Kept {
    const Annotation* entry = nullptr;
    double x = 0, y = 0;    // final position
    double px = 0, py = 0;  // predicted position
    double snap = 0;
    bool snapped = false;
};

const char* kind_name(AnnotationKind k) {
    switch (k) {
        case AnnotationKind::Star: return "star";
        case AnnotationKind::Messier: return "M";
        case AnnotationKind::Ngc: return "NGC";
        case AnnotationKind::Ic: return "IC";
    }
    return "star";
}

// Matches the code exactly, including case; an unknown or empty code gets the general name at the
// end. The result views static text and may be kept.
std::string_view type_name(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"G", "Galaxy"},           {"Sp", "Spiral galaxy"},       {"GPair", "Galaxy pair"},
        {"GTrpl", "Galaxy triplet"}, {"GGroup", "Galaxy group"},  {"OCl", "Open cluster"},
        {"GCl", "Globular cluster"}, {"Cl+N", "Cluster + nebula"}, {"PN", "Planetary nebula"},
        {"SNR", "Supernova remnant"}, {"Neb", "Nebula"},          {"EmN", "Emission nebula"},
        {"RfN", "Reflection nebula"}, {"HII", "HII region"},      {"DrkN", "Dark nebula"},
        {"star", "Star"},
    };
    for (const auto& [c, n] : kNames)
        if (c == code) return n;
    return "Deep-sky object";
}

bool inside(double x, double y, double w, double h) { return x >= 0 && x <= w && y >= 0 && y <= h; }

void write_object(std::string& out, const Kept& k, double scale) {
    const Annotation& a = *k.entry;
    out += "{\"x\":" + json::fixed(k.x, 1) + ",\"y\":" + json::fixed(k.y, 1);
    // The predicted position and the shift are written only for snapped stars, so a reader must
    // treat these fields as optional.
    if (k.snapped)
        out += ",\"wx\":" + json::fixed(k.px, 1) + ",\"wy\":" + json::fixed(k.py, 1) + ",\"snap\":" +
               json::fixed(k.snap, 2);
    // A missing (99) or unusable magnitude reads -1.
    const double m = (!std::isfinite(a.mag) || a.mag > 90.0f) ? -1.0 : double(a.mag);
    // Radius in pixels from a diameter in arcminutes: 10 arcmin at 2 arcsec per pixel is 600 / 2 *
    // 0.5 = 150. Negative sizes become 0.
    const double r = std::max(double(a.size_arcmin) * 60.0 / scale * 0.5, 0.0);
    out += ",\"n\":\"" + report_escape(a.name) + "\",\"k\":\"" + kind_name(a.kind) + "\",\"t\":\"" +
           report_escape(type_name(a.type)) + "\",\"tc\":\"" + report_escape(a.type) + "\",\"m\":" +
           json::shortest(m) + ",\"r\":" + json::fixed(r, 1) + ",\"ra\":" + json::fixed(a.ra_deg, 5) +
           ",\"de\":" + json::fixed(a.dec_deg, 5) + "}";
}

}  // namespace

// How far in pixels a star may lie from its detection; brighter stars get a wider reach. Upper
// bounds are inclusive, so magnitude 4.5 gives 65. A magnitude that is not finite gives 0, which
// turns snapping off.
double snap_radius(double m) {
    if (!std::isfinite(m)) return 0;
    if (m <= 2.5) return 85;
    if (m <= 4.5) return 65;
    if (m <= 7) return 38;
    if (m <= 10) return 22;
    return 14;
}

ObjectsInFrame objects_in_frame(std::uint64_t width, std::uint64_t height, const solver::Solution& solution,
                                std::span<const detect::DetectedStar> stars) {
    return objects_in_frame(width, height, solution, stars, annotations::annotations());
}

// Projects each entry into the picture, moves stars onto the nearest detection within reach, and
// returns both the star list and the finished JSON array.
ObjectsInFrame objects_in_frame(std::uint64_t width, std::uint64_t height, const solver::Solution& solution,
                                std::span<const detect::DetectedStar> stars,
                                std::span<const Annotation> catalogue) {
    const double w = double(width), h = double(height);
    std::vector<Kept> kept_stars, kept_dso;
    ObjectsInFrame result;
    for (const Annotation& a : catalogue) {
        const auto p = solution.sky_to_pixel(a.ra_deg, a.dec_deg);
        if (!p) continue;
        const double px = (*p)[0], py = (*p)[1];
        const bool is_star = a.kind == AnnotationKind::Star;
        const double l = is_star ? snap_radius(a.mag) : 0.0;
        // Stars may be predicted up to l outside the frame, since a detection can still pull them
        // in: at magnitude 4, x = -40 passes because the reach is 65. Other entries have no such
        // margin. The negated form also rejects positions that are not numbers.
        if (!(px >= -l && px <= w + l && py >= -l && py <= h + l)) continue;
        const detect::DetectedStar* taken = nullptr;
        double taken_d = 0;
        if (is_star && l > 0) {
            for (const auto& d : stars) {
                const double dist = std::hypot(d.x - px, d.y - py);
                // The strict comparison keeps the earlier detection when two are equally near.
                if (dist <= l && (!taken || dist < taken_d)) {
                    taken = &d;
                    taken_d = dist;
                }
            }
        }
        Kept k{&a, px, py, px, py, 0, false};
        if (taken && inside(taken->x, taken->y, w, h)) {
            k.x = taken->x;
            k.y = taken->y;
            k.snap = taken_d;
            k.snapped = true;
        } else if (!inside(px, py, w, h)) {
            continue;
        }
        if (is_star) {
            kept_stars.push_back(k);
            result.stars.push_back({a.name, k.x, k.y, a.mag});
        } else {
            kept_dso.push_back(k);
        }
    }
    // Largest first, with catalogue order kept among equal sizes. strong_order stays a valid
    // ordering even if a size is NaN, where a plain comparison would break the sort.
    std::stable_sort(kept_dso.begin(), kept_dso.end(), [](const Kept& a, const Kept& b) {
        return std::strong_order(b.entry->size_arcmin, a.entry->size_arcmin) < 0;
    });
    // Cut after sorting, so the smallest objects are the ones lost. Stars are not limited.
    if (kept_dso.size() > 3000) kept_dso.resize(3000);

    const double scale = solution.scale_arcsec_px;
    std::string& out = result.dso;
    out = "[";
    bool first = true;
    // Stars come first, in catalogue order, then the other objects by size; the comma flag spans
    // both lists.
    for (const auto* list : {&kept_stars, &kept_dso}) {
        for (const Kept& k : *list) {
            if (!first) out += ',';
            first = false;
            write_object(out, k, scale);
        }
    }
    out += "]";
    return result;
}

std::expected<void, std::string> dso_json(std::uint64_t width, std::uint64_t height,
                                          const solver::Solution& solution,
                                          std::span<const detect::DetectedStar> stars, const std::string& path) {
    // Wraps the array in an object under "dso". The text stays alive through the write, which only
    // views its bytes, and a write error is passed back to the caller.
    const std::string text = "{\"dso\":" + objects_in_frame(width, height, solution, stars).dso + "}";
    return platform::replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace sorvenna::html
