// Catalogue designations: recognised, printed in one form, keyed for
// comparison, split off descriptive names and varied for keywords.
#include <algorithm>

#include "lr_meta.hpp"
#include "lr_meta/common.hpp"

namespace brevant::lr_meta {

using namespace detail;

namespace detail {

// Turns loosely written catalogue designations into a printed form and a comparison key, on top of
// small text and JSON helpers. Input is cleaned by sanitize_kw_text, pretty_catalog_id settles
// prefix, number and suffix, and canonical_id_key strips that result to bare capitals and digits.
// Because keys derive from the printed form, a change to the printing also changes which objects
// are merged. The splitting and variant functions use the looser test of is_pure_catalog_token.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::u32string cur;
    for (char32_t c : text::decode_utf8(s)) {
        if (text::is_white_space(c)) {
            if (!cur.empty()) out.push_back(text::encode_utf8(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(text::encode_utf8(cur));
    return out;
}

// Starting at or beyond the end gives an empty string, and no separator precedes the first part
// taken.
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) out += sep;
        out += parts[i];
    }
    return out;
}

std::optional<double> number_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::optional<std::string> string_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace detail

namespace {

// The position of the first digit when every character before it is a letter (and there is one).
std::optional<std::size_t> letters_then_digit(std::string_view w) {
    // For "NGC224" this finds index 3; "224" and "Sh-2" give none.
    const auto d = std::find_if(w.begin(), w.end(), is_digit);
    if (d == w.end() || d == w.begin()) return std::nullopt;
    if (!std::all_of(w.begin(), d, is_letter)) return std::nullopt;
    return std::size_t(d - w.begin());
}

std::size_t count_letters(std::string_view s) { return std::size_t(std::count_if(s.begin(), s.end(), is_letter)); }

std::string without(std::string_view s, std::string_view drop) {
    std::string out;
    for (char c : s)
        if (drop.find(c) == std::string_view::npos) out += c;
    return out;
}

}  // namespace

// Turns separators and quotes into blanks, then collapses the runs: "M 31 / NGC 224" becomes "M 31
// NGC 224". Text made up of such characters alone gives an empty string.
std::string sanitize_kw_text(std::string_view s) {
    std::string t(s);
    for (char& c : t)
        if (std::string_view("\t\n\r\"*,/;<>\\|").find(c) != std::string_view::npos) c = ' ';
    return join(words(t), " ");
}

// Returns the bare number for spellings such as "Sh2-155", "sh 2 155" and "SH2155". Leading zeros
// disappear through the integer, so "Sh2-045" gives "45".
std::optional<std::string> parse_sharpless_num(std::string_view s) {
    std::string t = trimmed(s);
    if (t.size() < 4 || (t[0] != 's' && t[0] != 'S') || (t[1] != 'h' && t[1] != 'H')) return std::nullopt;
    std::string_view r = text::trim(std::string_view(t).substr(2));
    if (r.empty() || r[0] != '2') return std::nullopt;
    r = text::trim(r.substr(1));
    if (!r.empty() && r[0] == '-') r = text::trim(r.substr(1));
    // The digit and length checks come first so that stoi can neither fail nor overflow.
    if (r.empty() || r.size() > 3 || !std::all_of(r.begin(), r.end(), is_digit)) return std::nullopt;
    const int v = std::stoi(std::string(r));
    if (v < 1 || v > 313) return std::nullopt;
    return std::to_string(v);
}

// Tests the shape and not the catalogue: letters, then a part that starts with a digit and holds
// fewer than three letters. "M31" and "NGC 224A" pass, "M31Galaxy" does not.
bool is_pure_catalog_token(std::string_view s) {
    const auto w = words(s);
    if (w.size() == 1) {
        const std::string& x = w[0];
        // The bare prefix "Sh2-" would pass the general rule below, since it is letters followed
        // by a digit, so it is refused here.
        if (starts_with(x, "Sh2-") && x.size() >= 4) return x.size() > 4;
        const auto d = letters_then_digit(x);
        return d && count_letters(std::string_view(x).substr(*d)) < 3;
    }
    if (w.size() == 2) {
        const std::string &a = w[0], &b = w[1];
        if (a.size() == 2 && lower_ascii(a) == "sh" && b.size() >= 2 && starts_with(b, "2-")) return true;
        if (!std::all_of(a.begin(), a.end(), is_letter) || b.empty() || !is_digit(b[0])) return false;
        return count_letters(b) < 3;
    }
    return false;
}

std::optional<std::string> pretty_catalog_id(std::string_view raw) {
    const std::string s = sanitize_kw_text(raw);
    if (s.empty()) return std::nullopt;
    // This must come before blanks and hyphens are removed, or the 2 would merge with the number
    // and "Sh2-155" would read as SH 2155.
    if (auto n = parse_sharpless_num(s)) return "Sh2-" + *n;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return is_letter(c) || is_digit(c) || c == ' ' || c == '-'; }))
        return std::nullopt;
    // Removing both separators makes "ngc-224", "NGC 224" and "NGC224" take the same path.
    const std::string c = without(s, " -");
    const auto d = std::find_if(c.begin(), c.end(), is_digit);
    if (d == c.end() || d == c.begin()) return std::nullopt;
    const std::string prefix = upper_ascii(std::string(c.begin(), d));
    const auto e = std::find_if_not(d, c.end(), is_digit);
    const std::string number(d, e), rest(e, c.end());
    // Up to two letters may follow the number, so "NGC 224 A" prints as "NGC 224A"; a longer tail
    // means descriptive text.
    if (rest.size() > 2 || !std::all_of(rest.begin(), rest.end(), is_letter)) return std::nullopt;
    const std::string suffix = upper_ascii(rest);
    if (prefix == "M") return "M" + number + suffix;
    if (prefix == "B" || prefix == "BARNARD") return "B" + number + suffix;
    if (prefix == "IC") return "IC " + number + suffix;
    if (prefix == "AB" || prefix == "ABELL") return "Abell " + number + suffix;
    if (prefix == "OU") return "Ou" + number + suffix;
    if (prefix == "NGC") return "NGC " + number + suffix;
    if (prefix == "VDB") return "vdB " + number + suffix;
    if (prefix == "ARP") return "Arp " + number + suffix;
    if (prefix == "LBN") return "LBN " + number + suffix;
    if (prefix == "LDN") return "LDN " + number + suffix;
    // An unlisted prefix must pass the shape test and have at most five digits. Spaced text is
    // returned as written, while "Mel25" becomes "MEL 25".
    if (!is_pure_catalog_token(s) || number.size() > 5) return std::nullopt;
    if (s.find(' ') != std::string::npos) return s;
    return prefix + " " + number + suffix;
}

