/*
 * Turns the text of a star table into a StarTable, or into one error for the first thing that is
 * wrong. Small helpers convert one list each and treat an absent key as an empty list, so
 * parse_star_table checks the required keys itself beforehand. It then takes the lists, compares
 * their lengths with that of "y", turns spike triples into records, and reads the two frame values
 * last. The order matters, since spikes can only be checked once the star count is known. A caller
 * gets either a fully checked table or no table.
 */
#include "star_table.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "suite_values.hpp"

namespace quillan::lab {

namespace {

using nlohmann::json;

// Null is tested first because is_number is false for it and it would otherwise be refused.
// Callers that cannot use NaN must test for it themselves.
std::expected<float, std::string> number(const json& v, std::string_view what) {
  if (v.is_null()) return std::numeric_limits<float>::quiet_NaN();
  if (!v.is_number()) return std::unexpected(fmt::format("{}: not a number", what));
  return static_cast<float>(v.get<double>());
}

std::expected<std::vector<float>, std::string> float_list(const json& doc, const char* key) {
  std::vector<float> out;
  // An absent key looks the same as an empty list to the caller.
  if (!doc.contains(key)) return out;
  const json& a = doc.at(key);
  if (!a.is_array()) return std::unexpected(fmt::format("\"{}\" is not a list", key));
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto v = number(a[i], fmt::format("\"{}\"[{}]", key, i));
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

// Bytes have no NaN, so a null is refused here, and so is 2.0, which JSON holds as a float and not
// as an integer.
std::expected<std::vector<std::uint8_t>, std::string> byte_list(const json& doc, const char* key) {
  std::vector<std::uint8_t> out;
  if (!doc.contains(key)) return out;
  const json& a = doc.at(key);
  if (!a.is_array()) return std::unexpected(fmt::format("\"{}\" is not a list", key));
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The type test comes first so that get is only reached for integers. An unsigned value too
    // large for int64 turns negative in the conversion and is refused as well.
    if (!a[i].is_number_integer() || a[i].get<std::int64_t>() < 0 || a[i].get<std::int64_t>() > 255)
      return std::unexpected(fmt::format("\"{}\"[{}]: not a byte 0..255", key, i));
    out.push_back(static_cast<std::uint8_t>(a[i].get<std::int64_t>()));
  }
  return out;
}

// Each component goes through number, so a null inside a triple becomes NaN. An error names the
// triple's index but not the component.
std::expected<std::vector<std::array<float, 3>>, std::string> triples(const json& doc, const char* key) {
  std::vector<std::array<float, 3>> out;
  if (!doc.contains(key)) return out;
  const json& a = doc.at(key);
  if (!a.is_array()) return std::unexpected(fmt::format("\"{}\" is not a list", key));
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_array() || a[i].size() != 3) return std::unexpected(fmt::format("\"{}\"[{}]: not a triple", key, i));
    std::array<float, 3> t{};
    for (std::size_t k = 0; k < 3; ++k) {
      auto v = number(a[i][k], fmt::format("\"{}\"[{}]", key, i));
      if (!v) return std::unexpected(v.error());
      t[k] = *v;
    }
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::expected<StarTable, std::string> parse_star_table(std::string_view text) {
  const json doc = suite::values::parse_json<json>(text);
  if (doc.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("not a JSON object"));
  StarTable t;
  auto& s = t.stars;
  // Without this check a missing "x" would show up only as a length mismatch, and a file lacking
  // all three lists would pass as a table without stars.
  for (const char* key : {"y", "x", "radius"})
    if (!doc.contains(key)) return std::unexpected(fmt::format("the list \"{}\" is missing", key));
// Expands to a block that returns from the enclosing function on the first refusal. The braces
// give each use its own v, and the name doc must be in scope where it is used.
#define LAB_TAKE(dst, fn, key)               \
  {                                          \
    auto v = fn(doc, key);                   \
    if (!v) return std::unexpected(v.error()); \
    dst = std::move(*v);                     \
  }
  LAB_TAKE(s.y, float_list, "y")
  LAB_TAKE(s.x, float_list, "x")
  LAB_TAKE(s.radius, float_list, "radius")
  LAB_TAKE(s.scale, float_list, "scale")
  LAB_TAKE(s.spike_radius, float_list, "spike_radius")
  LAB_TAKE(s.wide, byte_list, "wide")
  LAB_TAKE(s.star_class, byte_list, "class")
  LAB_TAKE(s.crowded, byte_list, "crowded")
  LAB_TAKE(t.clusters, triples, "clusters")
  std::vector<std::array<float, 3>> spikes;
  // Held as plain triples for now, because the first number has to become a star index and that
  // needs the star count.
  LAB_TAKE(spikes, triples, "spikes")
#undef LAB_TAKE
  t.has_crowded = doc.contains("crowded");
  // The length of "y" is the star count that the other lists are measured against.
  const std::size_t n = s.y.size();
  // The want text joins the two counts, as in: the list "x" holds 3 entries, while "y" holds 5.
  const auto length_error = [&](const char* key, std::size_t got, const char* want) {
    return std::unexpected(fmt::format("the list \"{}\" holds {} entries, {} {}", key, got, want, n));
  };
  if (s.x.size() != n) return length_error("x", s.x.size(), "while \"y\" holds");
  if (s.radius.size() != n) return length_error("radius", s.radius.size(), "while \"y\" holds");
  // Scale is all or nothing; the four lists after it may stop early, so only a greater length is
  // refused there.
  if (!s.scale.empty() && s.scale.size() != n) return length_error("scale", s.scale.size(), "while \"y\" holds");
  if (s.spike_radius.size() > n) return length_error("spike_radius", s.spike_radius.size(), "more than the stars:");
  if (s.wide.size() > n) return length_error("wide", s.wide.size(), "more than the stars:");
  if (s.star_class.size() > n) return length_error("class", s.star_class.size(), "more than the stars:");
  if (s.crowded.size() > n) return length_error("crowded", s.crowded.size(), "more than the stars:");
  for (std::size_t i = 0; i < spikes.size(); ++i) {
    const float star = spikes[i][0];
    // Written as negated comparisons so that NaN, which a null gives, fails as well. With 3 stars,
    // 0, 1 and 2 pass while -1, 2.5 and 3 are refused; with no stars every spike is refused. The
    // cast to an index below relies on this.
    if (!(star >= 0.0f) || star != std::floor(star) || !(star < static_cast<float>(n)))
      return std::unexpected(fmt::format("\"spikes\"[{}]: star {} does not exist ({} stars)", i, star, n));
    s.spikes.push_back({static_cast<std::size_t>(star), spikes[i][1], spikes[i][2]});
  }
  for (const char* key : {"fwhm", "sigma"}) {
    if (!doc.contains(key)) return std::unexpected(fmt::format("\"{}\" is missing", key));
    auto v = number(doc.at(key), fmt::format("\"{}\"", key));
    // number accepts null as NaN, so the finite test is what refuses a null here. It must follow
    // the test of v, which holds no value after an error.
    if (!v || !std::isfinite(*v)) return std::unexpected(fmt::format("\"{}\" is not a finite number", key));
    (std::string_view(key) == "fwhm" ? t.fwhm : t.sigma) = *v;
  }
  // Zero is refused and 1000 is accepted.
  if (!(t.fwhm > 0.0f && t.fwhm <= 1000.0f)) return std::unexpected(std::string("\"fwhm\" must lie in (0, 1000]"));
  return t;
}

std::expected<StarTable, std::string> read_star_table(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  auto t = parse_star_table(text.str());
  // Parse errors know only the list or key, so the path is put in front here.
  if (!t) return std::unexpected(fmt::format("{}: {}", path, t.error()));
  return t;
}

}  // namespace quillan::lab
