#include "strategy.hpp"

#include <vector>

#include <fmt/format.h>

namespace sorvenna {

namespace {

using Kind = solver::SolveError::Kind;

bool failed_with(const StrategyResult& r, std::initializer_list<Kind> kinds) {
    if (r.outcome) return false;
    for (Kind k : kinds)
        if (r.outcome.error().kind == k) return true;
    return false;
}

double since(Neighbours& nb, double t0) {
    const double d = nb.now_ms() - t0;
    return d > 0 ? d : 0.0;
}

}  // namespace

// The attempts that need only the run's star list are here: the first plain
// solve, the metadata retry, sky-up, the fisheye-refusal retry and the rule
// that a first refusal outranks a later failure. The detection ladders, the
// image-driven solves and the arch upgrade come with their own modules.
StrategyResult run_strategy(Neighbours& nb, const StrategyInput& in, std::ostream& err) {
    StrategyResult r;
    const bool verbose = in.args.verbose;

    // First attempt.
    double t0 = nb.now_ms();
    r.outcome = nb.solve(in.index, in.stars, in.width, in.height, 1, in.applied);
    r.first_attempt_ms = since(nb, t0);

    // Metadata retry.
    if (in.metadata_applied && failed_with(r, {Kind::IndexEmpty, Kind::NoSolution})) {
        const bool target = in.target_only.has_value();
        if (verbose)
            err << (target ? "solver2: metadata-assisted attempt failed; retrying with target only\n"
                           : "solver2: metadata-assisted attempt failed; retrying blind\n");
        t0 = nb.now_ms();
        r.outcome = nb.solve(in.index, in.stars, in.width, in.height, 1, target ? *in.target_only : in.blind);
        r.retry_ms = since(nb, t0);
        r.fallback_mode = target ? "target-only" : "blind";
    }

    std::optional<std::string> first_refusal;
    if (!r.outcome && r.outcome.error().kind == Kind::Refused) first_refusal = r.outcome.error().reason;

    // Sky-up: only the stars in the upper part of the frame.
    if (failed_with(r, {Kind::IndexEmpty, Kind::NoSolution})) {
        for (double fraction : {0.65, 0.50}) {
            std::vector<detect::DetectedStar> kept;
            const double limit = fraction * double(in.height);
            for (const auto& s : in.stars)
                if (s.y < limit) kept.push_back(s);
            if (kept.size() < 25 || kept.size() == in.stars.size()) continue;
            if (verbose)
                err << fmt::format("sky-up fallback: {} of {} stars above {:.0f} % of the height\n", kept.size(),
                                   in.stars.size(), fraction * 100.0);
            t0 = nb.now_ms();
            auto o = nb.solve(in.index, kept, in.width, in.height, 1, in.applied);
            r.retry_ms += since(nb, t0);
            if (o) {
                r.outcome = std::move(o);
                r.fallback_mode = "sky-up";
                break;
            }
        }
    }

    // A refusal that blames the fisheye model: once more without fisheye models.
    if (!r.outcome && r.outcome.error().kind == Kind::Refused &&
        r.outcome.error().reason.find("fisheye") != std::string::npos && !in.applied.skip_fisheye) {
        solver::SolveParams p = in.applied;
        p.skip_fisheye = true;
        auto o = nb.solve(in.index, in.stars, in.width, in.height, 1, p);
        if (o) r.outcome = std::move(o);
    }

    // The first refusal wins over a later plain failure.
    if (first_refusal && failed_with(r, {Kind::IndexEmpty, Kind::NoSolution}))
        r.outcome = std::unexpected(solver::SolveError::refused(*first_refusal));
    return r;
}

// The review needs the peak detector and the image-driven solve; until they
// exist a fisheye solution stands as it is.
std::optional<FisheyeReplacement> fisheye_review(Neighbours&, const StrategyInput&, const solver::Solution&,
                                                 std::ostream&) {
    return std::nullopt;
}

}  // namespace sorvenna
