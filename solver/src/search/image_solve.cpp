/*
 * Solves a frame by solving small windows of it and completing the first workable crop solution on
 * the whole frame. A dark plane is first compressed in brightness so that faint stars are
 * detected, and those stars are then measured again on the loaded plane. One ordered window list
 * drives both passes: a quick pass over the windows as they are, then, for frames of moderate
 * size, a pass over the smaller windows enlarged twice. Both passes share a single start time, so
 * time spent early is taken from what follows. The outside solver is reached through two
 * callbacks, and the last overload binds these to a star index.
 */
#include "search/image_solve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/text.hpp"

namespace sorvenna::image_solve {

namespace {

using std::int64_t;

// Applies to both passes: a window with fewer detections is skipped before any solve time is spent
// on it. The debug text in crop_seed spells the number out, so change the two together.
constexpr std::size_t kMinBlobs = 8;
// Tested on the window before enlargement, so the largest plane crop_seed searches for a window is
// 2000 px a side.
constexpr std::size_t kSeedMaxSide = 1000;
// Must agree with the 2201 in budgets(): a frame beyond this size never reaches seeding, which is
// why its window pass is given the whole time there.
constexpr std::size_t kSeedMaxFrame = 2200;

// Window geometry along one side of length L with smallest side M.
struct Side {
    int64_t L = 0, M = 0;
    int64_t r(double f) const { return int64_t(std::round(f * double(L))); }
    // The cap at L comes last, so a side shorter than M gives the whole side: L = 300 with M = 384
    // gives 300.
    int64_t size(double f) const { return std::min(std::max(r(f), M), L); }
    // Pulls the start back when the window would run past the end: L = 1000, s = 384 and f = 0.75
    // give min(750, 616) = 616.
    int64_t at(double f, int64_t s) const { return std::min(r(f), L - s); }
    // Rounds down for negative differences too, where plain integer division would round towards
    // zero: L - s = -3 gives -2, not -1.
    int64_t mid(int64_t s) const { return (L - s) >= 0 ? (L - s) / 2 : -((s - L + 1) / 2); }
    // Leaves a margin of f L at the far end, and falls back to 0 when the window and the margin do
    // not both fit.
    int64_t far(double f, int64_t s) const { return std::max(L - s - r(f), int64_t(0)); }
};

// A position rule: at(f), mid or far(f).
struct Pos {
    enum Kind { At, Mid, Far } kind;
    double f = 0;
    int64_t on(const Side& side, int64_t s) const {
        switch (kind) {
            case At: return side.at(f, s);
            case Mid: return side.mid(s);
            case Far: return side.far(f, s);
        }
        return 0;
    }
};

Pos at(double f) { return {Pos::At, f}; }
Pos far(double f) { return {Pos::Far, f}; }
const Pos kMid{Pos::Mid, 0};

double elapsed_ms(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs the crop solve with the crop flag set on this thread.
std::expected<solver::Solution, solver::SolveError> crop_solve(const Services& services,
                                                               std::span<const detect::DetectedStar> blobs,
                                                               std::size_t w, std::size_t h,
                                                               const solver::SolveParams& params) {
    // The earlier value is put back instead of false, so a call made while the flag is already set
    // leaves it set.
    const bool previous = solver::IN_CROP_SOLVE;
    solver::IN_CROP_SOLVE = true;
    auto result = services.solve(blobs, w, h, params);
    solver::IN_CROP_SOLVE = previous;
    return result;
}

}  // namespace

std::vector<CropWindow> crop_windows(std::uint64_t W, std::uint64_t H) {
    std::vector<CropWindow> out;
    if (W == 0 || H == 0) return out;
    // The short side picks the smallest window side for both axes: 6000 x 4000 still uses 384,
    // while 6000 x 5000 uses 1500.
    const int64_t M = std::min(W, H) >= 5000 ? 1500 : 384;
    const Side X{int64_t(W), M}, Y{int64_t(H), M};
    // Adds one window size at each listed position, rows outside and columns inside. The order of
    // the calls and of the lists is the order in which solve_image spends its time.
    auto group = [&](int64_t w, int64_t h, std::initializer_list<Pos> ys, std::initializer_list<Pos> xs) {
        // A window equal to the frame is left out, so a frame of at most 384 px on both sides
        // yields an empty list.
        if (w <= 0 || h <= 0 || (w == int64_t(W) && h == int64_t(H))) return;
        for (const Pos& py : ys)
            for (const Pos& px : xs) {
                const int64_t x = px.on(X, w), y = py.on(Y, h);
                // The widths clamped to M below are not capped at the frame's width as size() is,
                // so a window can be wider than a small frame. This test drops it, which keeps
                // crop_plane's reads inside the plane.
                if (x < 0 || y < 0 || x + w > int64_t(W) || y + h > int64_t(H)) continue;
                const CropWindow win{std::uint64_t(x), std::uint64_t(y), std::uint64_t(w), std::uint64_t(h)};
                // Compares with the last window alone, which is enough for positions that fall
                // together within a row. In a 384 px wide portrait frame the left, middle and
                // right columns all start at x = 0 and leave one window.
                if (out.empty() || !(out.back() == win)) out.push_back(win);
            }
    };
    const double Wd = double(W), Hd = double(H);
    // A 16:9 frame (1.78) takes this branch and a 3:2 frame (1.5) the other. At 1920 x 1080 the
    // first group is 1536 x 1015 at y = 32, with x = 230, 192 and 154 in turn.
    if (Wd >= 1.6 * Hd) {
        group(X.size(0.80), Y.size(0.94), {kMid}, {at(0.12), kMid, far(0.12)});
        group(X.size(0.70), Y.size(0.94), {kMid}, {at(0.12), kMid, far(0.12)});
        if (Wd >= 2.8 * Hd) {
            // Strips for very wide frames, tried from right to left. At 2400 x 800 the width is
            // 600 and the first group's height 448, at y = 176 with x = 1800, 1200, 600 and 48.
            const int64_t w = numeric::clamp<int64_t>(X.r(0.25), M, 640);
            group(w, Y.size(0.56), {at(0.22)}, {at(0.75), at(0.50), at(0.25), at(0.02)});
            group(w, Y.size(0.65), {at(0.03)}, {at(0.75), at(0.50), at(0.25), at(0.02)});
        }
        if (Wd >= 2.3 * Hd)
            group(numeric::clamp<int64_t>(X.r(0.36), M, 960), Y.size(0.65), {at(0.03)},
                  {at(0.52), at(0.28), at(0.04)});
        group(X.size(0.40), Y.size(0.42), {at(0.05), far(0.05)}, {at(0.05), kMid, far(0.05)});
        group(X.size(0.92), Y.size(0.80), {kMid}, {kMid});
        group(X.size(0.55), Y.size(0.55), {kMid}, {kMid});
        group(X.size(0.35), Y.size(0.35), {kMid}, {kMid});
    } else {
        // A square frame does not count as portrait, so it gets the shared groups without the two
        // extra ones near the top.
        const bool portrait = H > W;
        if (portrait) group(X.size(0.52), Y.size(0.44), {at(0.02)}, {kMid, at(0.02), far(0.02)});
        group(X.size(0.30), Y.size(0.33), {at(0.22)}, {kMid, at(0.15), at(0.55)});
        if (portrait) group(X.size(0.38), Y.size(0.36), {at(0.06)}, {at(0.06), kMid, far(0.06)});
        group(X.size(0.42), Y.size(0.42), {at(0.05)}, {at(0.05), kMid, far(0.05)});
        group(X.size(0.92), Y.size(0.80), {kMid}, {kMid});
        group(X.size(0.55), Y.size(0.55), {kMid}, {kMid});
        group(X.size(0.35), Y.size(0.35), {kMid}, {kMid});
    }
    return out;
}

std::optional<std::vector<float>> stretch_for_detection(std::span<const float> plane, float a, float p) {
    const std::size_t n = plane.size();
    // The division rounds down, so a large plane gives at least 8192 samples before filtering and
    // fewer than 16384; the sort below stays cheap at any frame size.
    const std::size_t step = std::max<std::size_t>(1, n / 8192);
    std::vector<float> samples;
    for (std::size_t i = 0; i < n; i += step)
        if (std::isfinite(plane[i]) && plane[i] >= 0) samples.push_back(plane[i]);
    if (samples.size() < 16) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    // The index stays below the sample count; with the minimum of 16 samples it is 15, the largest
    // value.
    const float m = samples[samples.size() * 995 / 1000];
    const float median = samples[samples.size() / 2];
    // The ratio tells a dark frame from a bright one. With a = 0.09 and m = 0.5, a median of 0.04
    // gives 0.08 and is stretched, while 0.05 gives 0.1 and is refused. The negated tests also
    // refuse a NaN.
    if (!(m > 0.000001f) || !(median / m < a)) return std::nullopt;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float v = plane[i];
        // NaN has to be caught first, since std::max(v, 0.0f) would hand it on. Infinity ends at 1
        // and so becomes m.
        const float q = std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f) / m, 1.0f);
        // A p below 1 lifts faint values most: with p = 0.55, a value at 1 % of m rises to about 8
        // % of m, while 0 and m stay where they are.
        out[i] = m * std::pow(q, p);
    }
    return out;
}

