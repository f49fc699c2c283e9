// Solving from pixels: the window lists, gates and budgets, the stretch, the
// star merge, the 2x enlargement, and crop seeding's walk with scripted
// crop solves and completions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "search/image_solve.hpp"

namespace {

using namespace sorvenna;
using image_solve::CropWindow;

// A w x h plane with `n` Gaussian stars (sigma 1.2 px) on a noisy sky.
std::vector<float> star_plane(std::size_t w, std::size_t h, std::size_t n, unsigned seed = 4) {
    std::vector<float> p(w * h);
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(100, 2);
    for (auto& v : p) v = noise(rng);
    std::uniform_real_distribution<double> ux(6, double(w) - 6), uy(6, double(h) - 6);
    for (std::size_t k = 0; k < n; ++k) {
        const double cx = ux(rng), cy = uy(rng);
        for (int dy = -5; dy <= 5; ++dy)
            for (int dx = -5; dx <= 5; ++dx) {
                const int x = int(cx) + dx, y = int(cy) + dy;
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                p[std::size_t(y) * w + std::size_t(x)] += float(400 * std::exp(-r2 / (2 * 1.44)));
            }
    }
    return p;
}

std::size_t count(const std::vector<CropWindow>& list, CropWindow w) {
    return std::size_t(std::count(list.begin(), list.end(), w));
}

// Scripted services: every crop solve answers with `answer`, every
// completion fails; both record what they were given.
struct Script {
    std::vector<std::pair<std::size_t, std::size_t>> solves;  // crop sizes
    std::vector<std::size_t> finish_sizes;                    // star-list lengths
    std::vector<solver::Solution> finished;                   // crop solutions handed on
    std::vector<bool> flag_during_solve;
    std::vector<double> scale_min;
    bool solve_ok = true;

    image_solve::Services services() {
        image_solve::Services s;
        s.solve = [this](std::span<const detect::DetectedStar>, std::size_t w, std::size_t h,
                         const solver::SolveParams& p) -> std::expected<solver::Solution, solver::SolveError> {
            solves.push_back({w, h});
            flag_during_solve.push_back(solver::IN_CROP_SOLVE);
            scale_min.push_back(p.scale_min_aspp);
            if (!solve_ok) return std::unexpected(solver::SolveError::no_solution());
            solver::Solution sol;
            sol.width = w;
            sol.height = h;
            sol.crpix = {double(w) / 2, double(h) / 2};
            sol.scale_arcsec_px = 30;
            sol.cd = {{{-30.0 / 3600, 0}, {0, 30.0 / 3600}}};
            sol.crval = {10, 20};
            return sol;
        };
        s.finish = [this](std::span<const detect::DetectedStar> stars, solver::Solution crop, double,
                          double) -> std::optional<solver::Solution> {
            finish_sizes.push_back(stars.size());
            finished.push_back(std::move(crop));
            return std::nullopt;
        };
        return s;
    }
};

}  // namespace

