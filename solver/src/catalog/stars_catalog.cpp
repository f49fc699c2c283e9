/*
 * Turns a solved frame and a set of catalogue rows into a JSON list of stars with their pixel
 * positions and matched detections. Rows are projected through the solution, filtered and sorted
 * by brightness; from then on an index into that sorted list is a star's identity, shared by the
 * cell map, the match arrays and the output. Detections then choose stars through the cell map,
 * and the text is composed from the result. Writing composes everything in memory before the
 * target file is touched.
 */
#include "catalog/stars_catalog.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "common/platform.hpp"

namespace sorvenna::stars_catalog {

namespace {

// Cell side in pixels. The matching loop looks three cells to each side, which covers at least 96
// pixels and so the largest match radius of 85; a smaller cell or a larger radius needs a wider
// loop.
constexpr int kCell = 32;

struct Listed {
    const ucac4::CatalogIdentity* row;
    double x, y, mag;
    bool matched = false;
    double mx = 0, my = 0;
};

// Strings: backslash and double quote escaped, nothing else.
void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
}

// Floor rather than truncation keeps cells the same size on both sides of zero: -5 falls in cell
// -1, not in cell 0 together with +5. Callers pass finite values only.
std::int64_t cell_of(double v) {
    const double f = std::floor(v / kCell);
    // Listed positions lie within the frame and its margin; clamp anyway.
    return std::int64_t(std::min(std::max(f, -1e15), 1e15));
}

struct CellHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
        return std::size_t(std::uint64_t(c.first) * 0x9E3779B97F4A7C15ull ^ std::uint64_t(c.second));
    }
};

// Lower median under the total order: element floor(n / 2) of the sorted list.
double median(std::vector<double> v) {
    // Returns 0 for no values, so a frame without matches reports a zero offset. Nothing is
    // averaged: of four sorted values the one at index 2 is returned.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });
    return v[v.size() / 2];
}

// A number with a fixed count of decimals; a non-finite value is written as
// 0, so the file stays JSON.
std::string fixed(double v, int decimals) { return fmt::format("{:.{}f}", std::isfinite(v) ? v : 0.0, decimals); }

// Recognises the placeholder texts that ucac4::label gives for stars without an identity, so the
// wording there and here must change together. "UCAC4 supplement star" passes as an id.
bool has_id(std::string_view label) {
    return !label.empty() && label.find("unavailable") == std::string_view::npos &&
           label.find("not found") == std::string_view::npos;
}

}  // namespace

double match_radius_px(double mag) {
    // Without this test a NaN would fail each comparison below and end up with the radius of a
    // faint star.
    if (!std::isfinite(mag)) return 0;
    if (mag <= 2.5) return 85;
    if (mag <= 4.5) return 65;
    if (mag <= 7) return 38;
    if (mag <= 10) return 22;
    return 14;
}

