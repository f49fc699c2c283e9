// The identity stage: names the widest tier's stars around a solved frame
// through an opened UCAC4 catalogue.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <numbers>

#include "common/text.hpp"
#include "catalog/ucac4.hpp"

namespace sorvenna::ucac4 {

namespace {

// Dividing degrees by kDeg gives radians and multiplying radians by it gives degrees; kArcsec is
// the size of one arcsecond in radians.
constexpr double kDeg = 180.0 / std::numbers::pi;
constexpr double kArcsec = std::numbers::pi / 648000.0;

// The display magnitude of a tier star: the second magnitude where the tier
// carries one, else the first.
float display_magnitude(const index_format::IndexStarRecord& r, std::uint32_t flags) {
    // Bit 0 of the tier flags says that second magnitudes are present, and a single record can
    // still opt out with kNoMag2. Magnitudes are stored in thousandths, so 12345 becomes 12.345.
    if ((flags & 1u) && r.mag2_mmag != index_format::kNoMag2) return float(r.mag2_mmag) / 1000.0f;
    return float(r.mag_mmag) / 1000.0f;
}

// A cone star reduced to what the later steps need. The star field is its zero-based index in the
// tier; it breaks ties at the cap and is written to the rows plus one.
struct Hit {
    double ra_deg = 0, dec_deg = 0;
    float mag = 0;
    std::uint32_t star = 0;
};

Hit hit_position(const index_format::CatalogHit& hit, float mag) {
    double ra = std::atan2(hit.y, hit.x);
    // atan2 returns angles from -pi to pi, so the negative half is moved up by a full turn: -90
    // degrees becomes 270.
    if (ra < 0) ra += 2 * std::numbers::pi;
    const double norm = std::sqrt(hit.x * hit.x + hit.y * hit.y + hit.z * hit.z);
    // Rounding can push z / norm just past 1, where asin would return NaN, hence the clamp. A zero
    // vector gets declination 0 instead of a division by zero.
    const double dec = norm > 0 ? std::asin(std::min(std::max(hit.z / norm, -1.0), 1.0)) : 0.0;
    return {ra * kDeg, dec * kDeg, mag, hit.star};
}

}  // namespace

// The filter stays on unless the trimmed variable is exactly one of the three words below. The
// comparison is case-sensitive, so "OFF" leaves it on, as does a value that is not UTF-8.
bool in_frame_filter_on() {
    const char* v = std::getenv("QY_PERF_SOLVE_V2");
    if (!v || !text::is_utf8(v)) return true;
    const std::string_view t = text::trim(v);
    return !(t == "0" || t == "off" || t == "false");
}

double observation_epoch(double epoch, double catalog_epoch) {
    if (epoch > 0) return epoch;
    if (catalog_epoch > 0) return catalog_epoch;
    // Neither: J2000.0 (a zero epoch would widen the search to 40,001 arcsec).
    return 2000.0;
}

double search_radius_rad(double observation_epoch) {
    // The radius grows by 20 arcsec for each year away from 2000, in either direction, plus 1
    // arcsec: epoch 2016 gives 16 * 20 + 1 = 321 arcsec.
    return (std::fabs(observation_epoch - 2000.0) * 20.0 + 1.0) * kArcsec;
}

// Returns one flag per star, 1 for those that fall outside the kResolveCap brightest. Both spans
// must have the same length, since one index reads both.
std::vector<char> left_out_by_cap(std::span<const float> mags, std::span<const std::uint32_t> stars,
                                  bool filter_on) {
    std::vector<char> out(mags.size(), 0);
    if (mags.size() <= kResolveCap) return out;
    std::vector<std::uint32_t> order(mags.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (filter_on) {
        // Only membership in the brightest group matters, so a partial selection is enough. The
        // star number settles equal magnitudes, which keeps the chosen set independent of the
        // input order.
        std::nth_element(order.begin(), order.begin() + kResolveCap, order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (mags[a] != mags[b]) return mags[a] < mags[b];
            return stars[a] < stars[b];
        });
    } else {
        // Without the filter, equal magnitudes keep their input order, so the earlier star stays
        // inside the cap.
        std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return mags[a] < mags[b]; });
    }
    for (std::size_t k = kResolveCap; k < order.size(); ++k) out[order[k]] = 1;
    return out;
}

