#include "strategy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arch_solve/driver.hpp"
#include "models/fisheye.hpp"
#include "search/image_solve.hpp"
#include "starlist.hpp"

namespace sorvenna {

namespace {

using Kind = solver::SolveError::Kind;
using Outcome = std::expected<solver::Solution, solver::SolveError>;
using Stars = std::vector<detect::DetectedStar>;

bool failed_with(const Outcome& o, std::initializer_list<Kind> kinds) {
    if (o) return false;
    return std::find(kinds.begin(), kinds.end(), o.error().kind) != kinds.end();
}

// An error that still lets the detection ladders and crop-seed run.
bool failed_not_too_few(const Outcome& o) { return !o && o.error().kind != Kind::TooFewStars; }

double since(Neighbours& nb, double t0) {
    const double d = nb.now_ms() - t0;
    return d > 0 ? d : 0.0;  // also 0 for NaN
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// A detection step for a bin divisor: max(1, ceil(M / divisor)).
std::size_t step_for(std::size_t m, std::size_t divisor) { return std::max<std::size_t>(1, ceil_div(m, divisor)); }

// Residual of a solution in pixels (scale floored at 1e-9).
double rms_px(const solver::Solution& s) { return s.rms_arcsec / std::max(s.scale_arcsec_px, 1e-9); }

// A fisheye or cylinder solution without a warp whose residual exceeds 5 px:
// one the arch solver may improve.
bool wants_arch(const solver::Solution& s) {
    return !s.warp && (s.fisheye || s.cylinder) && s.scale_arcsec_px > 1e-9 && s.rms_arcsec / s.scale_arcsec_px > 5.0;
}

}  // namespace

BudgetPlan plan_budget(double requested_ms, double first_round_ms) {
    BudgetPlan plan;
    if (requested_ms > solver::kDefaultTimeoutMs) {
        plan.whole_ms = solver::held_timeout_ms(requested_ms);
        plan.attempt_ms = first_round_ms;
    } else {
        plan.attempt_ms = requested_ms;  // the core holds a short or NaN budget itself
    }
    return plan;
}

double round_attempt_ms(const BudgetPlan& plan, std::size_t round) {
    if (round == 0) return plan.attempt_ms;
    return std::min(plan.whole_ms, plan.attempt_ms * std::pow(4.0, double(std::min<std::size_t>(round, 20))));
}

namespace {

// A parameter set held to the run's limit: its budget no longer than the
// time left, and no search past the limit's instant.
solver::SolveParams within_run(const StrategyInput& in, Neighbours& nb, solver::SolveParams p,
                               std::optional<double> start_ms = std::nullopt) {
    const BudgetPlan plan = plan_budget(in.applied.timeout_ms);
    if (!std::isfinite(plan.whole_ms)) return p;
    const double now = nb.now_ms();
    const double left = std::max(0.0, start_ms.value_or(in.start_ms.value_or(now)) + plan.whole_ms - now);
    p.timeout_ms = std::min(p.timeout_ms, left);
    p.stop_by = std::chrono::steady_clock::now() + std::chrono::microseconds(std::int64_t(left * 1000.0));
    return p;
}

class Strategy {
public:
    Strategy(Neighbours& nb, const StrategyInput& in, std::ostream& err)
        : nb_(nb), in_(in), err_(err), plan_(plan_budget(in.applied.timeout_ms)) {
        if (std::isfinite(plan_.whole_ms)) start_ms_ = in_.start_ms.value_or(nb_.now_ms());
        if (in_.pixels) {
            W_ = in_.pixels->width;
            H_ = in_.pixels->height;
        } else {
            W_ = in_.width;
            H_ = in_.height;
        }
        M_ = std::max(W_, H_);
        max_stars_ = std::size_t(in_.args.max_stars);
    }