Composed compose(const solver::Solution& solution, std::uint64_t width,
                                             std::uint64_t height, std::span<const ucac4::CatalogIdentity> rows,
                                             std::span<const detect::DetectedStar> detections,
                                             const FileOptions& options) {
    // 1. Listed stars.
    std::vector<Listed> listed;
    const double margin = options.margin_px;
    // Pixel centres run from 0 to width - 1, so a width of 100 with a margin of 50 accepts x from
    // -50 to 149.
    const double xmax = double(width) - 1 + margin, ymax = double(height) - 1 + margin;
    for (const auto& r : rows) {
        const double mag = r.magnitude;
        if (!(std::isfinite(mag) && mag <= options.mag_limit)) continue;
        const auto p = solution.sky_to_pixel(r.ra_deg, r.dec_deg);
        if (!p) continue;
        const double x = (*p)[0], y = (*p)[1];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (!(x >= -margin && x <= xmax && y >= -margin && y <= ymax)) continue;
        // Keeps a pointer into the caller's rows, which is read again when the text is composed.
        listed.push_back({&r, x, y, mag});
    }
    // 2. Brightest first, equal magnitudes in row order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return std::strong_order(a.mag, b.mag) < 0; });

    // 3. 32-pixel cells.
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>, CellHash> cells;
    // Filled after the sort, since the cells hold indices that sorting would invalidate.
    for (std::uint32_t i = 0; i < listed.size(); ++i)
        cells[{cell_of(listed[i].x), cell_of(listed[i].y)}].push_back(i);

    // 4. Each detection chooses its nearest star within that star's radius;
    // 5. each star keeps the nearest detection that chose it.
    std::vector<double> best(listed.size(), INFINITY);
    // The detection index held by each star, or -1 while it has none; best holds that detection's
    // distance.
    std::vector<std::int64_t> taken(listed.size(), -1);
    for (std::size_t k = 0; k < detections.size(); ++k) {
        const auto& d = detections[k];
        if (!std::isfinite(d.x) || !std::isfinite(d.y)) continue;
        const std::int64_t cx = cell_of(d.x), cy = cell_of(d.y);
        std::int64_t chosen = -1;
        double chosen_d = 0;
        for (std::int64_t gx = cx - 3; gx <= cx + 3; ++gx)
            for (std::int64_t gy = cy - 3; gy <= cy + 3; ++gy) {
                const auto it = cells.find({gx, gy});
                if (it == cells.end()) continue;
                for (std::uint32_t i : it->second) {
                    const double dist = std::hypot(listed[i].x - d.x, listed[i].y - d.y);
                    if (!(match_radius_px(listed[i].mag) >= dist)) continue;
                    // The strict comparison keeps the first star met when two are equally near.
                    if (chosen < 0 || dist < chosen_d) chosen = i, chosen_d = dist;
                }
            }
        if (chosen < 0) continue;
        // A detection that loses its star is not offered another. With detections 3 and 5 pixels
        // from the same nearest star, the one at 3 keeps it and the other stays unmatched, even if
        // a second star lies 6 pixels away. On equal distances the earlier detection stays.
        if (taken[std::size_t(chosen)] < 0 || chosen_d < best[std::size_t(chosen)]) {
            taken[std::size_t(chosen)] = std::int64_t(k);
            best[std::size_t(chosen)] = chosen_d;
        }
    }
    // Offsets are detection minus star, one entry per matched star, so the length of ox is also
    // the match count in the header.
    std::vector<double> ox, oy;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (taken[i] < 0) continue;
        const auto& d = detections[std::size_t(taken[i])];
        listed[i].matched = true;
        listed[i].mx = d.x, listed[i].my = d.y;
        ox.push_back(d.x - listed[i].x);
        oy.push_back(d.y - listed[i].y);
    }

    // 7. The text.
    std::string out;
    out.reserve(512 + listed.size() * 96);
    // Arcseconds divided by arcseconds per pixel: an rms of 0.9 at a scale of 1.8 gives 0.50
    // pixels. Without a positive scale the NaN becomes null in the text.
    const double rms = solution.scale_arcsec_px > 0 ? solution.rms_arcsec / solution.scale_arcsec_px : NAN;
    out += fmt::format("{{\"version\":1,\"width\":{},\"height\":{},\"convention\":\"0-based, row 0 top, pixel centre = "
                       "integer\",\"rms_px\":{},\"n_matched\":{},\"n_stars\":{},\"mag_limit\":{},"
                       "\"margin_px\":{},\"catalogue\":",
                       width, height, std::isfinite(rms) ? fixed(rms, 2) : std::string("null"), ox.size(),
                       listed.size(), fixed(options.mag_limit, 2), fixed(options.margin_px, 0));
    put_string(out, options.catalogue);
    out += ",\"epoch_jyear\":";
    out += options.epoch_jyear > 0 ? fixed(options.epoch_jyear, 3) : std::string("null");
    out += ",\"epoch_note\":\"positions are where the solve puts each star; the solve fits detected centroids, "
           "which on a trailed frame are trail centres (mid-exposure); median detection-catalogue offset given\"";
    out += fmt::format(",\"median_offset_px\":[{:.2f},{:.2f}],\"stars\":[", median(ox), median(oy));
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const Listed& s = listed[i];
        out += "\n{\"id\":";
        if (has_id(s.row->label)) put_string(out, s.row->label);
        else out += "null";
        out += fmt::format(",\"key\":{},\"x\":{:.2f},\"y\":{:.2f},\"mag\":{:.2f},\"bv\":null,\"matched\":{}", s.row->star,
                           s.x, s.y, s.mag, s.matched);
        if (s.matched) out += fmt::format(",\"mx\":{:.2f},\"my\":{:.2f}", s.mx, s.my);
        out += '}';
        // JSON allows no comma after the last element.
        if (i + 1 < listed.size()) out += ',';
    }
    out += "\n]}\n";
    return Composed{std::move(out), listed.size()};
}

std::expected<std::size_t, std::string> write(const std::string& path, const solver::Solution& solution,
                                              std::uint64_t width, std::uint64_t height,
                                              std::span<const ucac4::CatalogIdentity> rows,
                                              std::span<const detect::DetectedStar> detections,
                                              const FileOptions& options) {
    const Composed composed = compose(solution, width, height, rows, detections, options);
    // Only a view of the text, so composed has to live until replace_file returns.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(composed.text.data());
    if (auto r = platform::replace_file(path, {bytes, composed.text.size()}); !r) return std::unexpected(r.error());
    return composed.n_stars;
}

}  // namespace sorvenna::stars_catalog