// Spellings of one designation share a key: "Barnard 33" and "B33" both give "B33", and "Sh2-155"
// gives "SH2155". Text without a printable form has no key.
std::optional<std::string> canonical_id_key(std::string_view s) {
    const auto p = pretty_catalog_id(s);
    if (!p) return std::nullopt;
    return upper_ascii(without(join(words(*p), ""), "-"));
}

// Gives the joined and the spaced form, such as "Abell39" and "Abell 39", or three forms for a
// Sharpless number. One of them may equal the input, so callers must remove repeats. Descriptive
// text gives an empty list.
std::vector<std::string> space_toggled_variants(std::string_view s) {
    const std::string t = sanitize_kw_text(s);
    if (t.empty()) return {};
    if (auto n = parse_sharpless_num(t)) return {"Sh2-" + *n, "Sh 2-" + *n, "SH2" + *n};
    const std::string p = pretty_catalog_id(t).value_or(t);
    if (!is_pure_catalog_token(p)) return {};
    const std::string c = join(words(p), "");
    const auto d = letters_then_digit(c);
    if (!d) return {};
    const std::string L = c.substr(0, *d), R = c.substr(*d);
    return {L + R, L + " " + R};
}

std::optional<std::pair<std::string, std::string>> split_leading_catalog_and_common(std::string_view s) {
    const auto w = words(s);
    if (w.size() < 2) return std::nullopt;
    // Two words are tried first so that "NGC 7000 North America" splits after the number.
    // Requiring a third word leaves something for the common part, and a lone "NGC 224" is not
    // split.
    if (w.size() >= 3) {
        const std::string two = w[0] + " " + w[1];
        if (is_pure_catalog_token(two)) return std::pair{two, join(w, " ", 2)};
    }
    if (is_pure_catalog_token(w[0])) return std::pair{w[0], join(w, " ", 1)};
    return std::nullopt;
}

// Keys come from the whole name, its leading designation and then the aliases. The order matters
// to callers that stop at the first match, and repeated keys are not removed.
std::vector<std::string> candidate_canonical_keys(std::string_view name, std::span<const std::string> aliases) {
    std::vector<std::string> keys;
    if (auto k = canonical_id_key(name)) keys.push_back(*k);
    if (auto split = split_leading_catalog_and_common(sanitize_kw_text(name)))
        if (auto k = canonical_id_key(split->first)) keys.push_back(*k);
    for (const auto& a : aliases)
        if (auto k = canonical_id_key(a)) keys.push_back(*k);
    return keys;
}

}  // namespace brevant::lr_meta
