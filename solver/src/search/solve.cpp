// The solve entry: the tier workers started over the planned tiers, the
// winner taken into a solution, and the closing steps of a solve (the narrow
// radial refit and the wide warp refinement, the control grid, the export
// SIP and the distortion lookup, the panorama seeding, the edge guard and the
// sanity check).
#include "search/internal.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <compare>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "catalog/annotations.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "models/lookup.hpp"
#include "search/fisheye_check.hpp"
#include "search/verify.hpp"

namespace sorvenna::solver {

thread_local bool IN_CROP_SOLVE = false;

std::string SolveError::fmt() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("too few usable stars ({}; need >= 8)", count);
        case Kind::IndexEmpty: return "index contains no usable tiers";
        case Kind::NoSolution: return "no solution found within limits";
        case Kind::Refused: return reason;
    }
    return {};
}

std::string SolveError::debug() const {
    switch (kind) {
        case Kind::TooFewStars: return fmt::format("TooFewStars({})", count);
        case Kind::IndexEmpty: return "IndexEmpty";
        case Kind::NoSolution: return "NoSolution";
        case Kind::Refused: {
            std::string q = "Refused(\"";
            for (char c : reason) {
                switch (c) {
                    case '"': q += "\\\""; break;
                    case '\\': q += "\\\\"; break;
                    case '\n': q += "\\n"; break;
                    case '\r': q += "\\r"; break;
                    case '\t': q += "\\t"; break;
                    default: q += c;
                }
            }
            return q + "\")";
        }
    }
    return {};
}