TEST(ImageSolveWindows, ListsOfTheAspectClasses) {
    const auto land = image_solve::crop_windows(6000, 4000);
    const std::vector<CropWindow> expected{
        {2100, 880, 1800, 1320}, {900, 880, 1800, 1320},  {3300, 880, 1800, 1320},
        {300, 200, 2520, 1680},  {1740, 200, 2520, 1680}, {3180, 200, 2520, 1680},
        {240, 400, 5520, 3200},  {1350, 900, 3300, 2200}, {1950, 1300, 2100, 1400}};
    EXPECT_EQ(land, expected);

    const auto portrait = image_solve::crop_windows(4000, 6000);
    ASSERT_EQ(portrait.size(), 15u);
    EXPECT_EQ(portrait[0], (CropWindow{960, 120, 2080, 2640}));
    EXPECT_EQ(portrait[1], (CropWindow{80, 120, 2080, 2640}));
    EXPECT_EQ(portrait[2], (CropWindow{1840, 120, 2080, 2640}));

    // 6000 x 2000: groups 1 and 2, 4 + 4 windows 640 px wide, 3 of 960 px,
    // 6 of group 6 and 3 centred ones.
    const auto wide = image_solve::crop_windows(6000, 2000);
    ASSERT_EQ(wide.size(), 26u);
    for (std::size_t k = 6; k < 10; ++k) {
        EXPECT_EQ(wide[k].width, 640u);
        EXPECT_EQ(wide[k].height, 1120u);
        EXPECT_EQ(wide[k].y, 440u);
        EXPECT_EQ(wide[k + 4].height, 1300u);
        EXPECT_EQ(wide[k + 4].y, 60u);
        EXPECT_EQ(wide[k].x, wide[k + 4].x);
    }
    EXPECT_EQ(wide[6].x, 4500u);
    EXPECT_EQ(wide[7].x, 3000u);
    EXPECT_EQ(wide[8].x, 1500u);
    EXPECT_EQ(wide[9].x, 120u);
    for (std::size_t k = 14; k < 17; ++k) EXPECT_EQ(wide[k].width, 960u);

    auto has_960 = [](const std::vector<CropWindow>& l) {
        return std::any_of(l.begin(), l.end(), [](const CropWindow& w) { return w.width == 960; });
    };
    EXPECT_FALSE(has_960(image_solve::crop_windows(9000, 3914)));
    EXPECT_TRUE(has_960(image_solve::crop_windows(9000, 3913)));

    // 640 x 400 is wide (ratio exactly 1.6): group 6 grows to 384 x 384.
    const auto small = image_solve::crop_windows(640, 400);
    EXPECT_EQ(small.size(), 14u);
    EXPECT_EQ(count(small, {32, 0, 384, 384}) + count(small, {32, 16, 384, 384}), 2u);
    const auto low = image_solve::crop_windows(640, 380);
    ASSERT_EQ(low.size(), 14u);
    EXPECT_EQ(count(low, {32, 0, 384, 380}), 2u);
    EXPECT_EQ(count(low, {224, 0, 384, 380}), 2u);
    EXPECT_EQ(count(low, {128, 0, 384, 380}), 3u);
    for (std::size_t k = 1; k < low.size(); ++k) EXPECT_FALSE(low[k] == low[k - 1]) << k;

    // 400 x 640: the three windows of portrait group 1 are one.
    const auto tall = image_solve::crop_windows(400, 640);
    EXPECT_EQ(tall.size(), 11u);

    // Wide frames at least 5000 px high: the inverted bounds give 640 and
    // 960 px, and every window lies inside the frame.
    for (const auto& [W, H] : {std::pair<std::uint64_t, std::uint64_t>{20000, 5000}, {14000, 5000}}) {
        const auto l = image_solve::crop_windows(W, H);
        EXPECT_FALSE(l.empty());
        for (const auto& w : l) EXPECT_TRUE(w.x + w.width <= W && w.y + w.height <= H);
    }
}

TEST(ImageSolveBudgets, CallerBudgetsAndNaN) {
    struct Case {
        std::uint64_t W, H;
        double B, total, pass, window, seed;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case c : {
             Case{2000, 1000, 900, 15000, 2250, 900, 900},
             Case{2000, 1000, 180000, 22000, 2500, 1500, 2200},
             Case{3000, 1000, 180000, 32000, 32000, 3000, 2200},
             Case{2200, 1000, 100, 15000, 2250, 500, 600},
             // A NaN budget counts as absent in every max.
             Case{2000, 1000, nan, 15000, 2250, 500, 600},
             Case{3000, 1000, nan, 15000, 15000, 500, 600},
         }) {
        const auto b = image_solve::budgets(c.W, c.H, c.B);
        EXPECT_DOUBLE_EQ(b.total_ms, c.total) << c.W << " " << c.B;
        EXPECT_DOUBLE_EQ(b.window_pass_ms, c.pass) << c.W << " " << c.B;
        EXPECT_DOUBLE_EQ(b.window_attempt_ms, c.window) << c.W << " " << c.B;
        EXPECT_DOUBLE_EQ(b.seed_attempt_ms, c.seed) << c.W << " " << c.B;
    }
}

