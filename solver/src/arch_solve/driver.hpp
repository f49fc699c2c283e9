#pragma once
// The steps of the arch solver's driver that decide what the stages get:
// the time budget, the choice of detections and families, the shared
// catalogue (whole-sky tier plus the bright annotation stars, without
// repeats) and its validation subset, and the winner rule.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/annotations.hpp"
#include "arch_solve/common.hpp"
#include "catalog/index_format.hpp"

namespace sorvenna::arch_solve {

// The candidate loops' budget in ms: the request raised to 10,000 and
// lowered to 25,000 (a NaN request gives 10,000).
double solve_budget_ms(double requested_ms);

// Which detections and families one solve uses, from the clean count nA and
// the snr count nB.
struct DetectionPlan {
    bool use_clean = false;  // nA >= 120
    std::size_t n = 0;       // length of the chosen list
    bool go = false;         // not (n < 20 and nB < 40)
    bool cylinder = false;   // n >= 25
    bool fisheye = false;    // nB >= 40 and the family not switched off
};
DetectionPlan plan_detections(std::size_t clean, std::size_t snr, bool skip_fisheye);

// One entry of the bright list: magnitude and unit vector.
struct BrightStar {
    float mag = 0;
    Vec3 v{0, 0, 0};
};

// The bright list: the annotation catalogue's stars with finite RA, Dec and
// magnitude; then the hits of magnitude 6.2 or brighter; when that makes
// fewer than 500, every hit with a finite magnitude once more (hits at RA,
// Dec and magnitude all exactly 0 are placeholders and left out); sorted by
// magnitude (stable). `hits` are in magnitude order.
std::vector<BrightStar> bright_list(std::span<const annotations::Annotation> annotations,
                                    std::span<const index_format::CatalogHit> hits);

// The catalogue stars: the bright list in order without a star within 0.05
// degrees of one already kept, at most 2400 (with their magnitudes).
std::vector<BrightStar> catalogue_stars(std::span<const BrightStar> bright);

// The validation stars: those of magnitude 5.4 or brighter (at most 2250)
// when there are at least 1400 of them, else the first min(count, 1800).
std::vector<Vec3> validation_stars(std::span<const BrightStar> catalogue);

// The shared catalogue of one solve.
struct ArchCatalogue {
    std::vector<Vec3> stars;       // catalogue stars, brightest first
    std::vector<Vec3> validation;  // their bright subset
    std::size_t tier = 0;          // the tier queried last
    double tier_fov_deg = 0;
    double years = 0;              // proper motion applied to that tier
};

// The whole sky of the widest tier (the first of equal fields of view),
// the last tier again when it gives fewer than 250 stars, merged with the
// annotation stars. None for an index without tiers or when fewer than 40
// stars come back.
std::optional<ArchCatalogue> arch_catalogue(const index_format::StarIndex& index, double epoch_jyear,
                                            std::span<const annotations::Annotation> annotations);

// The debug line after a family ("CYL" or "FE") ran: its refined candidates
// and its best statistics with the pass rule's verdict, or "best_cv=NONE".
std::string family_debug_line(const char* family, std::uint64_t icp_ok, const std::optional<CvStats>& best);

// Whether a passing candidate with z_sh `z` takes the place of the current
// winner (none, or one with z_sh `best`): only with a strictly greater z_sh.
bool replaces_winner(std::optional<double> best, double z);

}  // namespace sorvenna::arch_solve