std::vector<CatalogIdentity> ucac4_identities(const index_format::StarIndex& index,
                                              const solver::Solution& solution, std::size_t width,
                                              std::size_t height, const IdentityOptions& options,
                                              Ucac4Catalog* catalog) {
    if (index.tier_count() == 0) return {};
    // The last tier is the one searched; its index is tier_count() - 1, which is why an index
    // without tiers has to return first.
    const auto blocks = index_format::IndexTier::blocks(index, index.tier_count() - 1);
    const double ra = solution.crval[0] / kDeg, dec = solution.crval[1] / kDeg;
    const index_format::Vec3 centre{std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
    const double w = double(width), h = double(height);
    // The cone reaches 0.6 of the frame diagonal, a fifth more than the half needed to touch the
    // corners from the centre. A 4000 x 3000 frame at 1 arcsec per pixel has a 5000 pixel
    // diagonal, giving 5000 / 3600 * 0.6 = 0.83 degrees, then converted to radians.
    const double radius = std::sqrt(w * w + h * h) * solution.scale_arcsec_px / 3600.0 * 0.6 / kDeg;
    const double catalog_epoch = blocks.epoch;
    const double years = options.epoch > 0 && catalog_epoch > 0 ? options.epoch - catalog_epoch : 0.0;
    std::vector<index_format::CatalogHit> cone;
    index_format::IndexTier::cone_stars(blocks, centre, radius, years, cone);

    // In-frame filter.
    const bool filter = in_frame_filter_on();
    const double m = std::max(options.margin, 0.0);
    std::vector<Hit> hits;
    hits.reserve(cone.size());
    for (const auto& c : cone) {
        const float mag = c.star < blocks.stars.size() ? display_magnitude(blocks.stars[c.star], blocks.flags) : c.mag;
        const Hit hit = hit_position(c, mag);
        if (filter) {
            // Written as a negated test so that a NaN or infinite magnitude is dropped together
            // with the stars fainter than the limit.
            if (options.magnitude_filter && !(std::isfinite(mag) && mag <= options.magnitude_limit)) continue;
            const auto p = solution.sky_to_pixel(hit.ra_deg, hit.dec_deg);
            if (!p || !std::isfinite((*p)[0]) || !std::isfinite((*p)[1])) continue;
            if (!((*p)[0] >= -m && (*p)[0] <= w + m && (*p)[1] >= -m && (*p)[1] <= h + m)) continue;
        }
        hits.push_back(hit);
    }

    std::vector<CatalogIdentity> rows;
    rows.reserve(hits.size());
    // A null catalogue is a valid input: each hit still gets its row, labelled as unavailable.
    if (!catalog) {
        for (const Hit& hit : hits)
            rows.push_back({label(Unavailable{}), hit.ra_deg, hit.dec_deg, std::uint64_t(hit.star) + 1, hit.mag});
        return rows;
    }

    const double epoch = observation_epoch(options.epoch, catalog_epoch);
    const double radius_rad = search_radius_rad(epoch);
    std::vector<float> mags(hits.size());
    std::vector<std::uint32_t> numbers(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) mags[i] = hits[i].mag, numbers[i] = hits[i].star;
    const std::vector<char> left_out = left_out_by_cap(mags, numbers, filter);
    bool reported = false;
    // Rows keep the order of the hits. A star past the cap is not looked up but still gets a row,
    // with its name left empty.
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const Hit& hit = hits[i];
        std::string name;
        if (!left_out[i]) {
            auto match = catalog->identify(hit.ra_deg, hit.dec_deg, hit.mag, epoch, radius_rad);
            if (!match) {
                // Only the first failure is printed, while each failed star is still labelled
                // unavailable and the loop goes on.
                if (!reported) std::cerr << "UCAC4 identity resolution failed: " << match.error() << "\n";
                reported = true;
                name = label(Unavailable{});
            } else {
                name = label(*match);
            }
        }
        rows.push_back({std::move(name), hit.ra_deg, hit.dec_deg, std::uint64_t(hit.star) + 1, hit.mag});
    }
    return rows;
}

}  // namespace sorvenna::ucac4