    StrategyResult go();

private:
    // The run's time left, ms (infinite without a limit).
    double left_ms() {
        if (!std::isfinite(plan_.whole_ms)) return plan_.whole_ms;
        return plan_.whole_ms - (nb_.now_ms() - start_ms_);
    }
    bool out_of_time() { return !(left_ms() > 0); }
    // A parameter set with this round's attempt budget, held to the run's limit.
    solver::SolveParams budgeted(solver::SolveParams p) {
        p.timeout_ms = round_attempt_ms(plan_, round_);
        return within_run(in_, nb_, std::move(p), start_ms_);
    }
    // One attempt by its key. In a later round an attempt that ended on its
    // own (not at its budget) in the round before answers as it did then:
    // more time would not change it. Past the run's limit nothing runs.
    template <class Call>
    Outcome attempt(const std::string& key, Call&& call) {
        if (round_ > 0)
            if (auto it = last_.find(key); it != last_.end() && !it->second.cut) return it->second.outcome;
        if (out_of_time()) {
            cut_ = true;
            return std::unexpected(solver::SolveError::no_solution(true));
        }
        auto [o, cut] = call();
        cut_ = cut_ || cut;
        now_[key] = Memo{o, cut};
        return o;
    }
    Outcome solve(const std::string& key, std::span<const detect::DetectedStar> stars, std::size_t bin,
                  const solver::SolveParams& p) {
        return attempt(key, [&] {
            Outcome o = nb_.solve(in_.index, stars, in_.width, in_.height, bin, budgeted(p));
            const bool cut = !o && o.error().kind == Kind::NoSolution && o.error().timed_out;
            return std::pair{std::move(o), cut};
        });
    }
    // The solve from pixels and the arch solver keep budgets of their own,
    // which grow with the attempt budget up to a cap: the first round gives
    // them what the default budget gives, and one that used most of that may
    // find more with its largest budget, which every later round gives it
    // (held to the time left), so a slow machine repeats it once at most.
    solver::SolveParams stage_budgeted(solver::SolveParams p) {
        p.timeout_ms = round_ == 0 ? round_attempt_ms(plan_, 0) : plan_.whole_ms;
        return within_run(in_, nb_, std::move(p), start_ms_);
    }
    Outcome image_solve(const std::string& key, const solver::SolveParams& params) {
        return attempt(key, [&] {
            const solver::SolveParams p = stage_budgeted(params);
            const double t0 = nb_.now_ms();
            auto s = nb_.solve_image(in_.index, *in_.pixels, max_stars_, p, in_.stars);
            const double spent = since(nb_, t0);
            const double own = image_solve::budgets(W_, H_, p.timeout_ms).total_ms;
            const bool grows = image_solve::budgets(W_, H_, plan_.whole_ms).total_ms > own;
            Outcome o = s ? Outcome(std::move(*s)) : Outcome(std::unexpected(solver::SolveError::no_solution()));
            return std::pair{std::move(o), !s && grows && spent >= 0.9 * own};
        });
    }
    Outcome arch(const std::string& key, const solver::SolveParams& params) {
        return attempt(key, [&] {
            const solver::SolveParams p = stage_budgeted(params);
            const double own = arch_solve::solve_budget_ms(p.timeout_ms);
            // Its candidates are made before its loops look at the time: it
            // starts only with its whole budget left.
            if (left_ms() < own) return std::pair{Outcome(std::unexpected(solver::SolveError::no_solution())), false};
            const double t0 = nb_.now_ms();
            Outcome o = nb_.arch_solve(in_.index, *in_.pixels, p);
            const double spent = since(nb_, t0);
            const bool grows = arch_solve::solve_budget_ms(plan_.whole_ms) > own;
            return std::pair{std::move(o), !o && grows && spent >= 0.9 * own};
        });
    }
    void ladder();
    // A search the caller narrowed to a part of the sky: every attempt of
    // the ladder carries the command line's position hint. The stages that
    // search the sky at large (the solves from pixels and the arch solver,
    // which cannot keep to a hint) have nothing to add to it, and a hint on
    // the wrong part of the sky ends once the narrowed attempts found nothing.
    bool narrowed() const { return in_.blind.hint_radius_deg > 0; }
    void note(const std::string& line) {
        if (in_.args.verbose) err_ << line;
    }
    // The picture's binned detections and PSF peaks at a step, each found
    // once: the psf-peak attempt and the crowd fallback ask for the same
    // peaks, and a later round of the ladder for the same steps again.
    using StepCache = std::deque<std::pair<std::size_t, Stars>>;
    template <class Detect>
    static const Stars& at_step(StepCache& cache, std::size_t step, Detect&& detect) {
        for (const auto& [s, found] : cache)
            if (s == step) return found;
        cache.emplace_back(step, detect());
        return cache.back().second;
    }
    const Stars& binned(std::size_t step) {
        return at_step(binned_, step, [&] { return nb_.detect_binned(*in_.pixels, step, max_stars_); });
    }
    const Stars& peaks(std::size_t step) {
        return at_step(peaks_, step, [&] { return nb_.find_peaks(*in_.pixels, step, max_stars_); });
    }
    void first_attempt();
    void metadata_retry();
    // One attempt of the binned or PSF ladder; true when it solved.
    bool ladder_attempt(const char* name, const Stars& stars, std::size_t bin);
    // One unbinned attempt of a star-list fallback with the applied options,
    // timed into the retries; true (and the outcome taken) when it solved.
    bool fallback_attempt(const std::string& key, const char* mode, std::span<const detect::DetectedStar> stars);
    void binned_ladder();
    void psf_ladder();
    void sky_up();
    void no_text();
    void no_crowd();
    void fisheye_refusal_retry();
    void crop_seed();

