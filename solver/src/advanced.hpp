#pragma once
// Advanced refinement of an accepted solution: PSF centroids, catalogue
// passes with shrinking gates, held-out validation.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "detect.hpp"
#include "image.hpp"
#include "index_format.hpp"
#include "solver.hpp"

namespace sorvenna::advanced {

// One completed pass of the ladder.
struct RefinePass {
    std::size_t pass = 0;      // 0-based pass index
    double gate_px = 0;        // matching radius of the pass
    std::size_t catalog = 0;   // catalogue stars offered
    std::size_t matches = 0;   // pairs used for the refit
    double sigma_px = 0;       // robust sigma of the refitted model on those pairs
};

// Outcome of the refinement, in the order of the result's "advanced" block.
// Non-finite values stay as they are; the JSON writer prints them as 0.
struct AdvancedReport {
    std::string selected = "entry";  // "refined" or "entry"
    std::string note;
    std::string centroids;
    std::string capture;
    std::size_t n_matches = 0;
    double shipped_rms_px = 0;
    double shipped_rms_arcsec = 0;
    double holdout_rms_px = 0;
    double holdout_rms_arcsec = 0;
    double holdout_p90_px = 0;
    double holdout_max_px = 0;
    std::size_t n_holdout = 0;
    std::size_t n_holdout_unsupported = 0;
    double entry_rms_px = 0;
    double elapsed_ms = 0;
    std::vector<RefinePass> passes;
};

// Refines the solution in place (on return it holds the shipped model).
// plane: the picture, or nullptr for a star list; epoch: decimal year, 0 when
// unknown; budget_s: time budget of each run in seconds.
AdvancedReport refine(const index_format::StarIndex& index,
                      std::span<const detect::DetectedStar> stars,
                      const image::LumaImage* plane, solver::Solution& solution, double epoch,
                      double budget_s);

// One run of the refinement in standard (grow = false) or grow mode.
AdvancedReport refine_once(const index_format::StarIndex& index,
                           std::span<const detect::DetectedStar> stars,
                           const image::LumaImage* plane, solver::Solution& solution,
                           double epoch, double budget_s, bool grow);

}  // namespace sorvenna::advanced
