/*
 * Reads coordinate systems from header cards and converts between pixels and sky positions with a
 * tangent-plane projection, optionally corrected by SIP polynomials. wcs_from_cards fills a Wcs,
 * taking its numbers through parse_decimal; pixel_to_sky and sky_to_pixel then use it in opposite
 * directions. The term order of sip_terms is shared by the code that loads coefficients and the
 * code that evaluates them, so the two must change together. Angles are in degrees, and pixel
 * positions count from 0 while CRPIX counts from 1. Other functions format values as 80-character
 * cards or read numbers from JSON.
 */
#include "wcs.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>

namespace quillan::wcs {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Does nothing unless both axis types are present and begin with "RA---" and "DEC--"; a value
// stored with its opening apostrophe does not match. try_emplace leaves cards that already exist
// as they are, so only gaps are filled.
void complete_celestial_cards(HeaderCards& cards) {
  auto c1 = cards.find("CTYPE1");
  auto c2 = cards.find("CTYPE2");
  if (c1 == cards.end() || c2 == cards.end()) return;
  if (c1->second.size() < 5 || !starts_with(c1->second, "RA---")) return;
  if (c2->second.size() < 5 || !starts_with(c2->second, "DEC--")) return;
  cards.try_emplace("WCSAXES", "2");
  cards.try_emplace("RADESYS", "ICRS");
  cards.try_emplace("CUNIT1", "deg");
  cards.try_emplace("CUNIT2", "deg");
  cards.try_emplace("NAXIS", "2");
}

// Takes the value as finished text and right-aligns it to end at column 30. The resize pads or
// cuts to 80 characters; key and "= " take 10, so a fits_quote result of at most 70 still keeps
// its closing apostrophe.
std::string fits_card(std::string_view key, std::string_view value) {
  std::string card = fmt::format("{:<8}= {:>20}", key, value);
  card.resize(80, ' ');
  return card;
}

// The whole text has to be a number: "5.", ".5" and "+1e3" pass, while ".", "1e", "12 " and the
// empty text give nullopt. The shape is checked by hand first, and from_chars only computes the
// value.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    // Reading s[0] is in bounds because body matched a non-empty word.
    return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(body, "nan")) return std::nan("");
  std::size_t digits = 0;
  std::size_t j = i;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    j = k;
  }
  if (j != s.size()) return std::nullopt;
  // from_chars does not take a leading '+'.
  std::string_view num = s;
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as strtod does.
    return std::strtod(std::string(num).c_str(), nullptr);
  }
  if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
  return v;
}

// The listed keys hold text and are quoted even if the value looks like a number. For other keys,
// T, F and numbers stay bare, so 12.5 is kept while M31 becomes 'M31'.
std::string fits_value_text(std::string_view key, std::string_view value) {
  if (key == "RADESYS" || key == "RADECSYS" || key == "CTYPE1" || key == "CTYPE2" || key == "CUNIT1" ||
      key == "CUNIT2") {
    return fits_quote(value);
  }
  if (value == "T" || value == "F") return std::string(value);
  if (parse_decimal(value)) return std::string(value);
  return fits_quote(value);
}

// The limit of 68 counts characters after doubling, so it's becomes 'it''s' and uses 5.
// Replacement works per byte: a two-byte UTF-8 character turns into two question marks.
std::string fits_quote(std::string_view text) {
  std::string inner;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\'') {
      // A doubled apostrophe goes in whole or not at all; with 67 characters used, the text ends
      // here, since half a pair would read as the closing quote.
      if (inner.size() + 2 > 68) break;
      inner += "''";
    } else {
      if (inner.size() + 1 > 68) break;
      inner += (c >= 32 && c <= 126) ? ch : '?';
    }
  }
  return "'" + inner + "'";
}

// Strings are accepted with or without FITS apostrophes, so "'12.5'" gives 12.5. Booleans, null
// and containers give nullopt.
std::optional<double> json_number(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view s = value.get_ref<const std::string&>();
    while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
    return parse_decimal(s);
  }
  return std::nullopt;
}

