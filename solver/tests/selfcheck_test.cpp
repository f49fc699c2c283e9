// The WCS self-check on consistent, mirrored, folded and damaged cards.
#include <gtest/gtest.h>

#include <cmath>

#include "models/fitwcs.hpp"
#include "selfcheck.hpp"
#include "search/solver.hpp"

using sorvenna::selfcheck::card_value;
using sorvenna::selfcheck::wcs_selfcheck;
using sorvenna::solver::Solution;

namespace {

// A 1200 x 800 TAN solution with the given CD diagonal (degrees per pixel).
Solution diagonal_solution(double cd11, double cd22) {
    Solution s;
    s.crval = {150.25, 20.5};
    s.crpix = {599.5, 399.5};
    s.cd = {{{cd11, 0}, {0, cd22}}};
    s.width = 1200;
    s.height = 800;
    // Taken from CD1_1 alone, which is the true scale only while both diagonal terms have the same
    // magnitude, as they do in these tests.
    s.scale_arcsec_px = std::fabs(cd11) * 3600;
    // Cards and model agree at this point; the damage tests then edit the cards and leave the
    // model as it is.
    s.cards = sorvenna::fitwcs::wcs_cards(s.tan_frame(), s);
    return s;
}

// A key with no card changes nothing, so a mistyped key would leave the solution consistent.
void set_card(Solution& s, const std::string& key, const std::string& value) {
    for (auto& c : s.cards)
        if (c.key == key) c.value = value;
}

}  // namespace

TEST(WcsSelfCheck, OrientationFamiliesAndFoldRepair) {
    const double d = 2.0 / 3600;
    // The family follows the determinant's sign: (-d, d) gives a negative one, hence bottom-up.
    // adp_bottomup follows the sign of CD2_2 alone. A repair is expected where the two disagree,
    // as for (d, d): top-down family, yet a positive CD2_2.
    struct Case {
        double cd11, cd22;
        const char* family;
        int det_sign;
        bool bottomup, expected;
        const char* status;
    } cases[] = {
        {-d, d, "bottom-up", -1, true, false, "ok fits=0.000000\" image=0.000000\""},
        {-d, -d, "top-down", 1, false, false, "ok fits=0.000000\" image=0.000000\""},
        {d, d, "top-down", 1, true, true, "ok fits=0.000000\" image=0.000000\" (adp-fold repaired)"},
        {d, -d, "bottom-up", -1, false, true, "ok fits=0.000000\" image=0.000000\" (adp-fold repaired)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cd11 << " " << c.cd22);
        const auto r = wcs_selfcheck(diagonal_solution(c.cd11, c.cd22));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.family, c.family);
        EXPECT_EQ(r.det_sign, c.det_sign);
        EXPECT_EQ(r.adp_bottomup, c.bottomup);
        EXPECT_EQ(r.adp_repair_expected, c.expected);
    }
}

TEST(WcsSelfCheck, DamagedAndMissingCardsFail) {
    Solution s = diagonal_solution(-2.0 / 3600, -2.0 / 3600);
    Solution flipped = s;
    // Only the card changes sign. The cards' determinant becomes -(2/3600)^2, about -3.1e-7, which
    // prints as -0.000 below, and a row 400 px from the reference lands 2 * 400 * 2 = 1600 arcsec
    // away.
    set_card(flipped, "CD2_2", sorvenna::fitwcs::exponent_form(2.0 / 3600, 12));
    auto r = wcs_selfcheck(flipped);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status.rfind("fail fits=", 0), 0u) << r.status;
    EXPECT_NE(r.status.find(" adpBottomUp=true detCD=-0.000 measured_detJ="), std::string::npos) << r.status;
    EXPECT_GT(r.image_err_arcsec, 100);

    // Half a pixel of reference-pixel error is far outside the tolerance.
    Solution shifted = s;
    // Cards count pixels from 1, so the model's 599.5 belongs in the header as 600.5.
    set_card(shifted, "CRPIX1", "600.0000");
    EXPECT_FALSE(wcs_selfcheck(shifted).ok);

    Solution missing = s;
    // CD1_2 is zero in this solution, yet its absence is still a failure and not read as zero.
    std::erase_if(missing.cards, [](const auto& c) { return c.key == "CD1_2"; });
    r = wcs_selfcheck(missing);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, "fail:missing WCS keyword");
    EXPECT_EQ(r.family, "n/a");
    EXPECT_EQ(r.det_sign, 0);
    // NaN keeps an unmeasured error from passing for a perfect zero.
    EXPECT_TRUE(std::isnan(r.fits_err_arcsec) && std::isnan(r.image_err_arcsec));

    Solution garbled = s;
    set_card(garbled, "CRVAL1", "'nan'");
    EXPECT_EQ(wcs_selfcheck(garbled).status, "fail:missing WCS keyword");
}

TEST(WcsSelfCheck, WideFieldModelsAreSkipped) {
    Solution s = diagonal_solution(-1e-3, -1e-3);
    s.fisheye = sorvenna::fisheye::FisheyeModel{};
    auto r = wcs_selfcheck(s);
    EXPECT_EQ(r.status, "skipped:fisheye");
    // The fisheye is still set, so this status also shows that the cylinder is tested first.
    s.cylinder = sorvenna::cylinder::CylinderModel{};
    r = wcs_selfcheck(s);
    EXPECT_EQ(r.status, "skipped:cylinder");
    EXPECT_EQ(r.family, "n/a");
    EXPECT_EQ(r.det_sign, 0);
    EXPECT_FALSE(r.adp_bottomup || r.adp_repair_expected);
    // A skip counts as a pass with zero errors, unlike a missing card.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.fits_err_arcsec, 0);
}

TEST(WcsSelfCheck, CardValue) {
    // The second A shows that the first match wins; B has blanks both outside and inside its
    // quotes.
    const std::vector<sorvenna::fits::FitsCard> cards = {
        {"A", "'12.5'", ""}, {"B", "  ' -3.0E-4 ' ", ""}, {"C", "abc", ""}, {"A", "7", ""},
        {"D", "1.5x", ""},   {"E", "", ""},              {"F", "+2", ""}};
    EXPECT_EQ(card_value(cards, "A"), 12.5);
    EXPECT_EQ(card_value(cards, "B"), -3.0e-4);
    EXPECT_FALSE(card_value(cards, "C"));
    // Trailing text voids the whole value; 1.5 is not salvaged from it.
    EXPECT_FALSE(card_value(cards, "D"));
    EXPECT_FALSE(card_value(cards, "E"));
    EXPECT_EQ(card_value(cards, "F"), 2.0);
    EXPECT_FALSE(card_value(cards, "a"));  // case-sensitive
}
