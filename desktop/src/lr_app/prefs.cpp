/*
 * Keeps the tool options as one flat JSON object on disk. A read starts from the built-in defaults
 * and lays the stored keys over them; a save is such a read, a second overlay with the caller's
 * patch and a rewrite of the whole object. The online-catalogue ticks take a separate path: one
 * source is picked whole, and nothing is merged.
 */
#include "lr_app/prefs.hpp"

#include <system_error>

#include "paths.hpp"

namespace brevant::lr_app {

namespace fs = std::filesystem;

fs::path loomstead_prefs_path() { return paths::support_dir() / "lr-loomstead-prefs.json"; }
fs::path round_prefs_path() { return paths::support_dir() / "lr-round-prefs.json"; }

Json default_loomstead_prefs() {
    Json d = Json::object();
    d["quality"] = "medium";
    d["roundStrength"] = 1.0;
    d["noiseStrength"] = 1.0;
    d["starRamp"] = 50;
    d["fieldUniformity"] = 50;
    d["enhanceNebula"] = false;
    d["nebulaStrength"] = 100;
    d["gpuDevice"] = "auto";
    d["starSenses"] = true;
    d["cameraDetails"] = true;
    d["fitsStretch"] = true;
    d["fitsBayer"] = "auto";
    return d;
}

namespace {

// The overlay is shallow: a nested object in the patch replaces the base's value instead of being
// merged into it.
void lay_over(Json& base, const Json& patch) {
    if (!patch.is_object()) return;
    for (const auto& [key, value] : patch.items()) base[key] = value;
}

}  // namespace

Json read_loomstead_prefs() {
    auto stored = job::read_json(loomstead_prefs_path());
    if (!stored) stored = job::read_json(round_prefs_path());
    Json prefs = default_loomstead_prefs();
    if (stored) lay_over(prefs, *stored);
    return prefs;
}

void save_loomstead_prefs(const Json& patch) {
    // Starting from the merged read lets a caller pass just the keys it changes: a patch of
    // {"starSenses": false} leaves the eleven other options as they were.
    Json current = read_loomstead_prefs();
    lay_over(current, patch);
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    job::write_pretty(loomstead_prefs_path(), current);
}

Json read_online_settings(const fs::path& job_dir) {
    for (const fs::path& p : {job_dir / "online-catalogs.json", paths::support_dir() / "online-catalogs.json"})
        if (auto v = job::read_json(p); v && v->is_object()) return *v;
    return Json::parse(job::online_defaults_text());
}

}  // namespace brevant::lr_app
