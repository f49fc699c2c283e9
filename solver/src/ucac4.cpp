#include "ucac4.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "text.hpp"

namespace sorvenna::ucac4 {

namespace {

constexpr double kDeg = 180.0 / std::numbers::pi;
constexpr std::string_view kUnavailable = "unavailable (UCAC4 catalog not found)";

// QY_PERF_SOLVE_V2: on unless set to exactly "0", "off" or "false" (after
// trimming blanks).
bool in_frame_filter_on() {
    const char* v = std::getenv("QY_PERF_SOLVE_V2");
    if (!v || !text::is_utf8(v)) return true;
    const std::string_view t = text::trim(v);
    return !(t == "0" || t == "off" || t == "false");
}

// The display magnitude of a tier star: the second magnitude where the tier
// carries one, else the first.
float display_magnitude(const index_format::IndexStarRecord& r, std::uint32_t flags) {
    if ((flags & 1u) && r.mag2_mmag != index_format::kNoMag2) return float(r.mag2_mmag) / 1000.0f;
    return float(r.mag_mmag) / 1000.0f;
}

}  // namespace

// The catalogue reader is not built yet: no folder is ever found or opened,
// so every row of the identity stage carries the "not found" reason.
std::expected<Ucac4Catalog, std::string> Ucac4Catalog::open(const std::string& root) {
    return std::unexpected(root + ": UCAC4 reader not built yet");
}

std::optional<std::string> find_root(const std::optional<std::string>&) { return std::nullopt; }

std::vector<CatalogIdentity> ucac4_identities(const index_format::StarIndex& index,
                                              const solver::Solution& solution, std::size_t width,
                                              std::size_t height, const IdentityOptions& options,
                                              const Ucac4Catalog* catalog) {
    (void)catalog;  // resolution against the catalogue comes with its reader
    if (index.tier_count() == 0) return {};
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    const double ra = solution.crval[0] / kDeg, dec = solution.crval[1] / kDeg;
    const index_format::Vec3 centre{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    const double w = double(width), h = double(height);
    const double radius = std::sqrt(w * w + h * h) * solution.scale_arcsec_px / 3600.0 * 0.6 / kDeg;
    const double years = options.epoch > 0 && blocks.epoch > 0 ? options.epoch - blocks.epoch : 0.0;
    std::vector<index_format::CatalogHit> hits;
    index_format::IndexTier::cone_stars(blocks, centre, radius, years, hits);

    const bool filter = in_frame_filter_on();
    const double m = std::max(options.margin, 0.0);
    std::vector<CatalogIdentity> rows;
    for (const auto& hit : hits) {
        const float mag = hit.star < blocks.stars.size() ? display_magnitude(blocks.stars[hit.star], blocks.flags)
                                                         : hit.mag;
        double hit_ra = std::atan2(hit.y, hit.x);
        if (hit_ra < 0) hit_ra += 2 * std::numbers::pi;
        const double norm = std::sqrt(hit.x * hit.x + hit.y * hit.y + hit.z * hit.z);
        const double hit_dec = norm > 0 ? std::asin(std::min(std::max(hit.z / norm, -1.0), 1.0)) : 0.0;
        const double ra_deg = hit_ra * kDeg, dec_deg = hit_dec * kDeg;
        if (filter) {
            if (options.magnitude_filter && !(std::isfinite(mag) && mag <= options.magnitude_limit)) continue;
            const auto p = solution.sky_to_pixel(ra_deg, dec_deg);
            if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) continue;
            if (!((*p)[0] >= -m && (*p)[0] <= w + m && (*p)[1] >= -m && (*p)[1] <= h + m)) continue;
        }
        rows.push_back({std::string(kUnavailable), ra_deg, dec_deg, std::uint64_t(hit.star) + 1, mag});
    }
    return rows;
}

}  // namespace sorvenna::ucac4