std::vector<detect::DetectedStar> merge_stars(std::span<const detect::DetectedStar> detected,
                                              std::span<const detect::DetectedStar> given) {
    std::vector<detect::DetectedStar> out(detected.begin(), detected.end());
    for (const auto& g : given) {
        bool far_from_all = true;
        // Runs over the growing list, so a given star is also dropped when it lies close to a
        // given star added before it. Detected stars are not compared with one another.
        for (const auto& s : out) {
            const double dx = s.x - g.x, dy = s.y - g.y;
            // Written as a negation so that a NaN distance counts as close; a distance of exactly
            // 3 px does too.
            if (!(dx * dx + dy * dy > 9)) {
                far_from_all = false;
                break;
            }
        }
        if (far_from_all) out.push_back(g);
    }
    detect::sort_by_flux(out);
    return out;
}

std::vector<detect::DetectedStar> measure_on_loaded(std::span<const detect::DetectedStar> stretched,
                                                    std::span<const detect::DetectedStar> loaded) {
    // The loaded-plane stars by x, for a search of the 3 px strip about each.
    std::vector<std::size_t> by_x(loaded.size());
    for (std::size_t k = 0; k < by_x.size(); ++k) by_x[k] = k;
    // Sorts indices, not stars, so that `taken` and the tie rule below can refer to positions in
    // `loaded`. The total order keeps the comparison valid even for a NaN x.
    std::stable_sort(by_x.begin(), by_x.end(), [&](std::size_t a, std::size_t b) {
        return numeric::total_less(loaded[a].x, loaded[b].x);
    });
    std::vector<char> taken(loaded.size(), 0);
    std::vector<detect::DetectedStar> measured, rest;
    for (const auto& s : stretched) {
        // Binary search for the left edge of the strip; it depends on by_x being in ascending x.
        // The loop below ends at the right edge, so each star looks at its near neighbours alone.
        auto first = std::partition_point(by_x.begin(), by_x.end(),
                                          [&](std::size_t k) { return loaded[k].x < s.x - 3; });
        std::size_t best = loaded.size();
        double best_d2 = 0;
        for (auto it = first; it != by_x.end() && !(loaded[*it].x > s.x + 3); ++it) {
            if (taken[*it]) continue;
            const double dx = loaded[*it].x - s.x, dy = loaded[*it].y - s.y;
            const double d2 = dx * dx + dy * dy;
            if (!(d2 <= 9)) continue;
            // Equal distances go to the lower index in `loaded`, so the result does not depend on
            // the x order of the scan.
            if (best == loaded.size() || d2 < best_d2 || (d2 == best_d2 && *it < best)) {
                best_d2 = d2;
                best = *it;
            }
        }
        if (best < loaded.size()) {
            // Each loaded star serves one stretched star at most, so the order of `stretched`
            // decides who chooses first.
            taken[best] = 1;
            measured.push_back(loaded[best]);
        } else {
            rest.push_back(s);
        }
    }
    detect::sort_by_flux(measured);
    // Appended after the sort because these fluxes come from the stretched plane and cannot be
    // ranked against the measured ones.
    measured.insert(measured.end(), rest.begin(), rest.end());
    return measured;
}