namespace {

bool cyl_debug_enabled() {
    const char* v = std::getenv("SORVENNA_CYL_DEBUG");
    return v != nullptr && text::is_utf8(v);
}

Solution solution_from(const TierResult& win, std::uint64_t width, std::uint64_t height) {
    Solution s;
    s.export_sip = win.export_sip;
    take_tan_frame(s, win.tan);
    // The model carries a SIP only when its hold-out tests confirmed it; the
    // export SIP of the matched stars alone is never taken into the model,
    // however narrow the tier (it extrapolates beyond the stars it was
    // fitted to).
    s.sip = win.model_sip;
    s.fisheye = win.fisheye;
    s.warp = win.warp;
    s.n_matches = win.n_matches;
    s.n_predicted = win.n_predicted;
    s.rms_arcsec = win.rms_arcsec;
    s.log_odds = win.log_odds;
    s.edge_ratio = win.edge_ratio;
    s.edge_resid_px = win.edge_resid_px;
    s.tier_fov_deg = win.fov_deg;
    s.width = width;
    s.height = height;
    if (s.fisheye) s.cards = fitwcs::fisheye_wcs_cards(*s.fisheye);
    return s;
}

// Runs the closing steps of every model family.
void finish_model(Solution& s) {
    s.sample_control_grid();
    s.fit_export_sip();
    lookup::build_distortion_lookup(s);
}

[[noreturn]] void internal_failure(const std::string& what) {
    std::fprintf(stderr, "sorvenna: internal error: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// The TAN part and radial terms of the frame, and the cards they give with
// the solution's export SIP.
void take_tan_frame(Solution& s, const fitwcs::TanFrame& tan) {
    const auto [ra, dec] = numeric::vec_to_radec(tan.t[0], tan.t[1], tan.t[2]);
    s.crval = {ra * kDegPerRad, dec * kDegPerRad};
    const double det = tan.cd[0][0] * tan.cd[1][1] - tan.cd[0][1] * tan.cd[1][0];
    s.scale_arcsec_px = std::sqrt(std::fabs(det)) / kArcsecToRad;
    s.rotation_deg = std::atan2(-tan.cd[0][1], tan.cd[1][1]) * kDegPerRad;
    s.parity = det >= 0 ? 1 : -1;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) s.cd[r][c] = tan.cd[r][c] * kDegPerRad;
    s.crpix = tan.crpix;
    s.k1 = tan.k1;
    s.k2 = tan.k2;
    s.k3 = tan.k3;
    s.cards = fitwcs::wcs_cards(tan, s.export_sip);
}

std::expected<void, std::string> edge_coverage(const index_format::StarIndex& index,
                                               std::span<const detect::DetectedStar> stars, const Solution& s,
                                               double gate_px, double years) {
    const double w = double(s.width), h = double(s.height);
    const double half = 0.5 * std::sqrt(w * w + h * h);
    const double fov_deg = 2 * half * s.scale_arcsec_px / 3600;
    if (!(fov_deg >= 12.0) || index.tier_count() == 0) return {};
    constexpr double kDegToRad = 0.017453292519943295;
    const auto centre_sky = s.pixel_to_sky(w / 2, h / 2);
    const index_format::Vec3 centre = numeric::radec_deg_to_vec(centre_sky[0], centre_sky[1]);
    // The cone reaches the farthest corner or side of the frame under the
    // full model (a barrel lens shows more sky than its centre scale says).
    double reach = half * s.scale_arcsec_px * 4.84813681109536e-6;
    for (const auto& [x, y] : {std::pair{0.0, 0.0}, {w, 0.0}, {0.0, h}, {w, h}, {w / 2, 0.0}, {0.0, h / 2}, {w, h / 2},
                               {w / 2, h}}) {
        const auto sky = s.pixel_to_sky(x, y);
        const double a = numeric::angle_between(centre, numeric::radec_deg_to_vec(sky[0], sky[1]));
        if (std::isfinite(a)) reach = std::max(reach, a);
    }
    const double radius = std::min(reach * 1.1 + 0.02, std::numbers::pi);
    std::vector<index_format::CatalogHit> cat;
    index_format::IndexTier::cone_stars(index_format::IndexTier::blocks(index, index.tier_count() - 1), centre,
                                        radius, years, cat);
    std::stable_sort(cat.begin(), cat.end(), [](const auto& a, const auto& b) { return a.mag < b.mag; });
    const std::size_t want = 4 * stars.size();
    std::vector<warp::Point> pred;
    for (const auto& c : cat) {
        if (pred.size() >= want) break;
        const auto [ra, dec] = numeric::vec_to_radec(c.x, c.y, c.z);
        const auto p = s.sky_to_pixel(ra / kDegToRad, dec / kDegToRad);
        if (p && (*p)[0] >= 0 && (*p)[0] < w && (*p)[1] >= 0 && (*p)[1] < h) pred.push_back(*p);
    }
    const double gate = std::max(2 * gate_px, 8.0);
    const double cell = gate;
    const std::size_t nx = std::size_t(w / cell) + 1, ny = std::size_t(h / cell) + 1;
    std::vector<std::vector<std::uint32_t>> grid(nx * ny);
    for (std::uint32_t k = 0; k < pred.size(); ++k)
        grid[std::size_t(pred[k][1] / cell) * nx + std::size_t(pred[k][0] / cell)].push_back(k);
    std::size_t n_in = 0, m_in = 0, n_out = 0, m_out = 0;
    for (const auto& d : stars) {
        if (!(d.x >= 0 && d.x < w && d.y >= 0 && d.y < h)) continue;
        const bool outer = std::hypot(d.x - w / 2, d.y - h / 2) >= 0.5 * half;
        const std::size_t cx = std::size_t(d.x / cell), cy = std::size_t(d.y / cell);
        bool hit = false;
        for (std::size_t gy = cy > 0 ? cy - 1 : 0; gy <= std::min(cy + 1, ny - 1) && !hit; ++gy)
            for (std::size_t gx = cx > 0 ? cx - 1 : 0; gx <= std::min(cx + 1, nx - 1) && !hit; ++gx)
                for (std::uint32_t k : grid[gy * nx + gx])
                    if (std::hypot(pred[k][0] - d.x, pred[k][1] - d.y) <= gate) {
                        hit = true;
                        break;
                    }
        (outer ? n_out : n_in) += 1;
        (outer ? m_out : m_in) += hit ? 1 : 0;
    }
    if (n_in < 30 || n_out < 30) return {};
    const double f_in = double(m_in) / double(n_in), f_out = double(m_out) / double(n_out);
    if (f_in >= 0.2 && f_out >= 0.7 * f_in) return {};
    return std::unexpected(fmt::format(
        "refused: the model places catalogue stars within {:.0f} px of {:.0f}% of the detected stars near the frame "
        "centre but of only {:.0f}% beyond half the half-diagonal - it does not follow the lens out to the edge of the "
        "frame",
        gate, 100 * f_in, 100 * f_out));
}

std::expected<Solution, SolveError> solve(const index_format::StarIndex& index,
                                          std::span<const detect::DetectedStar> stars,
                                          std::size_t width, std::size_t height,
                                          std::size_t bin_factor, const SolveParams& params) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<detect::DetectedStar> chosen = select_stars(stars, width, height);
    if (chosen.size() < 8) return std::unexpected(SolveError::too_few_stars(chosen.size()));
    if (index.tier_count() == 0) return std::unexpected(SolveError::index_empty());

    SolveParams p = params;
    if (p.scale_min_aspp > 0 || p.scale_max_aspp > 0) {
        if (!(p.scale_min_aspp > 0)) p.scale_min_aspp = 1e-9;
        if (!(p.scale_max_aspp > 0)) p.scale_max_aspp = 1e9;
    }
    const double W = double(width), H = double(height);
    const double D = std::sqrt(W * W + H * H);
    const TierPlan plan = plan_tiers(index, p.scale_min_aspp, p.scale_max_aspp, D, p.exclusive);
    if (debug_enabled()) {
        std::string seed = plan.seed_fov_deg ? fmt::format("Some({})", *plan.seed_fov_deg) : "None";
        fmt::print(stderr, "[SORVENNA] seed fov {} deg; tier ranks [{}]\n", seed, fmt::join(plan.ranks, ", "));
    }

    VerifyParams verify;
    verify.sigma_px = gate_px(D, bin_factor);
    verify.min_log_odds = 30.0;
    verify.min_matches = 8;
    verify.star_limit = 250;
    verify.no_fisheye = p.skip_fisheye ? 1 : 0;
    verify.sub_solve = IN_CROP_SOLVE ? 1 : 0;

    PositionHint hint;
    if (p.hint_radius_deg > 0) {
        const double a = p.hint_ra_deg * (kHalfTurn / 180), d = p.hint_dec_deg * (kHalfTurn / 180);
        hint.x = std::cos(d) * std::cos(a);
        hint.y = std::cos(d) * std::sin(a);
        hint.z = std::sin(d);
        hint.radius = p.hint_radius_deg * (kHalfTurn / 180);
        hint.mode = p.strict_pos_hint ? PositionHint::kStrict : PositionHint::kSoft;
    } else {
        hint.mode = PositionHint::kNone;
    }

    const double budget = held_timeout_ms(p.timeout_ms);
    const Deadline deadline =
        std::min<Deadline>(t0 + std::chrono::milliseconds(static_cast<std::int64_t>(budget)), p.stop_by);

    double narrowest = std::numeric_limits<double>::infinity();
    for (const auto& t : index.tiers()) narrowest = std::min<double>(narrowest, t.fov_deg);

    const std::size_t n_jobs = plan.tiers.size();
    // With a position hint a narrow tier is searched only over the patterns
    // near it (its worker picks them out): a hint on the wrong part of the
    // sky is then soon exhausted. Proper motion moves no star by more than
    // the margin.
    auto near_hint_radius = [&](std::size_t k) {
        if (hint.mode == PositionHint::kNone) return -1.0;
        const index_format::IndexTier& tier = index.tier(plan.tiers[k]);
        if (!(tier.fov_deg < 12.0)) return -1.0;  // the wide tiers' patch search takes every pattern
        double field_deg = double(tier.fov_max_deg) * 1.8;
        if (p.scale_max_aspp > 0) field_deg = std::min(field_deg, D * p.scale_max_aspp / 3600.0);
        const double radius = hint.radius + 1.1 * field_deg * (kHalfTurn / 180) + 0.01;
        return radius < 0.5 * kHalfTurn ? radius : -1.0;
    };
    std::vector<TierSearchInput> inputs(n_jobs);
    for (std::size_t k = 0; k < n_jobs; ++k) {
        TierSearchInput& in = inputs[k];
        in.tier = plan.tiers[k];
        in.narrowest_fov_deg = narrowest;
        in.rank = plan.ranks[k];
        in.width = W;
        in.height = H;
        in.diagonal = D;
        in.index = &index;
        in.params = &p;
        in.stars = chosen;
        in.verify = &verify;
        in.hint = &hint;
        in.deadline = deadline;
        in.near_hint_rad = near_hint_radius(k);
    }
    const auto& widest = index.tier(index.tier_count() - 1);
    const double years = (params.epoch_jyear > 0 && widest.epoch > 0) ? params.epoch_jyear - widest.epoch : 0.0;
    double elapsed = 0;
    // Closing steps. The wide-field warp refinement of the input stars runs
    // first, then the model samples, the export SIP and the lookup grids;
    // fields of 180 degrees or more then get a panorama seeding (and the
    // closing steps again when it gives a cylinder model).
    auto closed = [&](const TierResult& r) {
        Solution c = solution_from(r, width, height);
        c.solve_ms = elapsed > 0 ? elapsed : 0.0;
        c.n_stars_used = chosen.size();
        refit_narrow_radial(index, stars, c, 2 * verify.sigma_px, years);
        refine_wide_warp(index, stars, c, years);
        finish_model(c);
        if (!c.cylinder && may_span_half_turn(c)) {
            seed_cylinder(index, stars, c, verify, years);
            if (c.cylinder) finish_model(c);
        }
        return c;
    };
    // A wide model of any family that matches the stars near the centre but
    // not towards the edge has not described the lens: the next tier's
    // answer (in rank order) is taken instead, and when none follows the
    // stars the solve is refused. The panorama seeding runs before this
    // test, so a panorama is judged by its cylinder model, not by the TAN
    // model it grew from.
    // The same holds for a TAN-family model whose export SIP, which its
    // cards carry, cannot follow it over the frame.
    auto follows_frame = [&](const Solution& c) {
        auto edge = edge_coverage(index, chosen, c, verify.sigma_px, years);
        if (edge) edge = c.export_follows();
        return edge;
    };

    // The workers. An accepted answer stops the worse-ranked workers only
    // once this thread has taken it (settled_rank): it judges the
    // best-ranked answer when every better-ranked worker has ended, while
    // the others search on, so that the answer is the best-ranked one that
    // follows the frame whichever worker finishes first. The workers take
    // the jobs best rank first.
    std::atomic<std::uint64_t> best_rank{kNoRank}, settled_rank{kNoRank};
    SharedResults results;
    LadderGate gate(n_jobs);
    std::mutex ended_lock;
    std::condition_variable ended_changed;
    std::vector<char> ended(n_jobs, 0), ladder_pending(n_jobs, 0), ladder_done(n_jobs, 0);
    std::vector<std::size_t> order(n_jobs);
    for (std::size_t k = 0; k < n_jobs; ++k) {
        TierSearchInput& in = inputs[k];
        in.best_rank = &best_rank;
        in.settled_rank = &settled_rank;
        in.results = &results;
        in.gate = &gate;
        order[static_cast<std::size_t>(plan.ranks[k])] = k;
    }
    constexpr std::size_t kMaxWorkers = 32;
    const std::size_t n_threads =
        std::min(n_jobs, p.max_workers > 0 ? std::min(p.max_workers, kMaxWorkers) : kMaxWorkers);
    // With fewer workers than jobs, a tier that runs the pass ladder takes
    // its turn with its first passes only and runs again, ladder and all,
    // after every other job, when no tier has accepted by then: its ladder
    // counts only when no other tier accepts, and a worker that waited for
    // that at the ladder's gate would wait for jobs that no worker is free
    // to take.
    if (n_threads < n_jobs)
        for (std::size_t j = 0; j < n_jobs; ++j) {
            TierSearchInput& in = inputs[order[j]];
            if (!runs_pass_ladder(index.tier(in.tier).fov_deg, narrowest)) continue;
            in.pass_ladder = false;
            ladder_pending[static_cast<std::size_t>(in.rank)] = 1;
            order.push_back(order[j]);
        }
    std::atomic<std::size_t> next_job{0};
    auto worker = [&] {
        try {
            for (std::size_t j; (j = next_job.fetch_add(1)) < order.size();) {
                TierSearchInput& in = inputs[order[j]];
                const auto rank = static_cast<std::size_t>(in.rank);
                const bool ladder_run = j >= n_jobs;
                if (ladder_run) {
                    in.pass_ladder = true;
                    if (best_rank.load() == kNoRank) search_tier(in);
                } else {
                    search_tier(in);
                }
                {
                    std::lock_guard g(ended_lock);
                    (ladder_run ? ladder_done : ended)[rank] = 1;
                }
                ended_changed.notify_all();
            }
        } catch (const std::exception& e) {
            internal_failure(fmt::format("tier worker failed: {}", e.what()));
        } catch (...) {
            internal_failure("tier worker failed");
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(n_threads);
    try {
        for (std::size_t k = 0; k < n_threads; ++k) threads.emplace_back(worker);
    } catch (const std::exception& e) {
        internal_failure(fmt::format("cannot start a tier worker: {}", e.what()));
    }
    std::optional<Solution> taken, refused;
    std::string refusal;
    std::vector<char> judged(n_jobs, 0);
    for (;;) {
        // The best-ranked answer not judged yet, once no better-ranked
        // worker can still give one; none when every worker has ended.
        std::optional<TierResult> next;
        {
            std::unique_lock g(ended_lock);
            ended_changed.wait(g, [&] {
                for (std::size_t r = 0; r < n_jobs; ++r) {
                    if (judged[r]) continue;
                    std::lock_guard lr(results.lock);
                    for (const TierResult& t : results.list)
                        if (t.rank == r) next = t;
                    if (next) return true;  // a worker publishes as it ends
                    // A ladder still to run counts for nothing once any tier has accepted.
                    if (!ended[r] || (ladder_pending[r] && !ladder_done[r] && best_rank.load() == kNoRank))
                        return false;
                }
                return true;
            });
        }
        if (!next) break;
        judged[static_cast<std::size_t>(next->rank)] = 1;
        elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        Solution c = closed(*next);
        if (auto edge = follows_frame(c); edge) {
            taken = std::move(c);
            settled_rank.store(next->rank);
            break;
        } else if (!refused) {
            refused = std::move(c);
            refusal = edge.error();
        }
    }
    for (auto& th : threads) th.join();

    std::vector<TierResult> found = std::move(results.list);
    std::stable_sort(found.begin(), found.end(),
                     [](const TierResult& a, const TierResult& b) { return a.rank < b.rank; });
    if (found.size() >= 2 && debug_enabled())
        for (const auto& r : found)
            fmt::print(stderr, "[SORVENNA] candidate tier {:.2f} deg (rank {}): log_odds {:.1f}, {} matches, rms {:.2f}\n",
                       r.fov_deg, r.rank, r.log_odds, r.n_matches, r.rms_arcsec);
    if (!taken) {
        // A crop solve only seeds the seeded finish, which judges the model
        // it grows on the whole frame with this same guard: a TAN model of a
        // panorama's crop that does not reach the crop's edge is still the
        // seed the cylinder seeding needs, so it is returned.
        // A worker bails at the deadline and at no other time without a
        // result elsewhere: a solve that ends after its deadline may have
        // left tiers unsearched.
        if (!refused) return std::unexpected(SolveError::no_solution(std::chrono::steady_clock::now() > deadline));
        if (!IN_CROP_SOLVE) {
            if (cyl_debug_enabled()) fmt::print(stderr, "[SOLVER] reject sanity: {}\n", refusal);
            return std::unexpected(SolveError::refused(refusal));
        }
        if (cyl_debug_enabled())
            fmt::print(stderr, "[SOLVER] crop solve keeps a model the edge guard refused: {}\n", refusal);
        taken = std::move(refused);
    }
    Solution s = std::move(*taken);

    if (auto ok = s.sanity_check(); !ok) {
        if (cyl_debug_enabled()) fmt::print(stderr, "[SOLVER] reject sanity: {}\n", ok.error());
        return std::unexpected(SolveError::refused(ok.error()));
    }
    return s;
}

}  // namespace sorvenna::solver
