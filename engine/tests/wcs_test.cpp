/*
 * These tests pin down the header and coordinate rules of the WCS code: which celestial cards get
 * filled in, how a card and its value are laid out as text, how numbers and SIP coefficients are
 * read from JSON, and how a pixel maps to the sky. The expected values are small enough to work
 * out by hand. Each test builds its own cards or Wcs, so no state passes between them, but steps
 * within a test may build on earlier ones.
 */
#include "wcs.hpp"

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quillan::wcs {
namespace {

// Only a full RA/DEC pair is completed, and a RADESYS that is already present is kept. A galactic
// pair or a lone RA axis must come back unchanged.
TEST(CelestialCards, CompletedOnlyForRaDecAxes) {
  HeaderCards sip{{"CTYPE1", "RA---TAN-SIP"}, {"CTYPE2", "DEC--TAN-SIP"}, {"RADESYS", "FK5"}};
  complete_celestial_cards(sip);
  EXPECT_EQ(sip["WCSAXES"], "2");
  EXPECT_EQ(sip["RADESYS"], "FK5");
  EXPECT_EQ(sip["CUNIT1"], "deg");
  EXPECT_EQ(sip["CUNIT2"], "deg");
  EXPECT_EQ(sip["NAXIS"], "2");

  for (HeaderCards other : {HeaderCards{{"CTYPE1", "GLON-TAN"}, {"CTYPE2", "GLAT-TAN"}},
                            HeaderCards{{"CTYPE1", "RA---"}}}) {
    // The call edits its argument in place, so a copy is kept to compare against.
    const auto before = other;
    complete_celestial_cards(other);
    EXPECT_EQ(other, before);
  }
}

TEST(FitsCard, LayoutAndValueText) {
  const std::string card = fits_card("NAXIS1", "4000");
  ASSERT_EQ(card.size(), 80u);
  // The key is padded to 8 characters and the number is right-aligned to end at column 30.
  EXPECT_EQ(card.substr(0, 30), "NAXIS1  =                 4000");
  EXPECT_EQ(card.find_first_not_of(' ', 30), std::string::npos);
  EXPECT_EQ(fits_card("K", std::string(100, 'x')).size(), 80u);

  struct Case {
    const char* key;
    const char* value;
    const char* text;
  };
  // The key matters as well as the value: 2000 stays a bare number for EPOCH but is quoted for
  // RADESYS. An apostrophe inside a quoted text is doubled.
  for (const Case& c : {Case{"OBJECT", "M 31", "'M 31'"}, Case{"EPOCH", "2000", "2000"},
                        Case{"SIMPLE", "T", "T"}, Case{"FLAG", "TRUE", "'TRUE'"}, Case{"X", "", "''"},
                        Case{"X", "-1.5e3", "-1.5e3"}, Case{"X", "NaN", "NaN"}, Case{"X", "1.2.3", "'1.2.3'"},
                        Case{"RADESYS", "2000", "'2000'"}, Case{"OBSERVER", "O'Neil", "'O''Neil'"}}) {
    EXPECT_EQ(fits_value_text(c.key, c.value), c.text) << c.key << "=" << c.value;
  }
  // An 80-character card less the 10 for key and "= " and the 2 quotes leaves 68 for text.
  EXPECT_EQ(fits_quote(std::string(100, 'a')), "'" + std::string(68, 'a') + "'");
  // The doubled apostrophe would need places 68 and 69, so it is dropped whole instead of being
  // cut in half.
  EXPECT_EQ(fits_quote(std::string(67, 'a') + "'b"), "'" + std::string(67, 'a') + "'");
  EXPECT_EQ(fits_quote("caf\xc3\xa9\n"), "'caf" "???" "'");
}

TEST(JsonNumbers, StringsAndCoefficients) {
  EXPECT_EQ(json_number(nlohmann::json("'12.5'")), 12.5);
  EXPECT_FALSE(json_number(nlohmann::json(" 12.5")));
  EXPECT_EQ(json_number(nlohmann::json(-3)), -3.0);
  EXPECT_FALSE(json_number(nlohmann::json(true)));

  const nlohmann::json obj = {{"CRVAL1", "10.5"}, {"A_2_0", "1e-5"}, {"A_1_1", "0"}, {"A_0_2", "junk"}};
  EXPECT_EQ(required_number(obj, "CRVAL1").value(), 10.5);
  EXPECT_EQ(required_number(obj, "CRVAL2").error(), "WCS missing numeric CRVAL2");
  EXPECT_EQ(required_number(obj, "A_0_2").error(), "WCS missing numeric A_0_2");

  auto [a, any] = sip_coefficients(obj, "A", 2);
  // Terms run by rising degree: 0_0, 1_0, 0_1, 2_0, 1_1, 0_2. A_2_0 therefore lands at index 3,
  // and the unreadable A_0_2 counts as 0.
  EXPECT_EQ(a, (std::vector<double>{0, 0, 0, 1e-5, 0, 0}));
  EXPECT_TRUE(any);
  auto [b, any_b] = sip_coefficients(obj, "B", 1);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_FALSE(any_b);
  // Degrees 0 to 3 take 1+2+3+4 = 10 terms, so index 10 opens degree 4.
  EXPECT_EQ(sip_terms()[10], (std::pair{4, 0}));
  EXPECT_EQ(sip_terms().back(), (std::pair{0, 7}));
}

TEST(PixelToSky, TangentPointWrapAndSip) {
  Wcs w;
  w.crval1 = -0.5;
  w.crval2 = 41.0;
  w.crpix1 = 100.5;
  w.crpix2 = 50.0;
  w.cd1_1 = -1e-3;
  w.cd2_2 = 1e-3;
  // Pixels count from 0 and CRPIX from 1, so x = 99.5 is the reference 100.5. The right ascension
  // -0.5 wraps to 359.5.
  auto at_ref = pixel_to_sky_linear(w, 99.5, 49.0).value();
  EXPECT_DOUBLE_EQ(at_ref.first, 359.5);
  EXPECT_NEAR(at_ref.second, 41.0, 1e-12);

  // Moving one pixel along the declination axis moves the declination by CD2_2.
  auto up = pixel_to_sky_linear(w, 99.5, 50.0).value();
  EXPECT_NEAR(up.second - 41.0, 1e-3, 1e-9);

  w.has_sip = true;
  w.a_order = w.b_order = 2;
  w.a.assign(6, 0.0);
  w.b.assign(6, 0.0);
  EXPECT_EQ(pixel_to_sky(w, 10, 20), pixel_to_sky_linear(w, 10, 20));
  w.a[3] = 1e-3;  // u^2 term shifts x by u^2 / 1000
  // Here u = 109.5 + 1 - 100.5 = 10, so the shift is 100 / 1000 = 0.1 pixel.
  auto shifted = pixel_to_sky(w, 109.5, 49.0).value();
  auto expect = pixel_to_sky_linear(w, 109.5 + 0.1, 49.0).value();
  EXPECT_NEAR(shifted.first, expect.first, 1e-12);

  w.crval1 = NAN;
  EXPECT_FALSE(pixel_to_sky(w, 0, 0));
}

// Without an order card a polynomial counts as order 3 only when one of its
// own coefficient cards is there; other keys that begin with its letters do not.
TEST(SipOrder, FallbackReadsOnlyCoefficientCards) {
  struct Case {
    std::map<std::string, std::string> cards;
    const char* name;
    unsigned order;
    const char* why;
  };
  const Case cases[] = {
      {{{"AIRMASS", "1.2"}}, "A", 0, "a key that begins with A is no SIP card"},
      {{{"BSCALE", "1"}, {"BZERO", "32768"}}, "B", 0, "BSCALE and BZERO are no B coefficients"},
      {{{"AP_1_0", "1e-6"}}, "A", 0, "an AP coefficient is not an A coefficient"},
      {{{"A_DMAX", "2.5"}}, "A", 0, "A_DMAX names no power"},
      {{{"A_2_x", "1"}}, "A", 0, "a power that is not a number"},
      {{{"A_2_0", "1e-6"}}, "A", 3, "a coefficient without an order card"},
      {{{"ap_0_2", "1e-6"}}, "AP", 3, "keys compare in upper case"},
      {{{"A_ORDER", "2"}, {"AIRMASS", "1.2"}}, "A", 2, "the order card holds"},
      {{{"A_ORDER", "x"}, {"A_1_1", "1e-7"}}, "A", 3, "an order card that is no number falls back"},
  };
  for (const Case& c : cases) {
    HeaderCards cards;
    for (const auto& [k, v] : c.cards) cards[k] = v;
    const auto order = sip_order(cards, "<header cards>", c.name);
    // The assertion ends the test on an error, since the next line dereferences the result.
    ASSERT_TRUE(order) << c.why;
    EXPECT_EQ(*order, c.order) << c.why;
  }
}

}  // namespace
}  // namespace quillan::wcs
