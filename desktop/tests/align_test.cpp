// Layer alignment: the report reader and sky model, pairs and grid, the fits,
// the mesh, the pairings and the registration's result objects.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "align.hpp"

using namespace brevant;
using namespace brevant::align;

namespace {

// Pins down the numeric limits and refusals of the alignment code with made-up data. Report tests
// build a small JSON model, wrap it in a page with report and read it back through the parser. Fit
// and mesh tests draw star pairs from a known map with a fixed seed, so the expected answer is
// known and a failure repeats. Many cases sit exactly on a threshold or just beside it, so a
// change from < to <= shows up here.
constexpr double kPi = 3.14159265358979323846;

// A report page in the writer's form: the tags on one script line.
std::string report(const Json& model, const Json& meta = Json::object({{"w", 4000}, {"h", 3000}}),
                   const Json& catalog = Json::array(), const Json& meas = Json::array(),
                   const std::string& title = "Solved picture", const std::string& input_meta = "{}") {
    // The order of the tags matters, because the first occurrence of a tag wins: "META=" also
    // occurs inside "INPUT_META=", and the real META stands before it. The title comes before all
    // of them.
    return "<!doctype html><html><head><title>" + title + "</title></head><body><script>\nconst META=" +
           meta.dump() + ", MODEL=" + model.dump() + ", DSO=[], CATALOG=" + catalog.dump() +
           ", INPUT_META=" + input_meta + ", PHOT={}, MEAS=" + meas.dump() + ";\n</script></body></html>";
}

// The defaults suit a 4000 x 3000 picture: crpix is its middle, and rmax 2500 is half its
// diagonal, hypot(2000, 1500). The scale becomes radians per pixel, 2 / 206264.806 or about
// 9.7e-6. The matrix has determinant -s * s, a rotation with one axis mirrored.
Json tan_model(double ra_deg = 10.68, double de_deg = 41.27, double scale_arcsec = 2.0, double rot_deg = 15) {
    const double s = scale_arcsec / 206264.806, r = rot_deg * kPi / 180;
    return Json{{"kind", "tan"},
                {"crpix", {2000.5, 1500.5}},
                {"crval", {ra_deg * kPi / 180, de_deg * kPi / 180}},
                {"cd", {-s * std::cos(r), s * std::sin(r), s * std::sin(r), s * std::cos(r)}},
                {"k", {0.0, 0.0, 0.0}},
                {"rmax", 2500.0}};
}

// Takes the object by value, so the base model stays unchanged and can be reused for the next
// variant.
Json with(Json j, const std::string& k, Json v) {
    j[k] = std::move(v);
    return j;
}

// A function that returns a value can't use ASSERT, so a failed parse is recorded and a default
// model is returned for the caller to go on with.
SkyModel model_of(const Json& m) {
    const auto parsed = parse_model(report(m));
    EXPECT_TRUE(parsed);
    return parsed.value_or(SkyModel{});
}

// Draws layer positions uniformly in the frame and sets each reference position to map of it, so
// the pairs carry no noise beyond rounding.
std::vector<StarPair> grid_pairs(std::size_t n, Rect frame, auto&& map, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> ux(frame.x, frame.x + frame.w), uy(frame.y, frame.y + frame.h);
    std::vector<StarPair> p;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec2 l{ux(rng), uy(rng)};
        const Vec2 r = map(l);
        p.push_back({l.x, l.y, r.x, r.y});
    }
    return p;
}

}  // namespace

