// The WCS header cards of a solution.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/export.hpp"

using namespace sorvenna;
using fits::FitsCard;

namespace {

std::vector<std::string> keys(const std::vector<FitsCard>& cards) {
    std::vector<std::string> out;
    for (const auto& c : cards) out.push_back(c.key);
    return out;
}

solver::Solution solved() {
    solver::Solution s;
    s.rms_arcsec = 0.4321234;
    s.n_matches = 57;
    s.n_predicted = 80;
    s.tier_fov_deg = 2.5;
    s.scale_arcsec_px = 1.5;
    s.rotation_deg = -12.345678951;
    s.parity = -1;
    return s;
}

}  // namespace

TEST(HeaderCards, FixedAndProvenanceCardsAroundTheSolutionsOwn) {
    solver::Solution s = solved();
    s.cards = {{"RADESYS", "'FK5'", ""}, {"CRVAL1", "83.6", "RA"}, {"HISTORY", "fit note", ""}};
    const auto cards = exports::wcs_header_cards(s);
    ASSERT_GE(cards.size(), 19u);
    const std::vector<std::vector<std::string>> head = {
        {"WCSAXES", "2", "Number of WCS axes"},
        {"RADESYS", "'ICRS'", "Reference frame"},
        {"EQUINOX", "2000.0", "Coordinate equinox"},
        {"RADESYS", "'FK5'", ""},
        {"CRVAL1", "83.6", "RA"},
        {"HISTORY", "fit note", ""},
        {"VXCAT", "'UCAC4'", "Astrometric reference catalog"},
        {"VXEPOCH", "2000.0", "Reference catalog epoch"},
        {"VXOWNER", "'Harrowick'", "Sorvenna owner"},
        {"VXCOPYRT", fits::quote(exports::maker_texts().copyright), std::string(exports::maker_texts().rights)},
        {"VXRMS", "0.432123", "Astrometric RMS [arcsec]"},
        {"VXMATCH", "57", "Matched reference stars"},
        {"VXNPRD", "80", "Predicted reference stars"},
        {"VXFOV", "2.500000", "Matched index tier FOV [deg]"},
        {"VXSCALE", "1.500000000", "Solved scale [arcsec/px]"},
        {"VXROT", "-12.3456790", "Solved rotation [deg]"},
        {"VXPARITY", "-1", "Solved image parity"},
    };
    for (std::size_t i = 0; i < head.size(); ++i) {
        EXPECT_EQ(cards[i].key, head[i][0]) << i;
        EXPECT_EQ(cards[i].value, head[i][1]) << i;
        EXPECT_EQ(cards[i].comment, head[i][2]) << i;
    }
    // Everything after the provenance is the notice, one HISTORY card per packed line.
    const auto& m = exports::maker_texts();
    const auto lines = exports::history_lines(std::string(m.notices[0]) + " " + std::string(m.notices[1]) + " " +
                                              std::string(m.notices[2]) + " " + std::string(m.notices[3]));
    ASSERT_EQ(cards.size(), head.size() + lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(cards[head.size() + i].key, "HISTORY");
        EXPECT_EQ(cards[head.size() + i].value, lines[i]);
        EXPECT_EQ(cards[head.size() + i].comment, "");
    }

    // No cards of its own: the provenance follows the fixed three directly; parity 0 and +1 carry no sign.
    s.cards.clear();
    for (int parity : {0, 1}) {
        s.parity = parity;
        const auto bare = keys(exports::wcs_header_cards(s));
        EXPECT_EQ(std::vector<std::string>(bare.begin(), bare.begin() + 4),
                  (std::vector<std::string>{"WCSAXES", "RADESYS", "EQUINOX", "VXCAT"}));
        EXPECT_EQ(bare[13], "VXPARITY");
        EXPECT_EQ(exports::wcs_header_cards(s)[13].value, std::to_string(parity));
    }
}

TEST(HeaderCards, NoticePackedIntoShortLines) {
    // 69 bytes fit on a line, 70 do not.
    const std::string a(30, 'a'), b(38, 'b'), c(39, 'c');
    EXPECT_EQ(exports::history_lines(a + " " + b), (std::vector<std::string>{a + " " + b}));
    EXPECT_EQ(exports::history_lines(a + " " + c), (std::vector<std::string>{a, c}));

    // Runs of white space (Unicode spaces too) separate words; a line feed starts a new line, with its
    // carriage return; blank lines give nothing; a word longer than a line stands alone.
    const std::string longword(75, 'x');
    EXPECT_EQ(exports::history_lines("  one\t two\xC2\xA0\xC2\xA0three \r\n \t \nfour " + longword + " five"),
              (std::vector<std::string>{"one two three", "four", longword, "five"}));
    EXPECT_TRUE(exports::history_lines(" \n\n ").empty());

    // The shipped notice: every line under 70 bytes, the words all kept in order.
    const auto& m = exports::maker_texts();
    std::string joined;
    for (auto t : m.notices) joined += std::string(joined.empty() ? "" : " ") + std::string(t);
    std::string back;
    for (const auto& line : exports::history_lines(joined)) {
        EXPECT_LT(line.size(), 70u) << line;
        back += (back.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(back, joined);
}