// A non-object, an absent key and a value that is not numeric all end in the same error text.
std::expected<double, std::string> required_number(const nlohmann::json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) {
      if (auto v = json_number(*it)) return *v;
    }
  }
  return std::unexpected(fmt::format("WCS missing numeric {}", key));
}

// Lists the power pairs (p, q) by rising degree and falling p: (0,0), (1,0), (0,1), (2,0), (1,1),
// (0,2) and so on, 36 in all. The terms of a lower order are therefore a prefix of the list, and
// (p, q) of degree d sits at d(d+1)/2 + q, which puts (1,1) at index 4.
const std::vector<std::pair<int, int>>& sip_terms() {
  static const std::vector<std::pair<int, int>> terms = [] {
    std::vector<std::pair<int, int>> t;
    for (int degree = 0; degree <= 7; ++degree)
      for (int p = degree; p >= 0; --p) t.emplace_back(p, degree - p);
    return t;
  }();
  return terms;
}

std::pair<std::vector<double>, bool> sip_coefficients(const nlohmann::json& object, std::string_view prefix,
                                                       unsigned order) {
  // An order n polynomial has (n+1)(n+2)/2 terms: 10 for order 3. The vector keeps this size even
  // above order 7, with zeros past the end of sip_terms.
  const std::size_t count = (static_cast<std::size_t>(order) + 1) * (static_cast<std::size_t>(order) + 2) / 2;
  std::vector<double> coeffs(count, 0.0);
  bool any = false;
  const auto& terms = sip_terms();
  const std::size_t n = std::min(count, terms.size());
  for (std::size_t i = 0; i < n && object.is_object(); ++i) {
    auto it = object.find(fmt::format("{}_{}_{}", prefix, terms[i].first, terms[i].second));
    if (it == object.end()) continue;
    if (auto v = json_number(*it)) {
      coeffs[i] = *v;
      if (*v != 0.0 || std::isnan(*v)) any = true;
    }
  }
  // The flag tells the caller whether at least one coefficient differs from zero; absent and
  // non-numeric entries count as zero.
  return {std::move(coeffs), any};
}

std::optional<std::pair<double, double>> pixel_to_sky_linear(const Wcs& w, double x, double y) {
  constexpr double deg2rad = 0.017453292519943295;
  constexpr double rad2deg = 57.29577951308232;
  // Offset from the reference pixel, with 1 added to go from 0-based to 1-based counting: x = 99
  // and crpix1 = 100 give u = 0.
  const double u = x + 1.0 - w.crpix1;
  const double v = y + 1.0 - w.crpix2;
  const double xi = (w.cd1_1 * u + w.cd1_2 * v) * deg2rad;
  const double eta = (w.cd2_1 * u + w.cd2_2 * v) * deg2rad;
  const double d0 = w.crval2 * deg2rad;
  // This is cos(d0) at the reference point and turns negative once the position lies beyond the
  // pole; atan2 below uses that sign to put the right ascension on the far side.
  const double d = std::cos(d0) - eta * std::sin(d0);
  double ra = w.crval1 + std::atan2(xi, d) * rad2deg;
  const double dec = std::atan((std::sin(d0) + eta * std::cos(d0)) / std::sqrt(xi * xi + d * d)) * rad2deg;
  if (!std::isfinite(ra) || !std::isfinite(dec)) return std::nullopt;
  // fmod keeps the sign of its argument, so -10 stays -10 and needs the added turn to become 350,
  // while 370 becomes 10 directly.
  ra = std::fmod(ra, 360.0);
  if (ra < 0) ra += 360.0;
  return std::pair{ra, dec};
}

// The A polynomial shifts x and the B polynomial shifts y, both computed from the undistorted
// offsets, before the linear step runs. Feeding the shifted x into the B polynomial would change
// the result.
std::optional<std::pair<double, double>> pixel_to_sky(const Wcs& w, double x, double y) {
  if (!w.has_sip) return pixel_to_sky_linear(w, x, y);
  const double u = x + 1.0 - w.crpix1;
  const double v = y + 1.0 - w.crpix2;
  const auto& terms = sip_terms();
  auto poly = [&](const std::vector<double>& c, unsigned order) {
    // Taking the smallest of the three sizes keeps the index in range even if the order claims
    // more terms than the vector holds.
    const std::size_t n = std::min({(static_cast<std::size_t>(order) + 1) * (order + 2) / 2, c.size(),
                                    terms.size()});
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // pow(0, 0) is 1, so the constant term still counts at the reference pixel, where u and v
      // are both 0.
      sum += c[i] * (std::pow(u, terms[i].first) * std::pow(v, terms[i].second));
    }
    return sum;
  };
  const double f = poly(w.a, w.a_order);
  const double g = poly(w.b, w.b_order);
  return pixel_to_sky_linear(w, x + f, y + g);
}

