/*
 * Turns the text of a target hint into a position hint for the solver. The trimmed text is first
 * read as two decimal numbers; only when that fails is it looked up in the annotation catalogue,
 * by designation, then by whole name, then by part of a name. Both the hint and the catalogue
 * names are reduced with object_key for the name comparisons, so spacing, case and punctuation
 * don't matter there. A text that no step accepts ends as a warning in the returned record, not as
 * an error.
 */
#include "target.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/numbers.hpp"

namespace sorvenna {

namespace {

using annotations::Annotation;
using annotations::AnnotationKind;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// RA and Dec when the text is exactly two numbers in range.
std::optional<std::pair<double, double>> coordinates(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // Runs of separators count as one, so "10.5 41", "10.5,41" and "10.5, 41" all give two pieces.
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ','; };
    while (i < text.size()) {
        while (i < text.size() && sep(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !sep(text[i])) ++i;
        if (i > start) pieces.push_back(text.substr(start, i - start));
    }
    if (pieces.size() != 2) return std::nullopt;
    const auto ra = numbers::parse_f64(pieces[0]);
    const auto dec = numbers::parse_f64(pieces[1]);
    if (!ra || !dec || !std::isfinite(*ra) || !std::isfinite(*dec)) return std::nullopt;
    // RA 360 is refused while both poles are accepted. A refused pair such as "360 0" isn't
    // reported here; the caller goes on to try it as an object name.
    if (!(*ra >= 0 && *ra < 360 && *dec >= -90 && *dec <= 90)) return std::nullopt;
    return std::pair{*ra, *dec};
}

// "M31", "NGC 7000", "IC 434" from the object key, when it names one.
std::optional<std::string> designation(const std::string& key) {
    struct Prefix {
        std::string_view key, designation;
    };
    // Keys arrive upper-cased and without spaces, so "Messier 31" is seen as "MESSIER31" and comes
    // out in the short form "M31".
    static constexpr Prefix prefixes[] = {{"MESSIER", "M"}, {"NGC", "NGC"}, {"IC", "IC"}, {"M", "M"}};
    for (const auto& p : prefixes) {
        if (key.size() <= p.key.size() || !key.starts_with(p.key)) continue;
        std::size_t i = p.key.size();
        const std::size_t start = i;
        while (i < key.size() && is_digit(key[i])) ++i;
        // Digits must follow the prefix at once; "MIZAR" starts with "M" but is no designation.
        if (i == start) continue;
        // What follows the digits is ignored and leading zeros go, with at least one digit kept:
        // "NGC0224A" gives "NGC 224".
        std::string_view digits(key.data() + start, i - start);
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
        if (p.designation == "M") return fmt::format("M{}", digits);
        return fmt::format("{} {}", p.designation, digits);
    }
    return std::nullopt;
}

// The name's words split at white space.
std::vector<std::string_view> words(std::string_view name, std::size_t at_most) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < name.size() && out.size() < at_most) {
        while (i < name.size() && is_space(name[i])) ++i;
        const std::size_t start = i;
        while (i < name.size() && !is_space(name[i])) ++i;
        if (i > start) out.push_back(name.substr(start, i - start));
    }
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// Compares only the leading words of the catalogue name, so an entry may carry a common name after
// its number. NGC and IC entries need two words ("NGC 7000"), Messier entries one ("M31"); stars
// never match.
bool matches_designation(const Annotation& a, const std::string& d) {
    switch (a.kind) {
        case AnnotationKind::Ngc:
        case AnnotationKind::Ic: {
            const auto w = words(a.name, 2);
            if (w.size() < 2) return false;
            return upper_ascii(w[0]) + " " + std::string(w[1]) == d;
        }
        case AnnotationKind::Messier: {
            const auto w = words(a.name, 1);
            return !w.empty() && upper_ascii(w[0]) == d;
        }
        case AnnotationKind::Star: return false;
    }
    return false;
}

int kind_priority(AnnotationKind k) {
    switch (k) {
        case AnnotationKind::Messier: return 0;
        case AnnotationKind::Ngc: return 1;
        case AnnotationKind::Ic: return 2;
        case AnnotationKind::Star: return 3;
    }
    return 3;
}

// The passes run from strict to loose, and the order matters: "NGC 70" is also part of the key
// "NGC7000", so the entry with that very designation must be tried first. The result points into
// the given catalogue and is valid only as long as its entries are.
const Annotation* find_entry(std::string_view text, const std::vector<Annotation>& catalogue) {
    const std::string key = object_key(text);
    if (const auto d = designation(key)) {
        for (const auto& a : catalogue)
            if (matches_designation(a, *d)) return &a;
    }
    for (const auto& a : catalogue)
        if (object_key(a.name) == key) return &a;
    // Shorter keys would turn up inside too many names. This also stops the empty key of a text
    // like "--", which every name would contain.
    if (key.size() < 4) return nullptr;
    const Annotation* best = nullptr;
    for (const auto& a : catalogue) {
        if (object_key(a.name).find(key) == std::string::npos) continue;
        // The lower kind_priority wins, then the shorter name; on a full tie the earlier entry
        // stays.
        if (!best || kind_priority(a.kind) < kind_priority(best->kind) ||
            (kind_priority(a.kind) == kind_priority(best->kind) && a.name.size() < best->name.size()))
            best = &a;
    }
    return best;
}

}  // namespace

// Bytes outside ASCII are dropped as well, so an accented letter in UTF-8 vanishes whole instead
// of being mapped to its base letter.
std::string object_key(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_digit(c) || (c >= 'A' && c <= 'Z')) out.push_back(c);
        else if (c >= 'a' && c <= 'z') out.push_back(upper(c));
    }
    return out;
}

solver::SolveHints parse_target_hint(std::string_view text, double radius,
                                     const std::vector<annotations::Annotation>& catalogue) {
    solver::SolveHints h;
    const std::string_view t = trim(text);
    if (t.empty()) return h;
    // NaN, infinity, zero and negative radii all fall back to 6 degrees.
    const double r = std::isfinite(radius) && radius > 0 ? radius : 6.0;
    if (const auto c = coordinates(t)) {
        h.ra_deg = c->first;
        h.dec_deg = c->second;
        h.radius_deg = r;
        h.used.push_back(fmt::format("Target coordinates: RA {:.5f} Dec {:.5f} radius {:.1f} deg", h.ra_deg,
                                     h.dec_deg, r));
        return h;
    }
    if (const Annotation* a = find_entry(t, catalogue)) {
        h.ra_deg = a->ra_deg;
        h.dec_deg = a->dec_deg;
        h.radius_deg = r;
        h.used.push_back(fmt::format("Target object {}: RA {:.5f} Dec {:.5f} radius {:.1f} deg", a->name,
                                     a->ra_deg, a->dec_deg, r));
        return h;
    }
    h.warnings.push_back(fmt::format(
        "Target hint is neither valid decimal-degree coordinates nor an object in the annotation catalog: {}", t));
    return h;
}

// The catalogue argument is evaluated before the call, so the process-wide catalogue is loaded
// even when the text is blank or holds coordinates.
solver::SolveHints parse_target_hint(std::string_view text, double radius) {
    return parse_target_hint(text, radius, annotations::annotations());
}

}  // namespace sorvenna
