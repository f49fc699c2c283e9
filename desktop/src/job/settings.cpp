// The online-catalogue ticks, the display settings and the annotation
// template, kept in the job folder and in the support folder.
#include <array>
#include <system_error>

#include "job.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace brevant {

namespace fs = std::filesystem;

namespace {

struct CatalogKey {
    const char* key;
    bool ticked;
    const char* shown;  // name in the counts line; empty: none
};

// The ticks are the defaults that online_defaults_text writes out. Keep the array size equal to
// the number of rows: a spare element would have a null key.
constexpr std::array<CatalogKey, 27> kCatalogs = {{
    {"hecate", true, "HECATE"}, {"gcvs", false, ""},       {"glade", false, "GLADE+"}, {"ned", false, "NED"},
    {"gaia", false, "Gaia"},    {"simbad", false, "SIMBAD"}, {"apass", false, "APASS"}, {"twomass", false, "2MASS"},
    {"leda", false, "LEDA"},    {"arp", true, "Arp"},       {"sharpless", true, "SH2"}, {"vdb", true, "vdB"},
    {"lbn", false, "LBN"},      {"ldn", false, "LDN"},      {"barnard", true, "Barnard"}, {"ocl", false, ""},
    {"ced", false, ""},         {"m31gc", false, ""},       {"abell_pn", false, ""},   {"abell_gc", false, ""},
    {"hickson", false, ""},     {"pk", false, ""},          {"rcw", false, ""},        {"mwgc", false, ""},
    {"hh", false, ""},          {"wds", false, ""},         {"qso", false, ""},
}};

// The catalogues whose tick makes ticks_network answer true. None of them is ticked in kCatalogs,
// so the defaults alone never do.
constexpr std::array<const char*, 10> kNetworkKeys = {"glade", "ned",     "gaia", "simbad", "apass",
                                                      "twomass", "leda", "ldn",  "wds",    "qso"};

// The order of the counts line. Each key needs a non-empty shown name in kCatalogs, or its number
// would stand there without a name.
constexpr std::array<const char*, 14> kCountOrder = {"glade", "ned",     "leda",  "arp",    "sharpless",
                                                     "vdb",   "lbn",     "ldn",   "barnard", "gaia",
                                                     "simbad", "apass", "twomass", "hecate"};

// catalog_ui_js pairs these by position with its kVars, so a change of order or length must be
// made in both.
constexpr std::array<const char*, 5> kUiKeys = {"mag", "ours", "magUser", "catUser", "density"};

// Only a real boolean true counts; 1 or "true" does not.
bool ticks_network(const Json& v) {
    if (!v.is_object()) return false;
    for (const char* k : kNetworkKeys) {
        auto it = v.find(k);
        if (it != v.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

const char* shown_name(std::string_view key) {
    for (const auto& c : kCatalogs)
        if (key == c.key) return c.shown;
    return "";
}

}  // namespace

namespace job {

const std::string& online_defaults_text() {
    static const std::string text = [] {
        Json o = Json::object();
        for (const auto& c : kCatalogs) o[c.key] = c.ticked;
        o["v"] = 8;
        return compact(o);
    }();
    return text;
}

}  // namespace job

// The job folder's copy comes first, then the support folder's. Writers go through both;
// catalog_ui_js takes the first usable one, so the job's own settings win.
std::vector<fs::path> Job::settings_paths(std::string_view name) const {
    return {file(name), platform::support_dir() / std::string(name)};
}

// Saves the ticks to both places and returns whether they include a network catalogue. A choice
// that was not automatic is marked with "user"; an automatic save adds no mark but keeps one
// already in ticks.
bool Job::save_online(const Json& ticks, bool automatic) const {
    Json o = ticks.is_object() ? ticks : Json::object();
    if (!automatic) o["user"] = true;
    o["v"] = 8;
    for (const auto& p : settings_paths("online-catalogs.json")) job::write_pretty(p, o);
    return ticks_network(ticks);
}

// Brings each copy up to version 8 on its own: a missing or unusable one gets the defaults, an
// older one is upgraded in place. Other members of an older file are kept.
void Job::ensure_online_defaults() const {
    for (const auto& p : settings_paths("online-catalogs.json")) {
        auto v = job::read_json(p);
        if (!v || !v->is_object()) {
            std::error_code ec;
            if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
            job::write_direct(p, job::online_defaults_text());
            continue;
        }
        Json& o = *v;
        // A missing or non-integer "v" counts as 0, so every upgrade step below applies.
        std::int64_t version = 0;
        if (auto it = o.find("v"); it != o.end() && it->is_number_integer()) version = it->get<std::int64_t>();
        if (version >= 8) continue;
        // These steps override stored ticks, each for files older than its number. A version 6
        // file loses its twomass tick but keeps arp as it was; a version 5 file also gets the four
        // below ticked.
        if (version < 7) o["twomass"] = false;
        if (version < 6)
            for (const char* k : {"sharpless", "vdb", "barnard", "arp"}) o[k] = true;
        for (const char* k : {"abell_pn", "abell_gc", "hickson", "pk", "rcw", "mwgc", "hh", "wds", "qso"})
            if (!o.contains(k)) o[k] = false;
        o["v"] = 8;
        job::write_pretty(p, o);
    }
}

// One copy with a network tick is enough, even if the other has none.
bool Job::any_online_enabled() const {
    for (const auto& p : settings_paths("online-catalogs.json")) {
        auto v = job::read_json(p);
        if (v && ticks_network(*v)) return true;
    }
    return false;
}

// No result means the search did not fail. An unusable field-online.json counts as a failure with
// a general text; an "error" that is missing, blank or not a string counts as none.
std::optional<std::string> Job::online_search_failure() const {
    auto v = job::read_json(file("field-online.json"));
    if (!v || !v->is_object()) return std::string("The online catalogues could not be searched.");
    const auto e = v->find("error");
    if (e == v->end() || !e->is_string() || text::trim(e->get<std::string>()).empty()) return std::nullopt;
    return text::utf8_lossy(e->get<std::string>());
}

// Builds the line in kCountOrder, not in the file's order, and leaves out counts that are zero,
// negative or not whole numbers: {"gaia": 120, "ned": 3, "arp": 0} gives "NED 3  Gaia 120". With
// nothing to show the result is nullopt, not an empty string.
std::optional<std::string> Job::online_counts_line() const {
    auto v = job::read_json(file("field-online.json"));
    if (!v || !v->is_object()) return std::nullopt;
    auto counts = v->find("counts");
    if (counts == v->end()) return std::nullopt;
    std::string line;
    if (counts->is_object()) {
        for (const char* k : kCountOrder) {
            auto it = counts->find(k);
            if (it == counts->end() || !it->is_number_integer()) continue;
            const auto n = it->get<std::int64_t>();
            if (n <= 0) continue;
            if (!line.empty()) line += "  ";
            line += std::string(shown_name(k)) + " " + std::to_string(n);
        }
    }
    if (line.empty()) return std::nullopt;
    return line;
}

// Keeps what else the settings hold, but makes sure all five kUiKeys are there, with an empty
// object for a missing one. Version 3 is the lowest that catalog_ui_js accepts.
void Job::save_catalog_ui(const Json& settings) const {
    Json o = settings.is_object() ? settings : Json::object();
    o["v"] = 3;
    for (const char* k : kUiKeys) {
        auto it = settings.is_object() ? settings.find(k) : settings.end();
        o[k] = (settings.is_object() && it != settings.end()) ? *it : Json::object();
    }
    for (const auto& p : settings_paths("catalog-ui.json")) job::write_pretty(p, o);
}

std::string Job::catalog_ui_js() const {
    const Json* chosen = nullptr;
    // Declared outside the loop because chosen points into it; v itself ends with each pass.
    Json holder;
    for (const auto& p : settings_paths("catalog-ui.json")) {
        auto v = job::read_json(p);
        if (!v || !v->is_object()) continue;
        auto it = v->find("v");
        if (it == v->end() || !it->is_number_integer() || it->get<std::int64_t>() < 3) continue;
        holder = std::move(*v);
        chosen = &holder;
        break;
    }
    static constexpr const char* kVars[] = {"window.__ondrelleMag", "window.__ondrelleOurs",
                                            "window.__ondrelleMagUser", "window.__ondrelleCatUser",
                                            "window.__ondrelleDensity"};
    std::string js;
    // All five variables are set each time, with {} for a missing or null value, so the page never
    // meets an undefined one from this script.
    for (std::size_t i = 0; i < kUiKeys.size(); ++i) {
        std::string value = "{}";
        if (chosen) {
            auto it = chosen->find(kUiKeys[i]);
            if (it != chosen->end() && !it->is_null()) value = job::compact(*it);
        }
        if (i) js += ' ';
        js += std::string(kVars[i]) + " = " + value + ";";
    }
    return js;
}

// Stores the message's "state" as it is, in the support folder only. A message without one leaves
// the stored template alone.
void Job::save_sky_template(const Json& message) {
    if (!message.is_object()) return;
    auto it = message.find("state");
    if (it == message.end()) return;
    job::write_pretty(platform::support_dir() / "sky-template.json", *it);
}

}  // namespace brevant