std::vector<float> crop_plane(std::span<const float> plane, std::size_t width, std::size_t x, std::size_t y,
                              std::size_t w, std::size_t h) {
    // Nothing is checked here: the caller must pass a rectangle inside the plane. In solve_image
    // the plane size test and the bounds kept by crop_windows ensure it.
    std::vector<float> out(w * h);
    for (std::size_t r = 0; r < h; ++r)
        std::copy_n(plane.begin() + std::ptrdiff_t((y + r) * width + x), w, out.begin() + std::ptrdiff_t(r * w));
    return out;
}

std::vector<float> upsample2x(std::span<const float> plane, std::size_t w, std::size_t h) {
    // Must come before maxx and maxy, as w - 1 would wrap round for an unsigned zero.
    if (w == 0 || h == 0) return {};
    std::vector<float> out(4 * w * h);
    const double maxx = double(w - 1), maxy = double(h - 1);
    for (std::size_t i = 0; i < 2 * h; ++i) {
        // Lines up pixel centres: rows 1 and 2 of the output sample 0.25 and 0.75, and the two end
        // rows are clamped to the edge. crop_seed uses the same formula to bring positions back,
        // so the two must change together.
        const double sy = numeric::clamp(0.5 * double(i) - 0.25, 0.0, maxy);
        const std::size_t y0 = std::size_t(std::floor(sy)), y1 = std::min(y0 + 1, h - 1);
        const float fy = float(sy - double(y0));
        for (std::size_t j = 0; j < 2 * w; ++j) {
            const double sx = numeric::clamp(0.5 * double(j) - 0.25, 0.0, maxx);
            const std::size_t x0 = std::size_t(std::floor(sx)), x1 = std::min(x0 + 1, w - 1);
            const float fx = float(sx - double(x0));
            const float top = plane[y0 * w + x0] * (1 - fx) + plane[y0 * w + x1] * fx;
            const float bottom = plane[y1 * w + x0] * (1 - fx) + plane[y1 * w + x1] * fx;
            out[i * 2 * w + j] = top * (1 - fy) + bottom * fy;
        }
    }
    return out;
}