TEST(AlignReport, ModelKindsKeysAndDefaults) {
    const Json tan = tan_model();
    Json no_kind = tan;
    // A model without "kind" is read as tan, while an unknown spelling such as "TAN" is refused.
    no_kind.erase("kind");
    EXPECT_TRUE(parse_model(report(no_kind)));
    EXPECT_FALSE(parse_model(report(with(tan, "kind", "TAN"))));
    EXPECT_FALSE(parse_model(report(with(tan, "cd", {0.0, 0.0, 0.0, 0.0}))));  // singular
    // One number where crpix needs two makes the whole model absent.
    EXPECT_FALSE(parse_model(report(with(tan, "crpix", {1.0}))));
    EXPECT_FALSE(parse_model("no script here"));

    struct Case {
        Json rmax;
        double want;
    } rmax_cases[] = {{0.5, 1.0}, {nullptr, 1.0}, {2500, 2500.0}};
    // 0.5 is raised to the floor of 1. The null row stands for a missing key, so the key is erased
    // instead of being written as null.
    for (const auto& c : rmax_cases) {
        Json m = tan;
        if (c.rmax.is_null()) m.erase("rmax");
        else m["rmax"] = c.rmax;
        EXPECT_EQ(std::get<Tan>(model_of(m).projection).rmax, c.want) << c.rmax;
    }
    // Two numbers in "k" count as none; three take effect.
    EXPECT_EQ(std::get<Tan>(model_of(with(tan, "k", {0.1, 0.2})).projection).k, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(std::get<Tan>(model_of(with(tan, "k", {0.1, 0.2, 0.3})).projection).k,
              (std::array<double, 3>{0.1, 0.2, 0.3}));

    const Json fish{{"kind", "fisheye"}, {"crpix", {100, 80}}, {"axis", {0, 0, 2}}, {"e1", {1, 0, 0}},
                    {"e2", {0, 1, 0}},   {"f", 500}};
    // 2.9 is the half-angle taken when "tm" is absent.
    EXPECT_EQ(std::get<Fisheye>(model_of(fish).projection).tm, 2.9);
    // A half-angle the conversions cannot use makes the model absent.
    EXPECT_FALSE(parse_model(report(with(fish, "tm", -0.1))));
    // A number written as a string isn't converted.
    EXPECT_FALSE(parse_model(report(with(fish, "f", "500"))));
}

TEST(AlignReport, WarpIsUsedOnlyWhenWhole) {
    // dx and dy hold nx * ny values, here 3 * 2 = 6, row by row. Each variant below breaks one
    // thing, and the model itself must still parse, only without its warp.
    Json warp{{"nx", 3}, {"ny", 2}, {"w", 4000}, {"h", 3000}, {"dx", {1, 2, 3, 4, 5, 6}}, {"dy", {0, 0, 0, 1, 1, 1}}};
    const Json tan = tan_model();
    EXPECT_TRUE(model_of(with(tan, "warp", warp)).warp);
    Json one = warp;
    // The arrays are cut to the matching 1 * 2 values, so the single column is the only reason for
    // refusal.
    one["nx"] = 1;
    one["dx"] = {1, 2};
    one["dy"] = {1, 2};
    EXPECT_FALSE(model_of(with(tan, "warp", one)).warp);
    Json str = warp;
    str["dx"][2] = "3";
    EXPECT_FALSE(model_of(with(tan, "warp", str)).warp);
    Json flt = warp;
    // 3.0 is written out as a floating-point number, and a grid size must be an integer even when
    // the value is whole.
    flt["nx"] = 3.0;
    EXPECT_FALSE(model_of(with(tan, "warp", flt)).warp);

    const SkyModel plain = model_of(tan), warped = model_of(with(tan, "warp", warp));
    const auto a = plain.pix_to_sky_warped({1000, 1000}), b = warped.pix_to_sky_warped({1000, 1000});
    ASSERT_TRUE(a && b);
    // A pixel is 2 arcseconds, about 5.6e-4 degrees, so a warp of a few pixels moves the sky
    // position far beyond 1e-5.
    EXPECT_GT(std::hypot(a->x - b->x, a->y - b->y), 1e-5);

    const WarpGrid& g = *warped.warp;
    // Held at the edge: x = w reads the last column to within the clamp margin,
    // x = -100 the first column.
    EXPECT_NEAR(g.warp_at_pix({4000, 0}).x, 3.0, 1e-5);
    EXPECT_DOUBLE_EQ(g.warp_at_pix({-100, 0}).x, 1.0);
    // Halfway between the row where dy is 0 and the row where it is 1, which interpolates to 0.5.
    EXPECT_DOUBLE_EQ(g.warp_at_pix({2000, 3000 * 0.5}).y, 0.5);
    // An empty grid gives no shift instead of indexing empty arrays.
    EXPECT_EQ(WarpGrid{}.warp_at_pix({5, 5}).x, 0.0);
}

TEST(AlignReport, CentresAndAbsentProjections) {
    const Json tan = tan_model(-20.0, 30.0);  // RA brought into [0, 360)
    // The crpix pixel maps to crval itself, so the right ascension of -20 must come back as 340.
    const auto c = model_of(tan).pix_to_sky_warped({2000.5, 1500.5});
    ASSERT_TRUE(c);
    EXPECT_NEAR(c->x, 340.0, 1e-9);
    EXPECT_NEAR(c->y, 30.0, 1e-9);
    // Right ascension 160 and declination -30 is the point exactly opposite the centre at 340 and
    // 30.
    EXPECT_FALSE(model_of(tan).sky_to_pix_warped({160.0, -30.0}));  // behind the plane

    const Json fish{{"kind", "fisheye"}, {"crpix", {100, 80}}, {"axis", {0, 0, 2}}, {"e1", {1, 0, 0}},
                    {"e2", {0, 1, 0}},   {"f", 500},           {"tm", 1.5}};
    const auto axis = model_of(fish).pix_to_sky_warped({100, 80});
    ASSERT_TRUE(axis);
    EXPECT_NEAR(axis->y, 90.0, 1e-9);  // the stored axis, not normalised, still reads as the pole
    // The axis is the pole, so declination -10 is 100 degrees away, about 1.745 radians, against a
    // tm of 1.5.
    EXPECT_FALSE(model_of(fish).sky_to_pix_warped({0, -10}));  // beyond tm

    const Json cyl{{"kind", "cylinder"}, {"crpix", {500, 400}}, {"pole", {0, 0, 1}}, {"n", {1, 0, 0}},
                   {"e", {0, 1, 0}},     {"s_az", 0.001},      {"s_alt", 0.001},    {"az_min", -0.5},
                   {"az_max", 0.5},      {"alt_min", -0.3},    {"alt_max", 0.6}};
    // The azimuth limits are 0.5 radians to either side: 0.49 lies inside and 0.501 just outside.
    const SkyModel cm = model_of(cyl);
    EXPECT_TRUE(cm.sky_to_pix_warped({0.49 * 180 / kPi, 0}));
    EXPECT_FALSE(cm.sky_to_pix_warped({0.501 * 180 / kPi, 0}));
}

TEST(AlignReport, PixelSkyPixelRoundTripsEveryKind) {
    Json sip_tan = tan_model();
    // ap and bp stop at second order while a and b have cubic terms. The term 1e-10 alone reaches
    // about 0.3 px at 1450 px from the centre, so the 1e-3 px limit below can't be met with the
    // stored inverse polynomials alone.
    sip_tan["sip"] = {{"order", 3},
                      {"a", {{0, 0, 2e-7, 1e-10}, {0, 3e-7, 2e-11}, {-1e-7, 1e-11}, {4e-11}}},
                      {"b", {{0, 0, -1e-7, 3e-11}, {0, 2e-7, 1e-11}, {2e-7, -2e-11}, {1e-11}}},
                      {"ap", {{0, 0, -2e-7}, {0, -3e-7}, {1e-7}}},
                      {"bp", {{0, 0, 1e-7}, {0, -2e-7}, {-2e-7}}}};
    std::vector<double> dx(6 * 5), dy(6 * 5);
    // Shifts of up to 0.4 and 0.3 px that vary from node to node, so a warp left out of either
    // direction would exceed the limit.
    for (std::size_t i = 0; i < dx.size(); ++i) {
        dx[i] = 0.4 * std::sin(0.7 * i);
        dy[i] = 0.3 * std::cos(1.3 * i);
    }
    const Json warp{{"nx", 6}, {"ny", 5}, {"w", 4000}, {"h", 3000}, {"dx", dx}, {"dy", dy}};
    const Json radial = with(tan_model(), "k", {-0.05, 0.01, 0.0});
    // axis, e1 and e2 are unit vectors at right angles to each other; keep them so when changing
    // the numbers, or the round trip no longer describes a proper projection.
    const Json fish{{"kind", "fisheye"}, {"crpix", {2000, 1500}}, {"axis", {0.3, 0.4, std::sqrt(0.75)}},
                    {"e1", {0.8, -0.6, 0}}, {"e2", {0.5196152422706632, 0.6928203230275509, -0.5}},
                    {"f", 1600}, {"a3", -0.02}, {"a5", 0.001}, {"tm", 1.7}};
    // The az limits leave room for the sampled columns: x = 50 is 1950 px from crpix, or 2.34
    // radians, inside 2.5.
    const Json cyl{{"kind", "cylinder"}, {"crpix", {2000, 2200}}, {"pole", {0, 0, 1}}, {"n", {1, 0, 0}},
                   {"e", {0, 1, 0}},     {"s_az", 0.0012},      {"s_alt", 0.0005},   {"c3", 0.05},
                   {"c5", -0.01},        {"az_min", -2.5},      {"az_max", 2.5},     {"alt_min", -0.5},
                   {"alt_max", 1.5}};
    struct Case {
        const char* what;
        Json model;
    } cases[] = {{"tan radial", radial},
                 {"tan sip + warp", with(sip_tan, "warp", warp)},
                 {"fisheye + warp", with(fish, "warp", warp)},
                 {"cylinder + warp", with(cyl, "warp", warp)}};
    for (const auto& c : cases) {
        const SkyModel m = model_of(c.model);
        // Only the worst distance is kept, so each model gives one result instead of one per
        // sampled pixel.
        double worst = 0;
        for (double y = 50; y < 3000; y += 290)
            for (double x = 50; x < 4000; x += 370) {
                const auto sky = m.pix_to_sky_warped({x, y});
                ASSERT_TRUE(sky) << c.what;
                const auto back = m.sky_to_pix_warped(*sky);
                ASSERT_TRUE(back) << c.what << " at " << x << "," << y;
                worst = std::max(worst, std::hypot(back->x - x, back->y - y));
            }
        EXPECT_LT(worst, 1e-3) << c.what;
    }
}

TEST(AlignReport, StarListsAndTags) {
    const Json cat = Json::array({
        {{"ra", 10.000004}, {"de", -5.5}, {"x", 10}, {"y", 20}, {"wx", 11}, {"wy", 21}, {"snap", 1.4}},
        {{"ra", 11.0}, {"de", -5.0}, {"x", 30}, {"y", 40}, {"wx", 31}, {"wy", 41}, {"snap", 1.5}},
        {{"ra", 12.0}, {"de", -4.0}, {"x", 50}, {"y", 60}},  // not seen
        {{"ra", 13.0}, {"de", -3.0}, {"x", 70}, {"y", 80}, {"wx", 71}, {"wy", 81}, {"snap", "2"}},
    });
    const Json meas = Json::array({{{"x", 1}, {"y", 1}, {"f", 5}},
                                   {{"x", 2}, {"y", 2}, {"f", 9}},
                                   {{"x", 3}, {"y", 3}, {"f", 9}},
                                   {{"x", 4}, {"y", 4}, {"f", 1}},
                                   {{"x", 5}, {"y", 5}}});
    const std::string r = report(tan_model(), Json::object({{"w", 4000}, {"h", 3000}}), cat, meas);

    // The limit is exclusive: a snap of 1.4 passes and 1.5 doesn't. The entry without a snap and
    // the one with a string never count, so even an infinite limit gives two.
    const auto s15 = seen_stars(r, 1.5);
    ASSERT_EQ(s15.size(), 1u);
    EXPECT_EQ(s15[0].ra_key, 1000000);  // 1000000.4 rounds down
    EXPECT_EQ(s15[0].de_key, -550000);
    EXPECT_EQ(s15[0].x, 10);  // where the star was seen
    EXPECT_EQ(seen_stars(r, std::numeric_limits<double>::infinity()).size(), 2u);

    // Here every entry counts, seen or not. wx and wy are preferred, and x and y stand in where
    // they are missing.
    const auto pred = predicted_stars(r);
    ASSERT_EQ(pred.size(), 4u);
    EXPECT_EQ(pred[0].x, 11);  // the projection where the entry has one
    EXPECT_EQ(pred[2].x, 50);

    // Sorted by falling flux f. The two entries of 9 keep their order in the page, so x = 2 comes
    // before x = 3, and the entry without f is dropped.
    const auto m = measured_stars(r);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ((std::vector<double>{m[0].x, m[1].x, m[2].x, m[3].x}), (std::vector<double>{2, 3, 1, 4}));

    EXPECT_EQ(named_objects(r, "CATALOG=").size(), 4u);
    EXPECT_TRUE(named_objects(r, "NOPE=").empty());
    EXPECT_EQ(picture_size(r), (std::pair<double, double>{4000, 3000}));

    // The first occurrence of a tag wins, also in the title.
    const std::string titled = report(tan_model(), Json::object({{"w", 4000}, {"h", 3000}}), cat, meas,
                                      "META={\"w\": 7, \"h\": 9}");
    EXPECT_EQ(picture_size(titled), (std::pair<double, double>{7, 9}));
    // The picture's own header text stands before MEAS= and is written with
    // "=" and "<" escaped, so its "MEAS=" never forms a tag.
    const std::string escaped = report(tan_model(), Json::object({{"w", 4000}, {"h", 3000}}), cat, meas,
                                       "Solved", R"({"COMMENT": "MEAS\u003d[] \u003cscript"})");
    EXPECT_EQ(measured_stars(escaped).size(), 4u);
    // Text that doesn't parse as JSON gives an empty list, not an exception.
    EXPECT_TRUE(seen_stars("CATALOG={broken", 1.5).empty());
}

TEST(AlignPairs, KeysAndGrid) {
    // The first two numbers are the sky key and the next two the pixel position. Key (1, 1) occurs
    // twice in both lists, and (9, 9) has no partner.
    const std::vector<SkyStar> a{{1, 1, 10, 10, 0}, {2, 2, 20, 20, 0}, {1, 1, 30, 30, 0}, {9, 9, 0, 0, 0}};
    const std::vector<SkyStar> b{{1, 1, 100, 100, 0}, {2, 2, 200, 200, 0}, {1, 1, 300, 300, 0}};
    const auto p = pairs(a, b);
    // Each layer star looks up its key, so both (1, 1) stars are paired, and with the same
    // reference star.
    ASSERT_EQ(p.size(), 3u);
    // Positions gain half a pixel on both sides: 10 becomes 10.5.
    EXPECT_EQ(p[0].lx, 10.5);
    EXPECT_EQ(p[0].rx, 300.5);  // the later position of a repeated key
    EXPECT_EQ(p[2].ly, 30.5);
    EXPECT_EQ(p[2].ry, 300.5);
    EXPECT_TRUE(pairs({}, b).empty());

    const Grid g({{10, 10}, {13, 10}, {7, 10}, {10, 13}}, 4.0);
    // The closest point is (10, 13), exactly 3 away, and the radius is exclusive.
    EXPECT_FALSE(g.nearest(10, 16, 3.0));          // exactly at the radius
    EXPECT_EQ(g.nearest(10, 10.5, 3.0), 0u);
    EXPECT_EQ(g.nearest(10, 10, 3.5).value(), 0u);
    const Grid ties({{12, 0.5}, {8, 0.5}}, 4.0);
    // Both points are 2 px away. With cells of 4, x = 8 falls in column 2 and x = 12 in column 3,
    // so the scan order settles it and not the index.
    EXPECT_EQ(ties.nearest(10, 0.5, 3.0), 1u);  // cell column 2 before column 3
    const Grid same_cell({{9, 0.5}, {11, 0.5}}, 40.0);
    EXPECT_EQ(same_cell.nearest(10, 0.5, 3.0), 0u);  // lower index in one cell
}

TEST(AlignFits, SimilarityHomographySolveAndQuantiles) {
    // One point fixes no scale or rotation, and neither do two source points that coincide, as in
    // the next line.
    EXPECT_FALSE(similarity(std::vector<Vec2>{{1, 1}}, std::vector<Vec2>{{2, 2}}));
    EXPECT_FALSE(similarity(std::vector<Vec2>{{1, 1}, {1, 1}}, std::vector<Vec2>{{2, 2}, {3, 3}}));
    // A quarter turn with scale 2 and a shift of (5, 5): (10, 0) becomes (0, 20) and then (5, 25).
    const auto s = similarity(std::vector<Vec2>{{0, 0}, {10, 0}}, std::vector<Vec2>{{5, 5}, {5, 25}});
    ASSERT_TRUE(s);
    EXPECT_NEAR((*s)({10, 0}).x, 5, 1e-12);
    EXPECT_NEAR((*s)({10, 0}).y, 25, 1e-12);

    const std::vector<StarPair> three{{0, 0, 1, 1}, {1, 0, 2, 1}, {0, 1, 1, 2}};
    // A homography needs at least four pairs, and four copies of one pair are just as short of
    // information.
    EXPECT_FALSE(homography(three));
    EXPECT_FALSE(homography(std::vector<StarPair>(4, StarPair{3, 3, 1, 2})));
    auto proj = [](Vec2 p) {
        // Over the 2000 x 1500 frame this stays between 0.97 and 1.02, so the map has no pole
        // among the samples.
        const double q = 1 + 1e-5 * p.x - 2e-5 * p.y;
        return Vec2{(1.01 * p.x + 0.02 * p.y + 30) / q, (-0.02 * p.x + 0.99 * p.y - 12) / q};
    };
    const auto hp = grid_pairs(40, {0, 0, 2000, 1500}, proj);
    const auto H = homography(hp);
    ASSERT_TRUE(H);
    for (const StarPair& p : hp) EXPECT_NEAR(std::hypot((*H)(p.layer()).x - p.rx, (*H)(p.layer()).y - p.ry), 0, 1e-6);

    // Equal pivot magnitudes: the later row is swapped in, which changes
    // nothing in the answer of a regular system.
    const auto x = solve({{1, 2}, {-1, 3}}, {5, 5});
    ASSERT_TRUE(x);
    EXPECT_NEAR((*x)[0], 1, 1e-12);
    EXPECT_NEAR((*x)[1], 2, 1e-12);
    // The second row is twice the first, so no pivot is left. The empty system that follows does
    // succeed, with an empty answer.
    EXPECT_FALSE(solve({{1, 2}, {2, 4}}, {1, 2}));
    EXPECT_TRUE(solve({}, {})->empty());

    struct Q {
        std::vector<double> v;
        double q, want;
    } qs[] = {{{1, 2}, 0.5, 2}, {{1, 2, 3}, 0.5, 2}, {{3, 1, 2, 4}, 0.9, 4}, {{5}, 0.99, 5}};
    // The result is an element of the list, with no interpolation: the median of {1, 2} is 2, not
    // 1.5. The input needn't be sorted.
    for (auto& c : qs) EXPECT_EQ(quantile(c.v, c.q), c.want);
    std::vector<double> none;
    EXPECT_TRUE(std::isnan(quantile(none, 0.5)));

    EXPECT_EQ(enlargement(std::vector<StarPair>{{0, 0, 0, 0}}), 1.0);
    EXPECT_EQ(enlargement(std::vector<StarPair>{{0, 0, 0, 0}, {3, 3, 100, 100}}), 1.0);  // within 5 px
    auto half = grid_pairs(50, {0, 0, 1000, 1000}, [](Vec2 p) { return Vec2{p.x / 2, p.y / 2}; });
    // A layer that shrinks onto the reference reports 1, not 0.5; the factor doesn't go below 1.
    EXPECT_EQ(enlargement(half), 1.0);
    auto twice = grid_pairs(50, {0, 0, 1000, 1000}, [](Vec2 p) { return Vec2{p.x * 2, p.y * 2}; });
    EXPECT_NEAR(enlargement(twice), 2.0, 1e-9);
}

TEST(AlignFits, LensFitAndMap) {
    const Rect frame{0, 0, 3000, 2000}, ref{0, 0, 3000, 2000};
    auto affine = [](Vec2 p) { return Vec2{0.98 * p.x + 0.03 * p.y + 20, -0.02 * p.x + 1.01 * p.y - 35}; };
    // 29 pairs are refused and 30 accepted, so the next fit sits exactly at the minimum.
    EXPECT_FALSE(fit_lens(grid_pairs(29, frame, affine), frame, ref));
    const auto pairs30 = grid_pairs(30, frame, affine);
    const auto fit = fit_lens(pairs30, frame, ref);
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->inliers, 30u);
    for (const StarPair& p : pairs30) {
        const Vec2 m = fit->lens.map(p.lx, p.ly);
        EXPECT_NEAR(std::hypot(m.x - p.rx, m.y - p.ry), 0, 1e-3);
    }

    // A radial term of 2 % at the corner is followed.
    auto barrel = [](Vec2 p) {
        // 1803 is about half the frame's diagonal, hypot(1500, 1000), so r2 is about 1 at the
        // corners. The 0.02 then moves a corner by about 36 px, which the fit has to follow to
        // within a median of 0.05.
        const double dx = (p.x - 1500) / 1803, dy = (p.y - 1000) / 1803, r2 = dx * dx + dy * dy;
        return Vec2{1500 + 1803 * dx * (1 + 0.02 * r2) + 4, 1000 + 1803 * dy * (1 + 0.02 * r2) - 3};
    };
    const auto bp = grid_pairs(400, frame, barrel);
    const auto bl = fit_lens(bp, frame, ref);
    ASSERT_TRUE(bl);
    EXPECT_LT(bl->median, 0.05);

    Lens l;
    l.coef = {1, 0, 0, 0, 1, 0, -10, 0};  // denominator below the floor for u > 0.1
    l.scale_in = l.scale_out = 1;
    // The denominator 1 - 10 * 0.5 = -4 is raised to 0.001, giving 500. Dividing by -4 would put
    // the point at -0.125, on the other side.
    EXPECT_DOUBLE_EQ(l.map(0.5, 0).x, 0.5 / 0.001);
    EXPECT_TRUE(bend_holds(1.0, {0.0, 0.0, 0.0}));
    // The slope is 1 + 3 * -0.3 * r^2, which is 0.1 at r = 1: still rising, yet too flat to be
    // accepted.
    EXPECT_FALSE(bend_holds(1.0, {-0.3, 0.0, 0.0}));  // slope 0.1 at r = 1
}

