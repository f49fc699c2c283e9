#pragma once
// The solve strategy: the first attempt and the fallback attempts after it.
#include <cstddef>
#include <limits>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "advanced.hpp"
#include "args.hpp"
#include "neighbours.hpp"
#include "common/platform.hpp"

namespace sorvenna {

// The time plan of a solve. A budget up to the default one bounds each
// attempt, as it always has. A longer budget bounds the whole run instead:
// the attempts first run as they do with the default budget, so that a
// longer budget never delays nor changes what the default finds, and only
// when that ladder has failed with searches cut short by their budget does
// the ladder run again with longer attempts (round k gives each attempt
// 900 ms x 4^k) until the run's budget is spent. No search goes on past the
// end of the budget, counted from the start of the run; what follows a
// search cut there (its closing steps, the result) takes well under
// kBudgetGraceMs.
// The first round's attempt budget of a long plan: the default budget, in a
// sanitized build stretched as the solver's own budgets are.
inline constexpr double kFirstRoundAttemptMs = solver::kDefaultTimeoutMs * platform::kOwnBudgetScale;

struct BudgetPlan {
    double attempt_ms = kFirstRoundAttemptMs;  // one attempt of the first round
    double whole_ms = std::numeric_limits<double>::infinity();  // the run's limit; infinite: none
};
inline constexpr double kBudgetGraceMs = 500.0;

// The plan for a `--timeout-ms` value (a NaN or absurd value is held as the
// core holds it: at least 50 ms, at most a day); a long plan's first round
// gives each attempt `first_round_ms`.
BudgetPlan plan_budget(double requested_ms, double first_round_ms = kFirstRoundAttemptMs);

// The attempt budget of round k (0 = the first round) of a plan.
double round_attempt_ms(const BudgetPlan& plan, std::size_t round);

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
    // The run's start on the neighbours' clock, from which a budget longer
    // than the default counts; unset: the strategy's own start.
    std::optional<double> start_ms = std::nullopt;
};

struct StrategyResult {
    std::expected<solver::Solution, solver::SolveError> outcome = std::unexpected(solver::SolveError::no_solution());
    std::string fallback_mode = "none";
    double first_attempt_ms = 0;
    double retry_ms = 0;
    std::size_t rounds = 1;  // ladders run: 1 unless longer attempts followed the first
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
