#pragma once
// The solve strategy: the first attempt and the fallback attempts after it.
#include <cstddef>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "advanced.hpp"
#include "args.hpp"
#include "neighbours.hpp"

namespace sorvenna {

struct StrategyInput {
    const index_format::StarIndex& index;
    std::span<const detect::DetectedStar> stars;  // the run's star list
    const image::LumaImage* pixels;               // nullptr for a star list
    std::size_t width;
    std::size_t height;
    const Args& args;
    solver::SolveParams applied;                  // command line completed by the hints
    solver::SolveParams blind;                    // command line only
    std::optional<solver::SolveParams> target_only;
    bool metadata_applied;
};

struct StrategyResult {
    std::expected<solver::Solution, solver::SolveError> outcome = std::unexpected(solver::SolveError::no_solution());
    std::string fallback_mode = "none";
    double first_attempt_ms = 0;
    double retry_ms = 0;
};

// Trades a fisheye or cylinder solution whose residual exceeds 5 px for the
// arch solver's answer when that one is clearly better; otherwise (and for
// an error) returns the outcome unchanged.
std::expected<solver::Solution, solver::SolveError> arch_upgrade(Neighbours& nb, const index_format::StarIndex& index,
                                                                 const image::LumaImage& picture,
                                                                 const solver::SolveParams& params,
                                                                 std::expected<solver::Solution, solver::SolveError> s);

// Runs the attempts and returns the final outcome with its label and timings.
StrategyResult run_strategy(Neighbours& nb, const StrategyInput& in, std::ostream& err);

// A plain wide-field candidate that replaced a poor fisheye solution.
struct FisheyeReplacement {
    solver::Solution solution;
    advanced::AdvancedReport report;
};

// The fisheye review of a solved outcome: a fisheye solution with a poor fit
// is solved again without fisheye models; a wide plain candidate that passes
// the refinement and the self-check with a smaller error replaces it.
std::optional<FisheyeReplacement> fisheye_review(Neighbours& nb, const StrategyInput& in,
                                                 const solver::Solution& solution, std::ostream& err);

}  // namespace sorvenna
