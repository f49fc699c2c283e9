// Header-card map, FITS card text and the TAN/SIP pixel-to-sky transforms of the engine.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillan::wcs {

// The cards of one FITS header: key to value text (trimmed, without enclosing quotes), ordered by key.
// `strings` names the keys whose card held a quoted string, so that a text such as '2000' is written back
// as a string rather than as a number.
struct HeaderCards : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  std::set<std::string> strings;
};

// Adds WCSAXES, RADESYS, CUNIT1/2 and NAXIS (each only when missing) to a header with RA---/DEC-- axes.
void complete_celestial_cards(HeaderCards& cards);

// One 80-character card: "{:<8}= {:>20}", padded or cut to 80 characters.
std::string fits_card(std::string_view key, std::string_view value);

// The value text to write for a stored card value: logicals and numbers bare, everything else quoted.
std::string fits_value_text(std::string_view key, std::string_view value);
inline std::string fits_card_value(std::string_view key, std::string_view value) {
  return fits_value_text(key, value);
}

// A FITS string literal: quotes doubled, non-printable characters as '?', at most 68 inner characters.
std::string fits_quote(std::string_view text);

// Reads a decimal floating-point number (sign, digits, point, exponent; inf, infinity, nan in any case).
// The whole text must be the number; no white space is skipped.
std::optional<double> parse_decimal(std::string_view text);

// A JSON number, or a JSON string (enclosing single quotes removed) that reads as a decimal number.
std::optional<double> json_number(const nlohmann::json& value);
// The number under `key` of a JSON object, or "WCS missing numeric {key}".
std::expected<double, std::string> required_number(const nlohmann::json& object, std::string_view key);

// SIP term order: (p, q) exponent pairs, by total degree and then falling p; 36 terms (degrees 0..7).
const std::vector<std::pair<int, int>>& sip_terms();
// Coefficients "{prefix}_{p}_{q}" in SIP term order; the flag is set when any coefficient read is non-zero.
std::pair<std::vector<double>, bool> sip_coefficients(const nlohmann::json& object, std::string_view prefix,
                                                       unsigned order);

// A gnomonic (TAN) coordinate system with optional SIP distortion.
struct Wcs {
  double crval1 = 0, crval2 = 0;  // reference sky position, degrees
  double crpix1 = 0, crpix2 = 0;  // reference pixel, 1-based
  double cd1_1 = 0, cd1_2 = 0, cd2_1 = 0, cd2_2 = 0;  // degrees per pixel
  unsigned a_order = 0, b_order = 0;
  std::vector<double> a, b;
  unsigned ap_order = 0, bp_order = 0;
  std::vector<double> ap, bp;
  bool has_sip = false;
};

// ---- coordinate systems from header cards ----

// The number of a card, apostrophes stripped, or "WCS missing numeric {key}".
std::expected<double, std::string> wcs_card_number(const HeaderCards& cards, std::string_view key);
// True when `key` is a coefficient card of SIP polynomial `name`: "{name}_{p}_{q}" with decimal p and q.
bool is_sip_coefficient_key(std::string_view key, std::string_view name);
// The order of SIP polynomial `name` (A, B, AP, BP): "{name}_ORDER" truncated; 8 or more is the error
// "{source}: SIP {name}_ORDER {order} exceeds engine maximum 7". Without a usable card: 3 when a key
// (upper case) is one of the polynomial's coefficient cards, else 0.
std::expected<unsigned, std::string> sip_order(const HeaderCards& cards, std::string_view source, std::string_view name);
// Coefficients "{name}_{p}_{q}" in SIP term order; a missing or unreadable card counts as 0.
std::vector<double> sip_coefficients(const HeaderCards& cards, std::string_view name, unsigned order);
// The TAN system of the cards (CRVAL, CRPIX, CD matrix, SIP A/B/AP/BP); SIP is on only when both the forward
// and the inverse polynomials hold a non-zero coefficient.
std::expected<Wcs, std::string> wcs_from_cards(const HeaderCards& cards, std::string_view source);
// The 0-based pixel (x, y) of a sky position (degrees): gnomonic projection, the CD inverse and, with SIP,
// the inverse polynomials AP/BP. None behind the tangent plane (cos c < 1e-5) or for a singular CD matrix.
std::optional<std::pair<double, double>> sky_to_pixel(const Wcs& wcs, double ra, double dec);

// Right ascension in [0, 360) and declination in degrees of the 0-based pixel (x, y); none when not finite.
std::optional<std::pair<double, double>> pixel_to_sky(const Wcs& wcs, double x, double y);
std::optional<std::pair<double, double>> pixel_to_sky_linear(const Wcs& wcs, double x, double y);

}  // namespace quillan::wcs