Budgets budgets(std::uint64_t W, std::uint64_t H, double B) {
    const bool big = std::max(W, H) >= 2201;
    Budgets b;
    // Worked example for a 1500 px frame with B = 20000: the total is 20000, the window pass
    // min(3000, 2500) = 2500, one window attempt 1500 and one seed attempt 2200.
    b.total_ms = std::min(big ? 32000.0 : 22000.0, std::fmax(15000.0, B));
    b.window_pass_ms = big ? b.total_ms : std::min(0.15 * b.total_ms, 2500.0);
    b.window_attempt_ms = std::min(big ? 3000.0 : 1500.0, std::fmax(500.0, B));
    b.seed_attempt_ms = std::min(2200.0, std::fmax(600.0, B));
    return b;
}

std::optional<solver::Solution> crop_seed(const Services& services, std::span<const float> plane, std::size_t W,
                                          std::size_t H, double budget_ms, std::size_t max_stars,
                                          const solver::SolveParams& params, std::span<const CropWindow> windows,
                                          std::span<const detect::DetectedStar> stars, Clock::time_point t0,
                                          bool debug) {
    if (windows.empty()) return std::nullopt;
    solver::SolveParams p = params;
    // Stars of the whole enlarged frame, found at most once per call and not before a crop has
    // solved and failed to complete with the given stars, since the enlargement holds four times
    // the frame's pixels.
    std::optional<std::vector<detect::DetectedStar>> F;
    for (const CropWindow& win : windows) {
        const std::size_t x = win.x, y = win.y, w = win.width, h = win.height;
        if (std::max(w, h) > kSeedMaxSide) continue;
        // The limit is tested between steps and does not interrupt a solve, so a single attempt
        // may end after the budget.
        if (elapsed_ms(t0) >= budget_ms) return std::nullopt;
        const auto crop = crop_plane(plane, W, x, y, w, h);
        const auto big = upsample2x(crop, w, h);
        const auto blobs = detect::detect_blobs(big, 2 * w, 2 * h, max_stars, detect::keep_all);
        if (blobs.size() < kMinBlobs) {
            if (debug) fmt::print(stderr, "[CROP] 2x ({},{} {}x{}) stars={} (<8)\n", x, y, w, h, blobs.size());
            continue;
        }
        // Tests the caller's params, not p, so bounds derived for one window are replaced for the
        // next. A 640 x 480 window has a doubled diagonal of 1600 px, which gives a lower bound of
        // 27.
        if (params.scale_min_aspp <= 0) {
            p.scale_min_aspp = 43200.0 / std::sqrt(double(4 * w * w + 4 * h * h));
            p.scale_max_aspp = 12000;
        }
        auto solved = crop_solve(services, blobs, 2 * w, 2 * h, p);
        if (!solved) {
            if (debug)
                fmt::print(stderr, "[CROP] 2x ({},{} {}x{}) stars={} err={}\n", x, y, w, h, blobs.size(),
                           solved.error().debug());
            continue;
        }
        solver::Solution s = std::move(*solved);
        // Brings the solution from enlarged pixels back to the crop's own: a reference pixel at
        // 641.5 becomes 320.5. One crop pixel spans two enlarged ones, hence the doubled matrix
        // and scale below. All of this must be done before finish, which adds the window's origin
        // in frame pixels.
        s.crpix = {0.5 * s.crpix[0] - 0.25, 0.5 * s.crpix[1] - 0.25};
        for (auto& row : s.cd)
            for (double& v : row) v *= 2;
        s.scale_arcsec_px *= 2;
        s.width = w;
        s.height = h;
        if (debug)
            fmt::print(stderr,
                       "[CROP] 2x ({},{} {}x{}) locked: ra={:.2f} dec={:.2f} scale={:.1f}\"/px crpix=({:.1f},{:.1f}) "
                       "n={} odds={:.1f}\n",
                       x, y, w, h, s.crval[0], s.crval[1], s.scale_arcsec_px, s.crpix[0], s.crpix[1], s.n_matches,
                       s.log_odds);
        // Passes a copy because the same crop solution is tried again below with the larger star
        // list; that second call may consume it.
        if (auto done = services.finish(stars, s.clone(), double(x), double(y))) return done;
        if (elapsed_ms(t0) >= budget_ms) return std::nullopt;
        if (!F) {
            const auto frame = upsample2x(plane, W, H);
            auto found = detect::detect_blobs(frame, 2 * W, 2 * H, max_stars, detect::keep_all);
            for (auto& d : found) {
                // Back to frame pixels before merging, so that the 3 px rule of merge_stars is
                // measured on the frame and not on its enlargement.
                d.x = 0.5 * d.x - 0.25;
                d.y = 0.5 * d.y - 0.25;
            }
            F = merge_stars(found, stars);
        }
        if (auto done = services.finish(*F, std::move(s), double(x), double(y))) return done;
    }
    return std::nullopt;
}