TEST(ImageSolveGates, SmallFramesAndWhatIsTried) {
    Script script;
    const auto services = script.services();
    solver::SolveParams params;
    for (const auto& [W, H] : {std::pair<std::size_t, std::size_t>{639, 1000}, {2000, 379}}) {
        const std::vector<float> plane(W * H, 1.0f);
        EXPECT_FALSE(image_solve::solve_image(services, plane, W, H, 500, params, {}));
    }
    EXPECT_TRUE(script.solves.empty());

    // A starry 2200 px frame: the window pass solves crops with the flag set,
    // without a scale hint; crop seeding follows; the flag is back after.
    const std::size_t W = 2200, H = 1000;
    const auto plane = star_plane(W, H, 400);
    params.scale_min_aspp = 10;
    params.scale_max_aspp = 20;
    params.timeout_ms = 180000;  // 22 s in all: room for crop seeding on a slow machine
    std::vector<detect::DetectedStar> given{{5, 5, 1}};
    EXPECT_FALSE(image_solve::solve_image(services, plane, W, H, 500, params, given));
    ASSERT_FALSE(script.solves.empty());
    EXPECT_FALSE(solver::IN_CROP_SOLVE);
    for (const bool f : script.flag_during_solve) EXPECT_TRUE(f);
    EXPECT_EQ(script.scale_min[0], 0.0);
    const bool seeded = std::any_of(script.solves.begin(), script.solves.end(), [](const auto& s) {
        return s.first <= 2000 && s.second <= 2000 && s.first % 2 == 0 && s.first > 1000;
    });
    EXPECT_TRUE(seeded);

    // One pixel wider: no crop seeding.
    Script wider;
    const auto plane2 = star_plane(2201, 1000, 400);
    EXPECT_FALSE(image_solve::solve_image(wider.services(), plane2, 2201, 1000, 500, params, given));
    const auto windows = image_solve::crop_windows(2201, 1000);
    EXPECT_LE(wider.solves.size(), windows.size());
}

TEST(ImageSolveStretch, DarkFramesOnlyAndTheMerge) {
    std::vector<float> dark(100 * 100, 0.01f);
    for (std::size_t i = 0; i < dark.size(); i += 50) dark[i] = 1.0f;  // 2 % bright
    dark[7] = NAN;
    const auto s = image_solve::stretch_for_detection(dark, 0.09f, 0.55f);
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ((*s)[0], 1.0f);
    EXPECT_FLOAT_EQ((*s)[7], 0.0f);
    EXPECT_NEAR((*s)[1], std::pow(0.01f, 0.55f), 1e-6);
    // A bright frame, too few usable samples, or a black one: no stretch.
    EXPECT_FALSE(image_solve::stretch_for_detection(std::vector<float>(10000, 0.5f), 0.09f, 0.55f));
    EXPECT_FALSE(image_solve::stretch_for_detection(std::vector<float>(15, 0.0f), 0.09f, 0.55f));
    EXPECT_FALSE(image_solve::stretch_for_detection(std::vector<float>(1000, 0.0f), 0.09f, 0.55f));

    const std::vector<detect::DetectedStar> detected{{10, 10, 5}, {50, 50, 1}};
    const std::vector<detect::DetectedStar> given{{12, 12, 9}, {13, 10, 8}, {30, 30, 3}, {31, 31, 2}};
    const auto m = image_solve::merge_stars(detected, given);
    // (12, 12) is 2.8 px from (10, 10): dropped; (13, 10) is 3 px away:
    // dropped; (31, 31) is 1.4 px from (30, 30), which went in before it.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].flux, 5);
    EXPECT_EQ(m[1].flux, 3);
    EXPECT_EQ(m[2].flux, 1);
    EXPECT_TRUE(image_solve::merge_stars({}, {}).empty());
}

TEST(ImageSolveStretch, CropStarsAreMeasuredOnTheLoadedPlane) {
    using detect::DetectedStar;
    // Stretched-plane stars and what the loaded plane found near them: a
    // match takes the loaded position and flux (exactly 3 px still counts),
    // a loaded star serves one stretched star only, and the unmatched keep
    // their own order after the measured ones.
    const std::vector<DetectedStar> stretched{
        {10, 10, 5}, {50, 50, 4}, {100, 100, 3}, {11, 10, 2}, {300, 300, 1}, {400, 400, 0.5}};
    const std::vector<DetectedStar> loaded{{303, 300, 50}, {10.5, 10.2, 100}, {50, 52.9, 300}, {200, 200, 999},
                                           {403.1, 400, 70}};
    const auto m = image_solve::measure_on_loaded(stretched, loaded);
    const std::vector<std::array<double, 3>> want{
        {50, 52.9, 300}, {10.5, 10.2, 100}, {303, 300, 50}, {100, 100, 3}, {11, 10, 2}, {400, 400, 0.5}};
    ASSERT_EQ(m.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(m[k].x, want[k][0]) << k;
        EXPECT_EQ(m[k].y, want[k][1]) << k;
        EXPECT_EQ(m[k].flux, want[k][2]) << k;
    }
    // Of two loaded stars at the same distance the first listed is taken.
    const std::vector<DetectedStar> one{{0, 0, 1}}, two{{1, 0, 7}, {-1, 0, 8}};
    const auto tie = image_solve::measure_on_loaded(one, two);
    ASSERT_EQ(tie.size(), 1u);
    EXPECT_EQ(tie[0].flux, 7);
    EXPECT_TRUE(image_solve::measure_on_loaded({}, loaded).empty());
    EXPECT_EQ(image_solve::measure_on_loaded(stretched, {}).size(), stretched.size());
}