TEST(AlignFits, LensPairsNeedAClearNearest) {
    auto id = [](Vec2 p) { return p; };
    const std::vector<MeasuredStar> src{{100, 100, 1}};
    // The second nearest must be more than three times as far as the nearest: with 3, 9 fails and
    // 9.5 passes. The nearest must also be closer than 12 px, so 12 fails and 11.9 passes.
    struct Case {
        double d1, d2;
        bool paired;
    } cases[] = {{3, 9, false}, {3, 9.5, true}, {12, 100, false}, {11.9, 100, true}};
    for (const auto& c : cases) {
        const std::vector<MeasuredStar> tgt{{100 + c.d1, 100, 1}, {100 - c.d2, 100, 1}};
        EXPECT_EQ(lens_pairs(id, src, tgt).size(), c.paired ? 1u : 0u) << c.d1 << " " << c.d2;
    }
    // One source per target: the nearer one keeps it; output sorted by y, x.
    const std::vector<MeasuredStar> two{{100, 100, 1}, {101, 50, 1}, {104, 100, 1}};
    const std::vector<MeasuredStar> t{{102, 100, 1}, {101, 51, 1}};
    const auto p = lens_pairs(id, two, t);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].ly, 50);
    EXPECT_EQ(p[1].lx, 100);
}