    Neighbours& nb_;
    const StrategyInput& in_;
    std::ostream& err_;
    std::size_t W_ = 0, H_ = 0, M_ = 0, max_stars_ = 0;
    StrategyResult r_;
    bool arch_mark_ = false;
    StepCache peaks_, binned_;
    std::optional<std::string> first_refusal_;
    std::optional<Stars> no_text_;

    // The budget plan, the round and what each attempt of a round gave.
    struct Memo {
        Outcome outcome;
        bool cut;  // ended at its budget
    };
    BudgetPlan plan_;
    double start_ms_ = 0;  // with a limit on the run: where it counts from
    std::size_t round_ = 0;
    bool cut_ = false;  // some attempt of this round ended at its budget
    std::map<std::string, Memo> now_, last_;
};

void Strategy::first_attempt() {
    const double t0 = nb_.now_ms();
    // The first round's first attempt is timed apart; later rounds count as retries.
    double& timed = round_ == 0 ? r_.first_attempt_ms : r_.retry_ms;
    const bool wide = double(in_.width) >= 1.6 * double(in_.height);
    if (!in_.metadata_applied && wide && in_.pixels && !narrowed()) {
        if (Outcome s = image_solve("first/image", in_.applied)) {
            r_.outcome = arch_upgrade(nb_, in_.index, *in_.pixels, budgeted(in_.applied), std::move(s));
            r_.fallback_mode = "crop-seed";
            arch_mark_ = true;
            timed += since(nb_, t0);
            return;
        }
    }
    r_.outcome = solve("first", in_.stars, 1, in_.applied);
    r_.fallback_mode = "none";
    timed += since(nb_, t0);
}

void Strategy::metadata_retry() {
    if (!in_.metadata_applied || !failed_with(r_.outcome, {Kind::IndexEmpty, Kind::NoSolution})) return;
    const bool target = in_.target_only.has_value();
    note(target ? "solver2: metadata-assisted attempt failed; retrying with target only\n"
                : "solver2: metadata-assisted attempt failed; retrying blind\n");
    const double t0 = nb_.now_ms();
    r_.outcome = solve("retry", in_.stars, 1, target ? *in_.target_only : in_.blind);
    r_.retry_ms += since(nb_, t0);
    r_.fallback_mode = target ? "target-only" : "blind";
}

bool Strategy::ladder_attempt(const char* name, const Stars& stars, std::size_t bin) {
    const double t0 = nb_.now_ms();
    Outcome o = solve(name, stars, bin, in_.applied);
    if (failed_not_too_few(o) && in_.metadata_applied)
        o = solve(std::string(name) + "/again", stars, bin, in_.target_only ? *in_.target_only : in_.blind);
    r_.retry_ms += since(nb_, t0);
    r_.outcome = std::move(o);
    r_.fallback_mode = name;
    return r_.outcome.has_value();
}

bool Strategy::fallback_attempt(const std::string& key, const char* mode,
                                std::span<const detect::DetectedStar> stars) {
    const double t0 = nb_.now_ms();
    Outcome o = solve(key, stars, 1, in_.applied);
    r_.retry_ms += since(nb_, t0);
    if (!o) return false;
    r_.outcome = std::move(o);
    r_.fallback_mode = mode;
    return true;
}

void Strategy::binned_ladder() {
    if (!in_.pixels || !failed_not_too_few(r_.outcome)) return;
    struct Entry { const char* name; std::size_t step; };
    const Entry entries[] = {
        {"binned", step_for(M_, 3000)}, {"binned-fine", step_for(M_, 1400)}, {"binned-halo", step_for(M_, 640)}};
    std::size_t last = 1;
    for (const Entry& e : entries) {
        const std::size_t s = e.step;
        if (s <= last || ceil_div(W_, s) < 128 || ceil_div(H_, s) < 128) continue;
        if (out_of_time()) return;
        const Stars& stars = binned(s);
        last = s;
        if (stars.size() < 8) continue;
        note(fmt::format("{} fallback (step={}): detected {} stars at reduced scale\n", e.name, s, stars.size()));
        if (ladder_attempt(e.name, stars, s)) return;
    }
}

void Strategy::psf_ladder() {
    if (!in_.pixels || !failed_not_too_few(r_.outcome)) return;
    const std::size_t p1 = step_for(M_, 3000), p2 = step_for(M_, 640);
    struct Entry { const char* name; std::size_t step; bool tried; };
    const Entry entries[] = {{"psf-peak", p1, true},
                             {"psf-halo", p2, p2 > p1 && ceil_div(W_, p2) >= 128 && ceil_div(H_, p2) >= 128}};
    for (const Entry& e : entries) {
        if (!e.tried) continue;
        if (out_of_time()) return;
        const Stars& peaks = this->peaks(e.step);
        if (peaks.size() < 8) continue;
        note(fmt::format("{} fallback (step={}): detected {} compact PSF peaks\n", e.name, e.step, peaks.size()));
        if (ladder_attempt(e.name, peaks, e.step)) return;
    }
}

void Strategy::sky_up() {
    if (!failed_with(r_.outcome, {Kind::IndexEmpty, Kind::NoSolution})) return;
    for (double fraction : {0.65, 0.50}) {
        Stars kept;
        const double limit = fraction * double(in_.height);
        for (const auto& s : in_.stars)
            if (s.y < limit) kept.push_back(s);
        if (kept.size() < 25 || kept.size() == in_.stars.size()) continue;
        note(fmt::format("sky-up fallback: {} of {} stars above {:.0f} % of the height\n", kept.size(),
                         in_.stars.size(), fraction * 100.0));
        if (fallback_attempt(fmt::format("sky-up/{}", fraction), "sky-up", kept)) return;
    }
}

void Strategy::no_text() {
    if (!in_.pixels || !failed_with(r_.outcome, {Kind::IndexEmpty, Kind::NoSolution}) || out_of_time()) return;
    if (!no_text_) no_text_ = nb_.detect_no_text(*in_.pixels, max_stars_);
    const Stars& stars = *no_text_;
    if (stars.size() < 8) return;
    note(fmt::format("text fallback: {} detections without flat-topped blobs\n", stars.size()));
    fallback_attempt("no-text", "no-text", stars);
}

void Strategy::no_crowd() {
    if (!in_.pixels || !failed_with(r_.outcome, {Kind::IndexEmpty, Kind::NoSolution}) || out_of_time()) return;
    const Stars& peaks = this->peaks(step_for(M_, 3000));
    struct Pass { const char* name; std::span<const detect::DetectedStar> list; };
    const Pass passes[] = {{"detections", in_.stars}, {"point sources", peaks}};
    for (const Pass& pass : passes) {
        const Stars kept = drop_crowded_patches(pass.list, W_, H_);
        if (kept.size() < 8 || kept.size() == pass.list.size()) continue;
        note(fmt::format("crowd fallback: {} of {} {} outside crowded patches\n", kept.size(), pass.list.size(),
                         pass.name));
        if (fallback_attempt(fmt::format("no-crowd/{}", pass.name), "no-crowd", kept)) return;
    }
}

void Strategy::fisheye_refusal_retry() {
    if (r_.outcome || r_.outcome.error().kind != Kind::Refused ||
        r_.outcome.error().reason.find("fisheye") == std::string::npos || in_.applied.skip_fisheye)
        return;
    solver::SolveParams p = in_.applied;
    p.skip_fisheye = true;
    if (Outcome o = solve("no-fisheye", in_.stars, 1, p)) r_.outcome = std::move(o);
}

void Strategy::crop_seed() {
    if (!in_.pixels || narrowed()) return;
    bool run = failed_not_too_few(r_.outcome);
    if (const auto& o = r_.outcome; o && !o->cylinder && o->log_odds < 30.0) run = solver::may_span_half_turn(*o);
    if (!run) return;
    note(fmt::format("crop-seed fallback: searching sky patches on {}x{}\n", in_.width, in_.height));
    const double t0 = nb_.now_ms();
    Outcome o = image_solve("crop-seed/image", in_.applied);
    if (!o) {
        arch_mark_ = true;
        o = arch("crop-seed/arch", in_.applied);
    }
    r_.retry_ms += since(nb_, t0);
    if (o) {
        r_.outcome = std::move(o);
        r_.fallback_mode = "crop-seed";
    }
}

StrategyResult Strategy::go() {
    for (;; ++round_) {
        cut_ = false;
        arch_mark_ = false;
        ladder();
        if (r_.outcome || !cut_ || !std::isfinite(plan_.whole_ms) || out_of_time()) break;
        note(fmt::format("budget: the ladder found nothing within {:.0f} ms attempts; {:.0f} ms left for longer ones\n",
                         round_attempt_ms(plan_, round_), left_ms()));
        last_ = std::move(now_);
        now_.clear();
    }
    r_.rounds = round_ + 1;
    if (first_refusal_ && failed_with(r_.outcome, {Kind::IndexEmpty, Kind::NoSolution}))
        r_.outcome = std::unexpected(solver::SolveError::refused(*first_refusal_));
    return std::move(r_);
}

void Strategy::ladder() {
    first_attempt();
    metadata_retry();
    if (!r_.outcome && r_.outcome.error().kind == Kind::Refused && !first_refusal_)
        first_refusal_ = r_.outcome.error().reason;
    // A narrowed search that was searched to its end without a match is the
    // answer: the hint's part of the sky holds no solution for these stars.
    if (narrowed() && !r_.outcome && r_.outcome.error().kind == Kind::NoSolution && !r_.outcome.error().timed_out) {
        note("hinted search found nothing near the hint; stopping\n");
        return;
    }
    binned_ladder();
    psf_ladder();
    sky_up();
    no_text();
    no_crowd();
    fisheye_refusal_retry();
    crop_seed();
    if (!arch_mark_ && in_.pixels && !narrowed() && r_.outcome && wants_arch(*r_.outcome)) {
        const double t0 = nb_.now_ms();
        r_.outcome = arch_upgrade(nb_, in_.index, *in_.pixels, budgeted(in_.applied), std::move(r_.outcome));
        r_.retry_ms += since(nb_, t0);
    }
}

}  // namespace

std::expected<solver::Solution, solver::SolveError> arch_upgrade(Neighbours& nb, const index_format::StarIndex& index,
                                                                 const image::LumaImage& picture,
                                                                 const solver::SolveParams& params,
                                                                 std::expected<solver::Solution, solver::SolveError> s) {
    if (!s || !wants_arch(*s)) return s;
    Outcome n = nb.arch_solve(index, picture, params);
    if (!n || n->log_odds_margin < 40.0) return s;
    const double g = rms_px(*s), np = rms_px(*n);
    if (0.75 * g > np || (g > np && n->warp) || (g >= np && n->log_odds_margin > s->log_odds_margin + 15.0)) return n;
    return s;
}

StrategyResult run_strategy(Neighbours& nb, const StrategyInput& in, std::ostream& err) {
    return Strategy(nb, in, err).go();
}

std::optional<FisheyeReplacement> fisheye_review(Neighbours& nb, const StrategyInput& in,
                                                 const solver::Solution& s, std::ostream&) {
    if (!s.fisheye) return std::nullopt;
    const double wd = double(s.width), hd = double(s.height);
    const double theta = fisheye::theta_at_radius(*s.fisheye, 0.5 * std::sqrt(wd * wd + hd * hd));
    if (!(theta <= 82.0) || !(s.scale_arcsec_px > 1e-9)) return std::nullopt;
    if (!(s.rms_arcsec / s.scale_arcsec_px > 3.0 || s.log_odds < 0.0)) return std::nullopt;

    solver::SolveParams p = in.applied;
    p.skip_fisheye = true;
    // The review's budget is the default run's, whatever the run's own
    // budget, held to the run's limit (a NaN budget counts as absent).
    p.timeout_ms = std::fmax(std::fmin(p.timeout_ms, solver::kDefaultTimeoutMs), 15000.0);
    p = within_run(in, nb, p);
    Outcome t = nb.solve(in.index, in.stars, in.width, in.height, 1, p);
    if (!t && in.pixels) {
        const std::size_t m = std::max(in.pixels->width, in.pixels->height);
        const Stars peaks = nb.find_peaks(*in.pixels, step_for(m, 3000), std::size_t(in.args.max_stars));
        if (peaks.size() >= 8) t = nb.solve(in.index, peaks, in.width, in.height, 1, p);
    }
    if (!t && in.pixels) {
        if (auto found = nb.solve_image(in.index, *in.pixels, std::size_t(in.args.max_stars), p, in.stars))
            t = std::move(*found);
    }
    if (!t || t->fisheye || t->cylinder) return std::nullopt;
    const double tw = double(t->width), th = double(t->height);
    if (!(std::sqrt(tw * tw + th * th) * t->scale_arcsec_px / 3600.0 >= 40.0)) return std::nullopt;

    FisheyeReplacement rep{std::move(*t), {}};
    rep.report = nb.refine(in.index, in.stars, in.pixels, rep.solution, in.args.epoch, 45.0);
    const selfcheck::WcsSelfCheck check = nb.selfcheck(rep.solution);
    double a = 999.0;
    if (std::isfinite(rep.report.holdout_rms_px))
        a = rep.report.holdout_rms_px;
    else if (rep.solution.scale_arcsec_px > 1e-9)
        a = rep.solution.rms_arcsec / rep.solution.scale_arcsec_px;
    if (check.ok && s.rms_arcsec / s.scale_arcsec_px > a) return rep;
    return std::nullopt;
}

}  // namespace sorvenna
