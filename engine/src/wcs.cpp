#include "wcs.hpp"

#include <charconv>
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

std::string fits_card(std::string_view key, std::string_view value) {
  std::string card = fmt::format("{:<8}= {:>20}", key, value);
  card.resize(80, ' ');
  return card;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view s = text;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  if (iequals(body, "inf") || iequals(body, "infinity")) {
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

std::string fits_value_text(std::string_view key, std::string_view value) {
  if (key == "RADESYS" || key == "RADECSYS" || key == "CTYPE1" || key == "CTYPE2" || key == "CUNIT1" ||
      key == "CUNIT2") {
    return fits_quote(value);
  }
  if (value == "T" || value == "F") return std::string(value);
  if (parse_decimal(value)) return std::string(value);
  return fits_quote(value);
}

std::string fits_quote(std::string_view text) {
  std::string inner;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\'') {
      if (inner.size() + 2 > 68) break;
      inner += "''";
    } else {
      if (inner.size() + 1 > 68) break;
      inner += (c >= 32 && c <= 126) ? ch : '?';
    }
  }
  return "'" + inner + "'";
}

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

std::expected<double, std::string> required_number(const nlohmann::json& object, std::string_view key) {
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) {
      if (auto v = json_number(*it)) return *v;
    }
  }
  return std::unexpected(fmt::format("WCS missing numeric {}", key));
}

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
  return {std::move(coeffs), any};
}

std::optional<std::pair<double, double>> pixel_to_sky_linear(const Wcs& w, double x, double y) {
  constexpr double deg2rad = 0.017453292519943295;
  constexpr double rad2deg = 57.29577951308232;
  const double u = x + 1.0 - w.crpix1;
  const double v = y + 1.0 - w.crpix2;
  const double xi = (w.cd1_1 * u + w.cd1_2 * v) * deg2rad;
  const double eta = (w.cd2_1 * u + w.cd2_2 * v) * deg2rad;
  const double d0 = w.crval2 * deg2rad;
  const double d = std::cos(d0) - eta * std::sin(d0);
  double ra = w.crval1 + std::atan2(xi, d) * rad2deg;
  const double dec = std::atan((std::sin(d0) + eta * std::cos(d0)) / std::sqrt(xi * xi + d * d)) * rad2deg;
  if (!std::isfinite(ra) || !std::isfinite(dec)) return std::nullopt;
  ra = std::fmod(ra, 360.0);
  if (ra < 0) ra += 360.0;
  return std::pair{ra, dec};
}

std::optional<std::pair<double, double>> pixel_to_sky(const Wcs& w, double x, double y) {
  if (!w.has_sip) return pixel_to_sky_linear(w, x, y);
  const double u = x + 1.0 - w.crpix1;
  const double v = y + 1.0 - w.crpix2;
  const auto& terms = sip_terms();
  auto poly = [&](const std::vector<double>& c, unsigned order) {
    const std::size_t n = std::min({(static_cast<std::size_t>(order) + 1) * (order + 2) / 2, c.size(),
                                    terms.size()});
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += c[i] * (std::pow(u, terms[i].first) * std::pow(v, terms[i].second));
    }
    return sum;
  };
  const double f = poly(w.a, w.a_order);
  const double g = poly(w.b, w.b_order);
  return pixel_to_sky_linear(w, x + f, y + g);
}

}  // namespace quillan::wcs