TEST(AlignMesh, FitRoundsAndEvaluation) {
    const Rect frame{0, 0, 2000, 2000};
    auto shift = [](Vec2 p) { return Vec2{p.x + 12.25, p.y - 3.5}; };
    // A 1 x 1 mesh is refused with 11 pairs and fitted with 12.
    EXPECT_FALSE(fit_mesh_to(grid_pairs(11, frame, shift), frame, 1, 1, nullptr));
    const auto perfect = grid_pairs(12, frame, shift);
    const auto m = fit_mesh_to(perfect, frame, 1, 1, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->used, 12u);
    EXPECT_EQ(m->pairs, 12u);
    EXPECT_NEAR(m->median, 0, 1e-6);
    EXPECT_NEAR(m->max, 0, 1e-6);
    // Each patch has 4 x 4 control points and neighbours share their edges, so a side holds 3n +
    // 1: 4 * 4 = 16 for one patch, and 7 * 7 = 49 for the 2 x 2 mesh below.
    EXPECT_EQ(m->points.size(), 16u);
    // Left of the frame reads as on its left edge.
    const Vec2 out = m->map({-50, 700}), edge = m->map({0, 700});
    EXPECT_EQ(out.x, edge.x);
    EXPECT_EQ(out.y, edge.y);

    // An outlier is rejected and the statistics cover the kept pairs.
    auto noisy = grid_pairs(40, frame, shift);
    // One pair of the 40 is moved by 40 px, so 39 must remain in use.
    noisy[5].rx += 40;
    const auto mn = fit_mesh_to(noisy, frame, 2, 2, nullptr);
    ASSERT_TRUE(mn);
    EXPECT_EQ(mn->used, 39u);
    EXPECT_EQ(mn->points.size(), 49u);

    // Patch choice: 59 pairs on a square frame score only the 1 x 1 grid.
    EXPECT_EQ(choose_patches_to(grid_pairs(59, frame, shift), frame, nullptr), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
    // A wavy map on enough pairs wants more patches; a 2:1 frame halves ny.
    auto wavy = [](Vec2 p) { return Vec2{p.x + 6 * std::sin(p.x / 300) , p.y + 5 * std::cos(p.y / 250)}; };
    const Rect wide{0, 0, 4000, 2000};
    const auto pick = choose_patches_to(grid_pairs(900, wide, wavy), wide, nullptr);
    EXPECT_GT(pick.first, 1u);
    // ny follows from nx and the frame's shape, with halves rounded away from zero: nx = 5 gives
    // 3. The count of nx itself is left open so that the scoring can be tuned.
    EXPECT_EQ(pick.second, std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(pick.first * 0.5))));
}

