/*
 * Compares the result JSON, byte for byte where possible, with text written out by hand. A
 * Solution, a strategy report, a self-check and optional output members and advanced report go
 * into solved_result, which nests them in a fixed key order; the other builders cover runs without
 * a solution. Inputs are chosen so that rounding, escaping, unit changes and non-finite numbers
 * show up in the text. Since key order and decimals are part of the comparison, a change of format
 * must be made here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "output/html.hpp"
#include <fmt/format.h>

#include "json_check.hpp"
#include "result.hpp"

using namespace sorvenna;
using solver::Solution;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Shared base for the tan and fisheye tests, which change single fields of their own copy. The
// parity of -1 agrees with the negative determinant of cd.
Solution tan_solution() {
    Solution s;
    s.crval = {83.633, 22.014};
    s.scale_arcsec_px = 1.5;
    s.rotation_deg = 12.25;
    // The centre of a 6000 x 4000 picture with pixel centres at whole numbers: (6000 - 1) / 2 and
    // (4000 - 1) / 2.
    s.crpix = {2999.5, 1999.5};
    s.cd = {{{-4e-4, 1e-5}, {2e-5, 4e-4}}};
    s.k1 = 0.001, s.k2 = 0, s.k3 = -0.0005;
    s.n_matches = 120, s.n_predicted = 150;
    s.rms_arcsec = 0.75, s.log_odds = 85.123, s.tier_fov_deg = 12.5, s.solve_ms = 321.46;
    s.width = 6000, s.height = 4000, s.parity = -1;
    // The quotes in the second value check that card text is escaped.
    s.cards = {{"CTYPE1", "'RA---TAN'", "projection"}, {"COMMENT", "say \"hi\"", ""}};
    return s;
}

// The inch marks in the status also need escaping in the JSON.
selfcheck::WcsSelfCheck passed_bottom_up() {
    selfcheck::WcsSelfCheck c;
    c.status = "ok fits=0.000001\" image=0.000002\"";
    c.family = "bottom-up";
    c.det_sign = -1;
    c.adp_bottomup = true;
    c.ok = true;
    return c;
}

// The model is in radians, unlike the degrees of Solution: 83.633 degrees become 1.45967. The cd
// matrix is written row by row, and rmax is half the picture's diagonal, hypot(3000, 2000) =
// 3605.55.
const char* kTanModel =
    "{\"kind\":\"tan\",\"crpix\":[2999.5,1999.5],\"crval\":[1.4596712133204175,0.3842167815340317],"
    "\"cd\":[-0.000006981317007977318,0.00000017453292519943297,0.00000034906585039886593,0.000006981317007977318],"
    "\"k\":[0.001,0,-0.0005],\"rmax\":3605.5512754639894}";

}  // namespace

// The metadata block is derived, not copied. Resolution is 1.5 / 3600 degrees, focal length per
// micron of pixel is 206.265 / 1.5 = 137.51, and its rotation is the angle of the first cd column,
// (-4e-4, 2e-5), which is 177.1376 degrees and not rotation_deg.
TEST(ResultJson, SolvedTanGolden) {
    StrategyReport st;
    st.first_attempt_ms = 12.3456;
    // No output members and no advanced report: the solution object must then end right after the
    // wcs cards.
    const std::string got = solved_result(tan_solution(), st, passed_bottom_up(), {}, std::nullopt);
    const std::string want =
        std::string("{\"status\":\"solved\",\"solution\":{\"projection\":\"tan\",\"model\":") + kTanModel +
        ",\"metadata\":{\"ra\":83.633000000,\"dec\":22.014000000,\"resolution\":0.0004166667,"
        "\"resolution_arcsec_px\":1.500000,\"rotation\":177.1376,\"focal_mm_per_micron_pixel\":137.510000},"
        "\"solver2\":{\"enabled\":false,\"force_blind\":false,\"metadata_applied\":false,\"fallback_blind\":false,"
        "\"fallback_mode\":\"none\",\"mode\":\"classic-blind\",\"first_attempt_ms\":12.346,\"retry_ms\":0.000,"
        "\"blind_retry_ms\":0.000,\"core_ms_total\":12.346,\"metadata\":{\"used\":[],\"warnings\":[]}},"
        "\"wcs_family\":\"bottom-up\",\"wcs_det_sign\":-1,\"wcs_adp_bottomup\":true,\"wcs_adp_repair_expected\":false,"
        "\"wcs_selfcheck\":\"ok fits=0.000001\\\" image=0.000002\\\"\","
        "\"ra_deg\":83.633000000,\"dec_deg\":22.014000000,\"scale_arcsec_px\":1.500000,\"rotation_deg\":12.2500,"
        "\"parity\":-1,\"width\":6000,\"height\":4000,\"n_matches\":120,\"n_predicted\":150,\"rms_arcsec\":0.7500,"
        "\"log_odds\":85.12,\"tier_fov_deg\":12.5,\"solve_ms\":321.5,\"k1\":0.001000,\"k2\":0.000000,"
        "\"k3\":-0.000500,\"wcs\":{\"CTYPE1\":\"'RA---TAN'\",\"COMMENT\":\"say \\\"hi\\\"\"}}}";
    EXPECT_EQ(got, want);
    EXPECT_TRUE(got.starts_with(
        "{\"status\":\"solved\",\"solution\":{\"projection\":\"tan\",\"model\":{\"kind\":\"tan\","));
    // The expected text is typed by hand and could itself be malformed, so the syntax is checked
    // separately.
    EXPECT_TRUE(testkit::valid_json(got));
}

// Fills the optional parts together, so their order is fixed as well: solution fields, wcs, output
// members, then the advanced block.
TEST(ResultJson, SolvedCylinderWithOutputsAdvancedAndNonFinite) {
    Solution s;
    s.cylinder = cylinder::CylinderModel{};
    auto& c = *s.cylinder;
    c.crpix = {100, 50};
    // With n and e the pole forms an orthonormal frame, e being pole x n. The pole's right
    // ascension is atan2(0.6, 0) = 90 degrees and its declination asin(0.8) = 53.1301 degrees.
    c.pole = {0, 0.6, 0.8};
    c.n = {1, 0, 0};
    c.e = {0, 0.8, -0.6};
    // Radians per pixel: 1e-4 is printed as 20.6265 arcseconds.
    c.s_az = 1e-4, c.s_alt = 2e-4;
    // The spans are differences turned into degrees: 3 rad gives 171.887 and 0.75 rad gives
    // 42.972.
    c.az_min = -1.5, c.az_max = 1.5, c.alt_min = -0.25, c.alt_max = 0.5;
    s.crval = {10, -20};
    s.scale_arcsec_px = 40;
    s.cd = {{{0.01, 0}, {0, 0.01}}};
    // JSON has no NaN or infinity, so each such value below must come out as zero with its field's
    // usual decimals.
    s.log_odds_null = 12.345, s.log_odds_margin = kInf;
    s.rms_arcsec = kNaN, s.k1 = kInf, s.tier_fov_deg = kNaN, s.log_odds = -kInf;
    s.width = 3000, s.height = 1000, s.parity = 1;

    selfcheck::WcsSelfCheck check;
    // Family and sign keep their defaults, which are printed as "n/a" and 0.
    check.status = "skipped:cylinder";
    check.ok = true;

    StrategyReport st;
    st.solver2 = true;
    st.metadata_applied = true;
    // A blind fallback sets fallback_blind and counts the retry as the blind retry too: 2.5 ms in
    // both fields, and 1.0 + 2.5 = 3.5 ms in total.
    st.fallback_mode = "blind";
    st.first_attempt_ms = 1.0;
    st.retry_ms = 2.5;
    solver::SolveHints h;
    h.used = {"file: RA \"x\""};
    h.warnings = {"w"};
    // The upper scale limit is left unset and is printed as 0.
    h.ra_deg = 10.5, h.dec_deg = -20.25, h.radius_deg = 3, h.scale_min_aspp = 1.5, h.epoch_jyear = 2024.5;
    st.hints = h;

    // note and capture stay empty but must still appear, as empty strings.
    advanced::AdvancedReport a;
    a.selected = "refined";
    a.centroids = "centroids: 5 refined, 0 saturated, 0 blend, 0 edge rejected";
    a.n_matches = 88;
    a.shipped_rms_px = 0.41234, a.shipped_rms_arcsec = 16.5;
    a.holdout_rms_px = a.holdout_rms_arcsec = a.holdout_p90_px = kNaN;
    a.holdout_max_px = kInf;
    a.n_holdout = 40, a.n_holdout_unsupported = 2, a.entry_rms_px = 0.9, a.elapsed_ms = 1234.56;
    a.supported_radius_px = 3412.34, a.corner_spread_px = 0.456;
    // Pass number, gate, catalogue stars, matches and sigma; the NaN sigma of the second pass
    // becomes 0.000.
    a.passes = {{0, 12.5, 400, 90, 0.6}, {1, 1.5, 560, 120, kNaN}};

    // Each string is a ready piece of JSON that is joined with commas, so one entry may carry a
    // second member, as the star count does. Backslashes and quotes in paths are escaped, while
    // UTF-8 letters pass unchanged.
    const std::vector<std::string> members{
        output_member("grid", "C:\\dir\\g \"1\".png"), output_member("overlay", "\u00fcber.png"),
        output_member("stars_catalog", "s.json") + ",\"stars_catalog_n\":17"};
    const std::string got = solved_result(s, st, check, members, a);
    const std::string want =
        "{\"status\":\"solved\",\"solution\":{\"projection\":\"cylinder\",\"pole_ra_deg\":90.00000,"
        "\"pole_dec_deg\":53.13010,\"s_az_aspp\":20.6265,\"s_alt_aspp\":41.2530,\"az_span_deg\":171.887,"
        "\"alt_span_deg\":42.972,\"log_odds_null\":12.35,\"log_odds_margin\":0.00,"
        "\"model\":{\"kind\":\"cylinder\",\"crpix\":[100,50],\"pole\":[0,0.6,0.8],\"n\":[1,0,0],\"e\":[0,0.8,-0.6],"
        "\"s_az\":0.0001,\"s_alt\":0.0002,\"c3\":0,\"c5\":0,\"az_min\":-1.5,\"az_max\":1.5,\"alt_min\":-0.25,"
        "\"alt_max\":0.5},"
        "\"metadata\":{\"ra\":10.000000000,\"dec\":-20.000000000,\"resolution\":0.0111111111,"
        "\"resolution_arcsec_px\":40.000000,\"rotation\":0.0000,\"focal_mm_per_micron_pixel\":5.156625},"
        "\"solver2\":{\"enabled\":true,\"force_blind\":false,\"metadata_applied\":true,\"fallback_blind\":true,"
        "\"fallback_mode\":\"blind\",\"mode\":\"metadata-assisted-fallback-blind\",\"first_attempt_ms\":1.000,"
        "\"retry_ms\":2.500,\"blind_retry_ms\":2.500,\"core_ms_total\":3.500,"
        "\"metadata\":{\"used\":[\"file: RA \\\"x\\\"\"],\"warnings\":[\"w\"],\"ra_deg\":10.5,\"dec_deg\":-20.25,"
        "\"radius_deg\":3,\"strict_pos_hint\":false,\"scale_min_aspp\":1.5,\"scale_max_aspp\":0,"
        "\"epoch_jyear\":2024.5}},"
        "\"wcs_family\":\"n/a\",\"wcs_det_sign\":0,\"wcs_adp_bottomup\":false,\"wcs_adp_repair_expected\":false,"
        "\"wcs_selfcheck\":\"skipped:cylinder\","
        "\"ra_deg\":10.000000000,\"dec_deg\":-20.000000000,\"scale_arcsec_px\":40.000000,\"rotation_deg\":0.0000,"
        "\"parity\":1,\"width\":3000,\"height\":1000,\"n_matches\":0,\"n_predicted\":0,\"rms_arcsec\":0.0000,"
        "\"log_odds\":0.00,\"tier_fov_deg\":0,\"solve_ms\":0.0,\"k1\":0.000000,\"k2\":0.000000,\"k3\":0.000000,"
        "\"wcs\":{}"
        ",\"grid\":\"C:\\\\dir\\\\g \\\"1\\\".png\",\"overlay\":\"\u00fcber.png\","
        "\"stars_catalog\":\"s.json\",\"stars_catalog_n\":17"
        ",\"advanced\":{\"selected\":\"refined\",\"note\":\"\","
        "\"centroids\":\"centroids: 5 refined, 0 saturated, 0 blend, 0 edge rejected\",\"capture\":\"\","
        "\"n_matches\":88,\"shipped_rms_px\":0.4123,\"shipped_rms_arcsec\":16.5000,\"holdout_rms_px\":0.0000,"
        "\"holdout_rms_arcsec\":0.0000,\"holdout_p90_px\":0.0000,\"holdout_max_px\":0.0000,\"n_holdout\":40,"
        "\"n_holdout_unsupported\":2,\"entry_rms_px\":0.9000,\"elapsed_ms\":1234.6,"
        "\"supported_radius_px\":3412.3,\"corner_spread_px\":0.46,"
        "\"passes\":[{\"pass\":0,\"gate_px\":12.50,\"catalog\":400,\"matches\":90,\"sigma_px\":0.600},"
        "{\"pass\":1,\"gate_px\":1.50,\"catalog\":560,\"matches\":120,\"sigma_px\":0.000}]}}}";
    EXPECT_EQ(got, want);
    // A bare nan or inf anywhere in the text would fail here.
    EXPECT_TRUE(testkit::valid_json(got));
}

// Starts from the tan solution: once a fisheye model is set, it decides the projection block and
// the model kind.
TEST(ResultJson, FisheyeProjectionBlock) {
    Solution s = tan_solution();
    s.fisheye = fisheye::FisheyeModel{};
    s.fisheye->f = 1234.5678, s.fisheye->a3 = -0.0123456, s.fisheye->a5 = 0.00012;
    // hypot(1500, 2000) is 2500, the radius at which the corner angle is taken.
    s.width = 3000, s.height = 4000;  // half diagonal 2500 px
    const std::string got = solved_result(s, {}, passed_bottom_up(), {}, std::nullopt);
    const double theta = fisheye::theta_at_radius(*s.fisheye, 2500.0);
    // Check the inverse: the radial law at theta gives 2500 px back.
    const double t = theta * M_PI / 180.0;
    // The radial law f (t + a3 t^3 + a5 t^5) is written out here, so the check does not depend on
    // the code that inverted it.
    EXPECT_NEAR(1234.5678 * (t - 0.0123456 * t * t * t + 0.00012 * std::pow(t, 5)), 2500.0, 1e-9);
    // Only the start is compared, with the computed angle filled in; doubled braces are fmt's
    // escape for single ones.
    EXPECT_TRUE(got.starts_with(fmt::format(
        "{{\"status\":\"solved\",\"solution\":{{\"projection\":\"fisheye\",\"f_px\":1234.568,\"a3\":-0.012346,"
        "\"a5\":0.000120,\"theta_corner_deg\":{:.2f},\"model\":{{\"kind\":\"fisheye\",",
        theta)))
        << got;
    // The model keeps a3 in full, where the solution field above rounds it to six decimals.
    EXPECT_NE(got.find("\"tm\":2.9,\"a3\":-0.0123456,\"a5\":0.00012}"), std::string::npos) << got;
}

TEST(ResultJson, OtherKindsAndModes) {
    EXPECT_EQ(nosolution_result(), "{\"status\":\"nosolution\"}");
    EXPECT_EQ(refused_result("refused: scale 0.01\"/px"), "{\"status\":\"refused\",\"reason\":\"refused: scale 0.01\\\"/px\"}");
    EXPECT_EQ(error_result("line1\nline2\x1b"), "{\"status\":\"error\",\"error\":\"line1\\nline2\\u001b\"}");
    EXPECT_TRUE(testkit::valid_json({refused_result("a\"b\\c\t"), error_result("\x01\x1f"), nosolution_result()}));

    // The inputs that choose the mode name, and the name expected for them.
    struct Case { bool solver2, force_blind, applied; const char* fallback; const char* mode; };
    // The order of precedence: solver2 off wins even with the other flags set (second row), then
    // force_blind, then whether metadata was applied. With metadata applied, a fallback other than
    // target-only or blind, such as "sky-up", leaves the plain assisted name.
    const Case cases[] = {
        {false, false, false, "none", "classic-blind"},
        {false, true, true, "blind", "classic-blind"},
        {true, true, false, "none", "force-blind"},
        {true, false, true, "target-only", "metadata-assisted-fallback-target"},
        {true, false, true, "blind", "metadata-assisted-fallback-blind"},
        {true, false, true, "sky-up", "metadata-assisted"},
        {true, false, false, "blind", "metadata-unavailable-blind"},
    };
    for (const auto& c : cases) {
        StrategyReport st;
        st.solver2 = c.solver2, st.force_blind = c.force_blind, st.metadata_applied = c.applied;
        st.fallback_mode = c.fallback;
        EXPECT_EQ(strategy_mode(st), c.mode) << c.fallback;
    }
}

// The same solution gains first a SIP and then a warp table, to show how each extends or replaces
// parts of the plain tan model.
TEST(ModelJson, TanVariants) {
    Solution s = tan_solution();
    EXPECT_EQ(html::model_json(s), kTanModel);
    s.sip = fitwcs::SipPolynomials{};
    // Order 2 gives tables of 3 x 3 coefficients, written row by row with twelve decimals and an
    // exponent without padding.
    s.sip->order = 2;
    s.sip->a[0][2] = 1.234567890123e-7;
    s.sip->b[2][0] = -2500;
    const std::string with_sip = html::model_json(s);
    EXPECT_NE(with_sip.find(",\"sip\":{\"order\":2,\"a\":[[0.000000000000e0,0.000000000000e0,1.234567890123e-7],"
                            "[0.000000000000e0,0.000000000000e0,0.000000000000e0],"
                            "[0.000000000000e0,0.000000000000e0,0.000000000000e0]],\"b\":[[0.000000000000e0,"),
              std::string::npos)
        << with_sip;
    // A grid of 2 x 1 nodes, so dx and dy hold two values each. Three decimals turn -0.0001 into
    // -0.000, with the sign kept.
    s.warp = warp::ResidualWarp{{0.125f, -0.0001f}, {1.0f, 2.0f}, 2, 1, 6000, 4000};
    const std::string with_warp = html::model_json(s);
    // The SIP terms are still set in s, but the warp takes their place in the model.
    EXPECT_EQ(with_warp.find("\"sip\""), std::string::npos);
    EXPECT_TRUE(with_warp.ends_with(
        ",\"warp\":{\"nx\":2,\"ny\":1,\"w\":6000.0,\"h\":4000.0,\"dx\":[0.125,-0.000],\"dy\":[1.000,2.000]}}"))
        << with_warp;
    EXPECT_TRUE(testkit::valid_json(with_warp));
    // An empty list must still give valid JSON.
    EXPECT_EQ(html::warp_table_json({}), "[]");
}