// ---- coordinate systems from header cards ----

namespace {

std::string_view strip_apostrophes(std::string_view v) {
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// An absent card and one whose text is not a number look the same to callers. Apostrophes are
// stripped first, so a number stored as a quoted string still reads.
std::optional<double> card_value(const HeaderCards& cards, const std::string& key) {
  const auto it = cards.find(key);
  if (it == cards.end()) return std::nullopt;
  return parse_decimal(strip_apostrophes(it->second));
}

}  // namespace

std::expected<double, std::string> wcs_card_number(const HeaderCards& cards, std::string_view key) {
  if (auto v = card_value(cards, std::string(key))) return *v;
  return std::unexpected(fmt::format("WCS missing numeric {}", key));
}

// With name "A", the key "A_1_0" matches, but "A_ORDER" has no second underscore and "A_1_0_2"
// leaves "0_2", which is not all digits. The comparison is case-sensitive, so the caller passes
// upper case.
bool is_sip_coefficient_key(std::string_view key, std::string_view name) {
  if (!key.starts_with(name) || key.size() <= name.size() || key[name.size()] != '_') return false;
  const std::string_view powers = key.substr(name.size() + 1);
  const auto us = powers.find('_');
  if (us == std::string_view::npos) return false;
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(powers.substr(0, us)) && digits(powers.substr(us + 1));
}

std::expected<unsigned, std::string> sip_order(const HeaderCards& cards, std::string_view source, std::string_view name) {
  const std::string key = fmt::format("{}_ORDER", name);
  const std::optional<double> v = card_value(cards, key);
  // A NaN order is handled like an absent card and falls through to the search for coefficients.
  if (v && !std::isnan(*v)) {
    const double t = std::trunc(*v);
    // The bound matches sip_terms, which ends at degree 7. Fractions are dropped before the test,
    // so 7.9 counts as 7, and negative orders become 0.
    if (t >= 8.0) {
      // Converting a double beyond the 64-bit range is undefined behaviour, so huge orders and
      // infinity are shown as the largest unsigned value.
      const auto shown = t >= 1.8e19 ? std::uint64_t(-1) : static_cast<std::uint64_t>(t);
      return std::unexpected(fmt::format("{}: SIP {} {} exceeds engine maximum {}", source, key, shown, 7));
    }
    return t > 0.0 ? static_cast<unsigned>(t) : 0u;
  }
  // Without an order card the polynomial still counts when one of its
  // coefficient cards is there: exactly "{name}_{p}_{q}" with decimal powers,
  // so that AIRMASS is no A order and AP_1_0 no A coefficient.
  for (const auto& [k, value] : cards) {
    std::string upper(k);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A lone A_2_0 card without A_ORDER thus gives order 3, which covers 10 terms.
    if (is_sip_coefficient_key(upper, name)) return 3u;
  }
  return 0u;
}

// Coefficients without a readable card become 0. The result follows the order of sip_terms and
// holds at most 36 entries.
std::vector<double> sip_coefficients(const HeaderCards& cards, std::string_view name, unsigned order) {
  const std::size_t count = (static_cast<std::size_t>(order) + 1) * (static_cast<std::size_t>(order) + 2) / 2;
  const auto& terms = sip_terms();
  std::vector<double> c(std::min(count, terms.size()), 0.0);
  for (std::size_t i = 0; i < c.size(); ++i)
    c[i] = card_value(cards, fmt::format("{}_{}_{}", name, terms[i].first, terms[i].second)).value_or(0.0);
  return c;
}

std::expected<Wcs, std::string> wcs_from_cards(const HeaderCards& cards, std::string_view source) {
  Wcs w;
  // Entry i of this array receives the card named by entry i of keys, so both lists must stay in
  // the same order. All eight cards are required, and the first one that fails ends the read.
  double* numbers[] = {&w.crval1, &w.crval2, &w.crpix1, &w.crpix2, &w.cd1_1, &w.cd1_2, &w.cd2_1, &w.cd2_2};
  const char* keys[] = {"CRVAL1", "CRVAL2", "CRPIX1", "CRPIX2", "CD1_1", "CD1_2", "CD2_1", "CD2_2"};
  for (std::size_t i = 0; i < 8; ++i) {
    auto v = wcs_card_number(cards, keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *numbers[i] = *v;
  }
  unsigned* orders[] = {&w.a_order, &w.b_order, &w.ap_order, &w.bp_order};
  const char* names[] = {"A", "B", "AP", "BP"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto o = sip_order(cards, source, names[i]);
    if (!o) return std::unexpected(std::move(o.error()));
    *orders[i] = *o;
  }
  // The orders must be set by now, because each one decides how many coefficients are looked up.
  w.a = sip_coefficients(cards, "A", w.a_order);
  w.b = sip_coefficients(cards, "B", w.b_order);
  w.ap = sip_coefficients(cards, "AP", w.ap_order);
  w.bp = sip_coefficients(cards, "BP", w.bp_order);
  const auto nonzero = [](const std::vector<double>& c) {
    return std::any_of(c.begin(), c.end(), [](double v) { return v != 0.0; });
  };
  // Correction is switched on only when there is a nonzero polynomial for each direction. With A
  // and B alone, both conversions stay linear, so a position taken to the sky and back still
  // returns to its pixel.
  w.has_sip = (nonzero(w.a) || nonzero(w.b)) && (nonzero(w.ap) || nonzero(w.bp));
  return w;
}

std::optional<std::pair<double, double>> sky_to_pixel(const Wcs& w, double ra, double dec) {
  constexpr double deg2rad = 0.017453292519943295;
  constexpr double rad2deg = 57.29577951308232;
  const double a0 = w.crval1 * deg2rad, d0 = w.crval2 * deg2rad;
  const double delta = ra * deg2rad - a0, d = dec * deg2rad;
  // Cosine of the angular distance from the reference point. The right ascension difference enters
  // only through sine and cosine, so it needs no wrapping at 360.
  const double c = std::sin(d0) * std::sin(d) + std::cos(d0) * std::cos(d) * std::cos(delta);
  const double det = w.cd1_1 * w.cd2_2 - w.cd1_2 * w.cd2_1;
  // Points about 90 degrees or more from the reference have no image on the tangent plane. The
  // negated comparison also refuses NaN, and a zero determinant means the CD matrix cannot be
  // inverted.
  if (!(c >= 0.00001) || det == 0.0 || !std::isfinite(det)) return std::nullopt;
  // Scaled back to degrees because the CD matrix maps pixels to degrees.
  const double xi = rad2deg * std::cos(d) * std::sin(delta) / c;
  const double eta = rad2deg * (std::sin(d) * std::cos(d0) - std::cos(d) * std::sin(d0) * std::cos(delta)) / c;
  const double u = (w.cd2_2 * xi - w.cd1_2 * eta) / det;
  const double v = (w.cd1_1 * eta - w.cd2_1 * xi) / det;
  // The linear position, with the 1 taken off again to return to 0-based pixels.
  double x = w.crpix1 + u - 1.0, y = w.crpix2 + v - 1.0;
  if (w.has_sip) {
    const auto& terms = sip_terms();
    const auto poly = [&](const std::vector<double>& k, unsigned order) {
      const std::size_t n = std::min({(static_cast<std::size_t>(order) + 1) * (order + 2) / 2, k.size(), terms.size()});
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) sum += k[i] * (std::pow(u, terms[i].first) * std::pow(v, terms[i].second));
      return sum;
    };
    // AP and BP are evaluated at the linear offsets u and v, not at the corrected x and y, so the
    // order of these two lines does not matter.
    x += poly(w.ap, w.ap_order);
    y += poly(w.bp, w.bp_order);
  }
  return std::pair{x, y};
}

}  // namespace quillan::wcs