TEST(AlignPairing, TrianglesAndResultObjects) {
    EXPECT_TRUE(triangles(std::vector<Vec2>{{0, 0}, {10, 0}}).empty());
    // Shortest side 4.99 dropped, 5.0 kept.
    EXPECT_TRUE(triangles(std::vector<Vec2>{{0, 0}, {4.99, 0}, {2, 30}}).empty());
    const auto t = triangles(std::vector<Vec2>{{0, 0}, {5, 0}, {2, 30}});
    ASSERT_EQ(t.size(), 3u);  // the same triangle from each centre
    // Corner 2 is (2, 30), the one that isn't on the shortest side.
    EXPECT_EQ(t[0].v_short, 2u);
    EXPECT_GE(t[0].r1, 1.0);

    Mesh m;
    m.nx = 1;
    m.ny = 1;
    m.frame = {0, 0, 10, 10};
    // A mesh whose control points are all equal maps every position to that point, which makes the
    // residuals below easy to work out by hand.
    m.points.assign(16, Vec2{1, 2});
    m.median = std::numeric_limits<double>::quiet_NaN();
    Json o = Json::object();
    put_mesh(o, m, m.frame);
    // JSON has no NaN, so an unknown median is written as null, and the object must still read
    // back as a mesh.
    EXPECT_TRUE(o["median"].is_null());
    EXPECT_TRUE(mesh_of(o));
    Json short_mesh = o;
    // 15 points instead of the 16 that a 1 x 1 mesh needs.
    short_mesh["mesh"].erase(short_mesh["mesh"].size() - 1);
    EXPECT_FALSE(mesh_of(short_mesh));
    Json three = o;
    three["frame"] = {0, 0, 10};
    EXPECT_FALSE(mesh_of(three));
    Json skipped = o;
    // An entry that isn't a point is passed over, and the 16 real ones still make up the mesh.
    skipped["mesh"].push_back("not a point");
    EXPECT_TRUE(mesh_of(skipped));

    const Json z = zones(m, std::vector<StarPair>{}, {0, 0, 100, 100});
    // Comparing the whole text also fixes the order of the keys, and zones without pairs give null
    // medians, not 0.
    EXPECT_EQ(z.dump(), R"({"centre":{"pairs":0,"within5":0,"median":null},"edges":{"pairs":0,"within5":0,"median":null},"corners":{"pairs":0,"within5":0,"median":null}})");
    // A residual of exactly 5 px is not within (the frame's corner maps
    // exactly onto the first control point).
    m.points.assign(16, Vec2{50, 45});
    // The mesh maps both pairs to (50, 45), so the residuals are 5 and 4 and only the second is
    // within. The median is 4, not the mean of 4.5.
    const Json z5 = zones(m, std::vector<StarPair>{{0, 0, 50, 50}, {0, 0, 50, 49}}, {0, 0, 100, 100});
    EXPECT_EQ(z5["centre"]["pairs"], 2);
    EXPECT_EQ(z5["centre"]["within5"], 1);
    EXPECT_EQ(z5["centre"]["median"], 4.0);
}