std::optional<solver::Solution> solve_image(const Services& services, std::span<const float> plane,
                                            std::size_t W, std::size_t H, std::size_t max_stars,
                                            const solver::SolveParams& params,
                                            std::span<const detect::DetectedStar> stars) {
    if (std::max(W, H) < 640 || std::min(W, H) < 380) return std::nullopt;
    // Every later crop and enlargement indexes the plane by W and H, so a short plane has to be
    // turned away here.
    if (plane.size() < W * H) return std::nullopt;
    const auto t0 = Clock::now();
    const char* dbg = std::getenv("SORVENNA_CYL_DEBUG");
    const bool debug = dbg != nullptr && text::is_utf8(dbg);
    Budgets b = budgets(W, H, params.timeout_ms);
    // The run's own limit holds every pass (the crop solves carry it too).
    if (params.stop_by != Clock::time_point::max()) {
        // Negative when the limit has already passed; the first elapsed-time test of each pass
        // then ends it before any window is solved.
        const double left = std::chrono::duration<double, std::milli>(params.stop_by - t0).count();
        b.total_ms = std::min(b.total_ms, left);
        b.window_pass_ms = std::min(b.window_pass_ms, left);
    }
    solver::SolveParams attempt = params;
    // Drops the caller's scale bounds for the crop solves. The zeros also make crop_seed derive
    // its own bounds for each window.
    attempt.scale_min_aspp = attempt.scale_max_aspp = 0;
    attempt.timeout_ms = b.window_attempt_ms;

    const auto stretched = stretch_for_detection(plane, 0.09f, 0.55f);
    std::vector<detect::DetectedStar> L(stars.begin(), stars.end());
    if (stretched) {
        const auto blobs = detect::detect_blobs(*stretched, W, H, max_stars, detect::keep_all);
        // The given stars are the loaded plane's own detection.
        auto merged = merge_stars(measure_on_loaded(blobs, stars), stars);
        // The merged list is taken when it holds more stars than were given; otherwise the
        // full-frame completion keeps the caller's list.
        if (merged.size() > stars.size()) L = std::move(merged);
    }
    // A view, not a copy: `stretched` has to stay alive and unchanged for as long as P is used.
    const std::span<const float> P = stretched ? std::span<const float>(*stretched) : plane;
    const auto windows = crop_windows(W, H);

    for (const CropWindow& win : windows) {
        // Running out of time here ends this pass but not the solve; seeding may still follow on
        // what is left of the total.
        if (elapsed_ms(t0) >= b.window_pass_ms) break;
        const auto crop = crop_plane(P, W, win.x, win.y, win.width, win.height);
        auto blobs = detect::detect_blobs(crop, win.width, win.height, max_stars, detect::keep_all);
        if (blobs.size() < kMinBlobs) continue;
        if (stretched) {
            // The same window cut from the loaded plane, so that the blind solve gets its
            // brightness order and centres from unclipped values. Both crops share an origin,
            // which lets positions be compared directly.
            const auto loaded = crop_plane(plane, W, win.x, win.y, win.width, win.height);
            blobs = measure_on_loaded(blobs, detect::detect_blobs(loaded, win.width, win.height, max_stars,
                                                                  detect::keep_all));
        }
        auto solved = crop_solve(services, blobs, win.width, win.height, attempt);
        if (!solved) continue;
        if (auto done = services.finish(L, std::move(*solved), double(win.x), double(win.y))) return done;
    }
    if (std::max(W, H) > kSeedMaxFrame) return std::nullopt;

    attempt.timeout_ms = b.seed_attempt_ms;
    // A looser limit with a milder curve, tried when the first stretch was refused. A frame with a
    // median / m of 0.2, for example, fails 0.09 but passes 0.38.
    const auto second = stretched ? std::nullopt : stretch_for_detection(plane, 0.38f, 0.72f);
    // A second round needs time held back for it: of a 20000 ms total, this call may run until
    // 10400 ms when `second` exists and until 14400 ms when it does not.
    if (auto done = crop_seed(services, P, W, H, (second ? 0.52 : 0.72) * b.total_ms, max_stars, attempt, windows, L,
                              t0, debug))
        return done;
    if (!second || elapsed_ms(t0) >= b.total_ms) return std::nullopt;
    const auto blobs2 = detect::detect_blobs(*second, W, H, max_stars, detect::keep_all);
    const auto L2 = merge_stars(blobs2, stars);
    solver::SolveParams short_attempt = attempt;
    short_attempt.timeout_ms = 1100;
    // Gets the full total as its limit, because it is measured from the same t0 as the first round
    // and not from this call.
    return crop_seed(services, *second, W, H, b.total_ms, max_stars, short_attempt, windows, L2, t0, debug);
}

std::optional<solver::Solution> solve_image(const index_format::StarIndex& index, std::span<const float> plane,
                                            std::size_t W, std::size_t H, std::size_t max_stars,
                                            const solver::SolveParams& params,
                                            std::span<const detect::DetectedStar> stars) {
    Services services;
    // Both callbacks hold references to the index, and the second also to params. That is enough
    // here because `services` does not outlive this call.
    services.solve = [&index](std::span<const detect::DetectedStar> s, std::size_t w, std::size_t h,
                              const solver::SolveParams& p) { return solver::solve(index, s, w, h, 1, p); };
    services.finish = [&index, &params, W, H](std::span<const detect::DetectedStar> s, solver::Solution crop,
                                              double x, double y) {
        // The origins are whole pixel numbers from crop_windows carried as doubles, so converting
        // them back loses nothing.
        return solver::finish_seeded(index, s, std::move(crop), std::uint64_t(x), std::uint64_t(y), W, H,
                                     params.epoch_jyear, params.skip_fisheye);
    };
    return solve_image(services, plane, W, H, max_stars, params, stars);
}

}  // namespace sorvenna::image_solve
