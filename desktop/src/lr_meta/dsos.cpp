// The deep-sky objects of a solved frame: gathered from the solver's deep-sky
// file and the field catalogue, merged across spellings, ranked, labelled and
// given keyword synonyms.
#include <algorithm>
#include <compare>
#include <set>

#include "lr_meta.hpp"
#include "lr_meta/common.hpp"

namespace brevant::lr_meta {

using namespace detail;

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// NaN-ignoring minimum and maximum.
double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

// Elements that are not strings are skipped, but a blank string stays in the result as an empty
// one. A missing or non-array member gives an empty list.
std::vector<std::string> trimmed_strings(const Json& obj, const char* key) {
    std::vector<std::string> out;
    if (!obj.is_object()) return out;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(trimmed(v.get<std::string>()));
    return out;
}

// Treats a missing, non-string or blank member alike, so callers need a single test.
std::optional<std::string> nonempty_trimmed(const Json& obj, const char* key) {
    auto s = string_at(obj, key);
    if (!s) return std::nullopt;
    std::string t = trimmed(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// The accepted range excludes both ends: 0, 30 and a missing value all become 25, which ranks the
// object behind brighter ones of its tier.
double magnitude_of(const Json& e) {
    const auto m = number_at(e, "m");
    return m && *m > 0 && *m < 30 ? *m : 25.0;
}

// Expects the spelling that pretty_catalog_id prints, such as "NGC 224" with its space. Lower
// numbers are preferred, and 9 covers the remaining catalogues.
int precedence(std::string_view printed) {
    const std::string p = upper_ascii(printed);
    const auto letter_digit = [&](char l) { return p.size() >= 2 && p[0] == l && is_digit(p[1]); };
    if (letter_digit('M')) return 0;
    if (starts_with(p, "NGC ")) return 1;
    if (starts_with(p, "IC ")) return 2;
    if (starts_with(p, "SH2-")) return 3;
    if (letter_digit('B')) return 4;
    if (starts_with(p, "VDB ")) return 5;
    if (starts_with(p, "ARP ")) return 6;
    if (starts_with(p, "LBN ") || starts_with(p, "LDN ")) return 7;
    if (starts_with(p, "ABELL ") || starts_with(p, "OU")) return 8;
    return 9;
}

using FieldInfo = std::pair<std::optional<std::string>, std::vector<std::string>>;

// Chooses the label and sets P to the preferred designation among the ids. For S "Andromeda
// Galaxy" with ids "NGC 224" and "M31", P becomes "M31" and the label "M31 Andromeda Galaxy". A
// common name not already inside S wins over P, but P stays set so that synonyms_of can still use
// it.
std::string label_of(const DsoCandidate& c, const std::string& S, const std::optional<std::string>& C,
                     std::optional<std::string>& P) {
    P.reset();
    if (!is_pure_catalog_token(S) && !split_leading_catalog_and_common(S) && !c.ids.empty()) {
        // Starting above the worst precedence of 9 lets any printable id win, and the strict
        // comparison keeps the first of equals.
        int best = 10;
        for (const auto& id : c.ids)
            if (auto p = pretty_catalog_id(id); p && precedence(*p) < best) best = precedence(*p), P = *p;
        if (P) {
            // Punctuation and blanks are removed before the search, so "Nebula (M 42)" becomes
            // "NEBULAM42", which contains the key "M42", and the designation is not printed twice.
            std::string alnum;
            for (char ch : S)
                if (is_letter(ch) || is_digit(ch)) alnum += ch;
            alnum = upper_ascii(alnum);
            const std::string key = canonical_id_key(*P).value_or(upper_ascii(*P));
            if (alnum.find(key) != std::string::npos) P.reset();
        }
    }
    if (C && lower_ascii(S).find(lower_ascii(*C)) == std::string::npos) return S + " (" + *C + ")";
    if (P) return *P + " " + S;
    return S;
}

// Collects spellings in order of preference, then cleans and deduplicates them in one final pass,
// so the earlier steps may add repeats freely. It needs the P that label_of has set.
std::vector<std::string> synonyms_of(const DsoCandidate& c, const std::string& label, const std::string& S,
                                     const std::optional<std::string>& C, const std::optional<std::string>& P) {
    std::vector<std::string> all;
    auto with_variants = [&](const std::string& t) {
        all.push_back(t);
        for (auto& v : space_toggled_variants(t)) all.push_back(v);
    };
    with_variants(S);
    // A name such as "M31 Andromeda" contributes "M31", "M 31" and "Andromeda" separately.
    if (auto split = split_leading_catalog_and_common(S)) {
        with_variants(split->first);
        if (!split->second.empty()) all.push_back(split->second);
    }
    if (C) all.push_back(*C);
    if (P) with_variants(*P);
    for (const auto& id : c.ids) {
        const std::string s = sanitize_kw_text(id);
        if (s.empty()) continue;
        if (auto p = pretty_catalog_id(s)) {
            with_variants(*p);
            if (is_pure_catalog_token(s)) all.push_back(s);
        } else if (s.find(' ') != std::string::npos) {
            // An id that cannot be printed as a designation is kept only if it holds a space; a
            // single unrecognised word is dropped.
            all.push_back(s);
        }
    }
    std::vector<std::string> out;
    // Seeding the set with the label keeps the label out of its own synonyms, whatever the ASCII
    // case.
    std::set<std::string> seen = {lower_ascii(label)};
    for (const auto& t : all) {
        const std::string s = sanitize_kw_text(t);
        if (s.empty() || !seen.insert(lower_ascii(s)).second) continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

// Lower tiers rank first. The tests run in tier order and consult both kind and name, so "M31" of
// kind "NGC" is tier 0: the Messier name test comes before the NGC kind test. What matches nothing
// gets 7, which the field filter below reads as unrecognised.
std::uint8_t dso_tier(std::string_view name, std::string_view kind) {
    const std::string K = upper_ascii(text::trim(kind)), N = upper_ascii(text::trim(name));
    if (K == "M") return 0;
    if (N.size() >= 2 && N[0] == 'M' && is_digit(N[1])) return 0;
    if (K == "NGC" || K == "NAME") return 1;
    if (starts_with(N, "NGC")) return 1;
    if (K == "IC") return 2;
    if (starts_with(N, "IC")) return 2;
    if (starts_with(K, "SH")) return 3;
    if (starts_with(N, "SH2") || starts_with(N, "SH ")) return 3;
    if (K == "B" || K == "BARNARD") return 4;
    if (K == "VDB" || starts_with(N, "VDB")) return 5;
    if (K == "ARP" || starts_with(N, "ARP")) return 6;
    return 7;
}

// Both maps hold positions in list, so the list may only grow while they are in use. A match by
// name takes priority over a match by key, and keys are tried in the order
// candidate_canonical_keys gives them.
void register_or_merge_candidate(std::vector<DsoCandidate>& list, std::map<std::string, std::size_t>& by_name,
                                 std::map<std::string, std::size_t>& by_key, DsoCandidate c) {
    const auto keys = candidate_canonical_keys(c.name, c.ids);
    std::optional<std::size_t> at;
    if (auto it = by_name.find(lower_ascii(c.name)); it != by_name.end()) at = it->second;
    for (std::size_t k = 0; !at && k < keys.size(); ++k)
        if (auto it = by_key.find(keys[k]); it != by_key.end()) at = it->second;
    if (!at) {
        const std::size_t i = list.size();
        by_name[lower_ascii(c.name)] = i;
        // With emplace, a key already taken keeps pointing to its first owner.
        for (const auto& k : keys) by_key.emplace(k, i);
        list.push_back(std::move(c));
        return;
    }
    const std::size_t i = *at;
    DsoCandidate& e = list[i];
    e.tier = std::min(e.tier, c.tier);
    // The smaller magnitude and the larger radius survive, and a NaN on one side gives way to the
    // number on the other.
    e.mag = min_num(e.mag, c.mag);
    e.radius = max_num(e.radius, c.radius);
    // The first common name stays, which favours the source registered earlier.
    if (!e.common && c.common) e.common = c.common;
    // Ids count as equal by spelling or by canonical key, so "NGC224" is not added beside "NGC
    // 224".
    auto has_id = [&](const std::string& id) {
        const auto key = canonical_id_key(id);
        return std::any_of(e.ids.begin(), e.ids.end(), [&](const std::string& x) {
            return equal_ignoring_case(x, id) || (key && canonical_id_key(x) == key);
        });
    };
    // A descriptive name replaces a bare designation, which moves to the ids. If "NGC 7000" meets
    // "North America Nebula" with id "NGC7000", the entry takes the descriptive name and gains the
    // id "NGC 7000". The old name stays in by_name, so later records under it still arrive here.
    if (is_pure_catalog_token(e.name) && !is_pure_catalog_token(c.name)) {
        const std::string old = e.name;
        e.name = c.name;
        if (auto p = pretty_catalog_id(old);
            p && std::none_of(e.ids.begin(), e.ids.end(), [&](const std::string& x) { return equal_ignoring_case(x, *p); }))
            e.ids.push_back(*p);
        by_name[lower_ascii(e.name)] = i;
    }
    for (const auto& id : c.ids)
        if (!has_id(id)) e.ids.push_back(id);
    // The newcomer's keys must lead here too, so that a later record sharing just one of its
    // aliases joins the same entry.
    for (const auto& k : keys) by_key.emplace(k, i);
}

std::pair<std::vector<std::string>, std::vector<Json>> extract_in_frame_dsos(const std::filesystem::path& job_dir,
                                                                            double width, double height, double ra0,
                                                                            double dec0, double radius_deg) {
    const auto field = job::read_json(job_dir / "field-dsos.json");
    const bool have_field = field && field->is_array();
    // For a repeated key the first entry is kept, whereas for a repeated name the last one
    // replaces it.
    std::map<std::string, FieldInfo> table_name, table_key;
    if (have_field)
        for (const auto& e : *field) {
            const auto n = string_at(e, "n");
            if (!n) continue;
            const std::string name = trimmed(*n);
            FieldInfo info{nonempty_trimmed(e, "common"), trimmed_strings(e, "ids")};
            // An entry with neither common name nor ids would occupy its keys and hide a later,
            // more useful one.
            if (!info.first && info.second.empty()) continue;
            // The keys take copies, so this must precede the move into table_name.
            for (const auto& k : candidate_canonical_keys(name, info.second)) table_key.emplace(k, info);
            table_name[lower_ascii(name)] = std::move(info);
        }

    std::vector<DsoCandidate> list;
    std::map<std::string, std::size_t> by_name, by_key;
    if (const auto preview = job::read_json(job_dir / "preview.json"); preview && preview->is_object()) {
        const auto it = preview->find("dso");
        if (it != preview->end() && it->is_array())
            for (const auto& e : *it) {
                const std::string kind = string_at(e, "k").value_or("");
                if (kind.size() == 4 && lower_ascii(kind) == "star") continue;
                const auto n = nonempty_trimmed(e, "n");
                const auto x = number_at(e, "x"), y = number_at(e, "y");
                if (!n || !x || !y) continue;
                // The bounds apply only when both dimensions are positive. They are half-open: x
                // equal to width is outside.
                if (width > 0 && height > 0 && !(*x >= 0 && *x < width && *y >= 0 && *y < height)) continue;
                DsoCandidate c;
                c.name = *n;
                c.mag = magnitude_of(e);
                c.radius = number_at(e, "r").value_or(0.0);
                const FieldInfo* info = nullptr;
                if (auto f = table_name.find(lower_ascii(c.name)); f != table_name.end()) info = &f->second;
                // Keys are the second resort, for a name spelled differently in the two files.
                if (!info)
                    for (const auto& k : candidate_canonical_keys(c.name, {}))
                        if (auto f = table_key.find(k); f != table_key.end()) {
                            info = &f->second;
                            break;
                        }
                if (info) c.common = info->first, c.ids = info->second;
                // The object's own values override the borrowed ones when not empty. Its ids
                // replace the borrowed list as a whole.
                if (auto own = nonempty_trimmed(e, "common")) c.common = own;
                if (auto own = trimmed_strings(e, "ids"); !own.empty()) c.ids = std::move(own);
                c.tier = dso_tier(c.name, kind);
                register_or_merge_candidate(list, by_name, by_key, std::move(c));
            }
    }

    static const std::set<std::string> kExcluded = {"STAR", "GAIA", "GCVS", "APASS", "2MASS"};
    static const std::set<std::string> kNamedKinds = {"B",   "C",   "M",   "IC",  "SH",  "PK",   "PN",
                                                      "NGC", "SH2", "VDB", "ARP", "LBN", "LDN",  "DSO",
                                                      "NAME", "ABELL", "BARNARD", "CALDWELL"};
    if (have_field)
        for (const auto& e : *field) {
            const auto n = nonempty_trimmed(e, "n");
            if (!n) continue;
            const auto common = nonempty_trimmed(e, "common");
            const std::string raw_kind = string_at(e, "k").value_or("");
            const std::string K = upper_ascii(text::trim(raw_kind));
            if (kExcluded.count(K)) continue;
            // Without a common name, an entry needs a listed kind, or an empty kind with a name
            // whose tier is recognised. The excluded kinds are dropped earlier, even with a common
            // name.
            if (!common && !kNamedKinds.count(K) && !(K.empty() && dso_tier(*n, raw_kind) != 7)) continue;
            const auto ra = number_at(e, "ra"), de = number_at(e, "de");
            if (!ra || !de) continue;
            double size = number_at(e, "size_arcmin").value_or(0.0);
            if (!(size > 0)) size = 0;
            // Dividing by 120 turns a full width in arcminutes into half a width in degrees. A
            // size of 60 adds 0.5, so an object whose centre is just outside the radius can still
            // reach into it.
            if (angular_distance_deg(ra0, dec0, *ra, *de) > radius_deg + size / 120.0) continue;
            DsoCandidate c;
            c.name = *n;
            c.common = common;
            c.ids = trimmed_strings(e, "ids");
            c.mag = magnitude_of(e);
            c.radius = number_at(e, "r").value_or(0.0);
            c.tier = dso_tier(c.name, raw_kind);
            register_or_merge_candidate(list, by_name, by_key, std::move(c));
        }

    // strong_order gives doubles a total order even with NaN, which a plain less-than would not,
    // and the sort needs a consistent order. Ties in tier and magnitude go to the larger radius,
    // then to the name.
    std::stable_sort(list.begin(), list.end(), [](const DsoCandidate& a, const DsoCandidate& b) {
        if (a.tier != b.tier) return a.tier < b.tier;
        if (auto o = std::strong_order(a.mag, b.mag); o != 0) return o < 0;
        if (auto o = std::strong_order(b.radius, a.radius); o != 0) return o < 0;
        return a.name < b.name;
    });

    std::pair<std::vector<std::string>, std::vector<Json>> out;
    std::set<std::string> names_met, keys_met;
    for (const auto& c : list) {
        if (out.first.size() == 25) break;
        // Repeats can remain after merging: a record that matches one entry by name and another by
        // key joins only the first. The better-ranked entry is kept here.
        if (!names_met.insert(lower_ascii(c.name)).second) continue;
        auto key = canonical_id_key(c.name);
        // A name such as "M31 Andromeda" has no key as a whole, so its leading designation
        // supplies one and it collides with a plain "M 31".
        if (!key)
            if (auto split = split_leading_catalog_and_common(sanitize_kw_text(c.name)))
                key = canonical_id_key(split->first);
        if (key && !keys_met.insert(*key).second) continue;
        const std::string S = sanitize_kw_text(c.name);
        std::optional<std::string> C;
        if (c.common && !c.common->empty())
            if (auto s = sanitize_kw_text(*c.common); !s.empty()) C = s;
        std::optional<std::string> P;
        // This call must precede synonyms_of because it fills P.
        const std::string label = label_of(c, S, C, P);
        Json syn = Json::array();
        for (auto& s : synonyms_of(c, label, S, C, P)) syn.push_back(s);
        out.first.push_back(label);
        out.second.push_back(Json{{"name", label}, {"synonyms", std::move(syn)}});
    }
    return out;
}

}  // namespace brevant::lr_meta