TEST(AlignRegistration, AnotherSkyIsRefused) {
    // Two fields on opposite sides of the sky share no star and no position.
    auto cat_of = [](double ra0, double de0) {
        Json c = Json::array();
        // The pixel positions are the same whatever the field, so the two catalogues show an
        // identical star pattern and differ only on the sky. A match by pattern alone would
        // succeed here, which is what must not place the layer.
        for (int i = 0; i < 40; ++i)
            c.push_back({{"ra", ra0 + 0.01 * i}, {"de", de0 + 0.007 * (i % 7)}, {"x", 100 + 90 * i}, {"y", 200 + 300 * (i % 7)},
                         {"wx", 100 + 90 * i}, {"wy", 200 + 300 * (i % 7)}, {"snap", 0.3}});
        return c;
    };
    const std::string ref = report(tan_model(10, 40), Json::object({{"w", 4000}, {"h", 3000}}), cat_of(10, 40));
    // Right ascension 190 and declination -40 is the point exactly opposite 10 and 40.
    const std::string lay = report(tan_model(190, -40), Json::object({{"w", 4000}, {"h", 3000}}), cat_of(190, -40));
    const auto r = register_layer(ref, {0, 0}, lay, {0, 0}, {0, 0, 4000, 3000});
    ASSERT_FALSE(r);
    // The message is compared in full, so a change to its wording has to be made here as well.
    EXPECT_EQ(r.error(),
              "This layer is outside the reference's frame: none of its stars are on the reference, so it is not "
              "placed. Align it to a reference that covers its sky.");
    EXPECT_EQ(sure_pairs(ref, lay), 0u);
    // A report against itself pairs all 40 stars, which shows that the 0 above comes from the sky
    // and not from unusable entries.
    EXPECT_EQ(sure_pairs(ref, ref), 40u);
}
