/*
 * Answers a refinement request with a report on the solution as it came in: refine passes its
 * arguments on to refine_once with grow off, which only reads the solution and sets the hold-out
 * and entry RMS figures to NaN.
 */
#include "advanced.hpp"

#include <cmath>
#include <limits>

namespace sorvenna::advanced {

// Until the refinement is built the entry model is always kept.
AdvancedReport refine_once(const index_format::StarIndex&, std::span<const detect::DetectedStar>,
                           const image::LumaImage*, solver::Solution& solution, double, double,
                           bool) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AdvancedReport r;
    r.selected = "entry";
    r.note = "refinement not available in this build";
    r.n_matches = solution.n_matches;
    // Arcseconds divided by arcseconds per pixel give pixels: 1.2 at a scale of 2 is 0.6 px. A
    // zero, negative or NaN scale gives NaN.
    r.shipped_rms_px = solution.scale_arcsec_px > 1e-9 ? solution.rms_arcsec / solution.scale_arcsec_px : nan;
    r.shipped_rms_arcsec = solution.rms_arcsec;
    r.holdout_rms_px = r.holdout_rms_arcsec = r.holdout_p90_px = r.holdout_max_px = nan;
    r.entry_rms_px = nan;
    return r;
}

AdvancedReport refine(const index_format::StarIndex& index, std::span<const detect::DetectedStar> stars,
                      const image::LumaImage* plane, solver::Solution& solution, double epoch,
                      double budget_s) {
    return refine_once(index, stars, plane, solution, epoch, budget_s, false);
}

}  // namespace sorvenna::advanced