TEST(ImageSolveSeed, UpsampleCropAndWalk) {
    const std::vector<float> src{0, 1, 2, 3};  // 2 x 2
    const auto up = image_solve::upsample2x(src, 2, 2);
    ASSERT_EQ(up.size(), 16u);
    EXPECT_FLOAT_EQ(up[0], 0);      // clamped to (0, 0)
    EXPECT_FLOAT_EQ(up[1], 0.25f);  // column 0.25
    EXPECT_FLOAT_EQ(up[3], 1);      // clamped to the last column
    EXPECT_FLOAT_EQ(up[15], 3);
    EXPECT_TRUE(image_solve::upsample2x({}, 0, 3).empty());
    const std::vector<float> grid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // 4 x 3
    EXPECT_EQ(image_solve::crop_plane(grid, 4, 1, 1, 2, 2), (std::vector<float>{5, 6, 9, 10}));

    const std::size_t W = 1200, H = 1000;
    const auto plane = star_plane(W, H, 300);
    solver::SolveParams params;
    const auto t0 = image_solve::Clock::now();
    const std::vector<detect::DetectedStar> S{{1, 1, 1}};

    // Windows wider or taller than 1000 px are never tried, silently.
    {
        Script script;
        testing::internal::CaptureStderr();
        const std::vector<CropWindow> big{{0, 0, 1001, 600}, {0, 0, 600, 1001}};
        EXPECT_FALSE(image_solve::crop_seed(script.services(), plane, W, H, 1e9, 500, params, big, S, t0, true));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_TRUE(script.solves.empty());
    }
    // A 1000 x 1000 window is used, enlarged to 2000 x 2000 with the scale
    // bounds of its diagonal; its solution is rescaled to the crop's grid;
    // two failed completions build the 2x list once and reuse it.
    {
        Script script;
        const std::vector<CropWindow> two{{0, 0, 1000, 1000}, {100, 0, 1000, 1000}};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(image_solve::crop_seed(script.services(), plane, W, H, 1e9, 500, params, two, S, t0, true));
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(script.solves.size(), 2u);
        EXPECT_EQ(script.solves[0], (std::pair<std::size_t, std::size_t>{2000, 2000}));
        EXPECT_NEAR(script.scale_min[0], 43200 / std::sqrt(8e6), 1e-9);
        ASSERT_EQ(script.finished.size(), 4u);
        const auto& r = script.finished[0];
        EXPECT_DOUBLE_EQ(r.crpix[0], 0.5 * 1000 - 0.25);
        EXPECT_DOUBLE_EQ(r.scale_arcsec_px, 60);
        EXPECT_DOUBLE_EQ(r.cd[0][0], -60.0 / 3600);
        EXPECT_EQ(r.width, 1000u);
        EXPECT_EQ(script.finish_sizes[0], 1u);                           // S
        EXPECT_GT(script.finish_sizes[1], 100u);                         // F
        EXPECT_EQ(script.finish_sizes[3], script.finish_sizes[1]);       // F again
        EXPECT_NE(err.find("[CROP] 2x (0,0 1000x1000) locked: ra=10.00 dec=20.00 scale=60.0\"/px crpix=(499.8,499.8)"),
                  std::string::npos)
            << err;
    }
    // A solve error gives its debug line; without debug nothing is printed.
    {
        Script script;
        script.solve_ok = false;
        const std::vector<CropWindow> one{{0, 0, 400, 400}};
        testing::internal::CaptureStderr();
        image_solve::crop_seed(script.services(), plane, W, H, 1e9, 500, params, one, S, t0, true);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[CROP] 2x (0,0 400x400) stars="), std::string::npos);
        testing::internal::CaptureStderr();
        image_solve::crop_seed(script.services(), plane, W, H, 1e9, 500, params, one, S, t0, false);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // A crop with too few blobs is not solved and says so; a spent budget
    // tries nothing.
    {
        Script script;
        const std::vector<float> flat(W * H, 100.0f);
        const std::vector<CropWindow> one{{0, 0, 400, 400}};
        testing::internal::CaptureStderr();
        image_solve::crop_seed(script.services(), flat, W, H, 1e9, 500, params, one, S, t0, true);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("(<8)\n"), std::string::npos);
        EXPECT_TRUE(script.solves.empty());
        image_solve::crop_seed(script.services(), plane, W, H, 0, 500, params, one, S, t0, true);
        EXPECT_TRUE(script.solves.empty());
    }
}
