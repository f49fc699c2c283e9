/*
 * Derives the app's folders from the executable's location, HOME and build-time macros, and reads
 * the release from a text resource. The executable folder decides the bundle, the bundle decides
 * the resources folder, and resource lookups try that folder before the development ones.
 * Release::load uses the same lookup. Results are not cached, so the functions can be called in
 * any order. The guarded-place test works on path names alone.
 */
#include "paths.hpp"

#include <system_error>

#include "job.hpp"
#include "platform.hpp"
#include "text.hpp"

#ifndef BREVANT_SOURCE_DIR
// Empty means that no source tree is known, and dev_dirs then returns no folders.
#define BREVANT_SOURCE_DIR ""
#endif
#ifndef BREVANT_BUILT_SORVENNA
// Empty makes sorvenna skip the build-tree candidate.
#define BREVANT_BUILT_SORVENNA ""
#endif
#ifndef BREVANT_INSTALL_PREFIX
#define BREVANT_INSTALL_PREFIX "/usr/local"
#endif

namespace brevant::paths {

namespace fs = std::filesystem;

namespace {

bool exists_any(const fs::path& p) {
    // The error_code overload turns a failure, such as a folder that may not be read, into false
    // instead of an exception.
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

std::optional<std::string> parse_release(std::string_view text, std::string_view key) {
    for (std::string_view raw : text::lines(text)) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        // The size test guards the index after it: a line of just "version" has nothing at
        // position 7. The equals sign must follow the key directly, so "versions=2" and "version
        // =2" are both passed over for the key "version".
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        const std::string_view value = text::trim(line.substr(key.size() + 1));
        // An empty value ends the search, even if a later line sets the same key.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

Release Release::from_text(std::string_view text) {
    auto v = parse_release(text, "version");
    auto b = parse_release(text, "build");
    if (!v || !b) return {"(no RELEASE file)", "0000"};
    return {*v, *b};
}

Release Release::load() {
    auto p = resource("RELEASE");
    if (!p) return {"(no RELEASE file)", "0000"};
    auto t = job::read_text(*p);
    if (!t || !text::is_utf8(*t)) return {"(no RELEASE file)", "0000"};
    return from_text(*t);
}

std::string Release::long_text() const { return "Loomstead " + version + " (build " + build + ")"; }

fs::path exe_dir() {
    const fs::path exe = platform::executable_path();
    return exe.has_parent_path() ? exe.parent_path() : fs::path();
}

// For /Applications/X.app/Contents/MacOS, two steps up give /Applications/X.app. The name of the
// folder between them is not checked.
std::optional<fs::path> app_bundle_for(const fs::path& dir) {
    if (dir.filename() != "MacOS") return std::nullopt;
    const fs::path bundle = dir.parent_path().parent_path();
    if (bundle.extension() != ".app") return std::nullopt;
    return bundle;
}

std::optional<fs::path> app_bundle() { return app_bundle_for(exe_dir()); }

fs::path beside_app() {
    if (auto b = app_bundle(); b && b->has_parent_path()) return b->parent_path();
    return exe_dir();
}

// Three layouts, in order: inside a bundle, a "resources" folder next to the executable, and the
// executable's own folder.
fs::path resources_dir_for(const fs::path& dir) {
    if (auto b = app_bundle_for(dir)) return *b / "Contents" / "Resources";
    if (is_dir(dir / "resources")) return dir / "resources";
    return dir;
}

fs::path resources_dir() { return resources_dir_for(exe_dir()); }

// With the source at /w/app/desktop, p is /w/app and r is /w, so the list runs /w/app/host,
// /w/app/desktop/assets, /w/app, then three folders under /w/lightroom. Lookups take the first
// hit, so the order matters.
std::vector<fs::path> dev_dirs() {
    const fs::path s = BREVANT_SOURCE_DIR;
    if (s.empty()) return {};
    const fs::path p = s.parent_path();
    const fs::path r = p.parent_path();
    return {p / "host", s / "assets", p, r / "lightroom" / "host", r / "lightroom" / "templates", r / "lightroom"};
}

std::optional<fs::path> resource(std::string_view name) {
    std::vector<fs::path> places{resources_dir()};
    for (auto& d : dev_dirs()) places.push_back(d);
    for (const auto& d : places) {
        const fs::path c = d / std::string(name);
        if (job::is_file(c)) return c;
    }
    return std::nullopt;
}

std::optional<fs::path> resource_entry() {
    std::vector<fs::path> places{resources_dir()};
    for (auto& d : dev_dirs()) places.push_back(d);
    for (const auto& d : places)
        if (exists_any(d / "Loomstead.lrplugin")) return d;
    return std::nullopt;
}

// The last return is an untested path, so a caller can get one that does not exist.
fs::path sorvenna() {
    const fs::path a = resources_dir() / "sorvenna";
    if (job::is_file(a)) return a;
    const fs::path b = BREVANT_BUILT_SORVENNA;
    if (!b.empty() && job::is_file(b)) return b;
    return a;
}

fs::path support_dir() { return platform::support_dir(); }
fs::path default_job() { return support_dir() / "photoshop-job"; }
fs::path affinity_job() { return support_dir() / "affinity-job"; }
fs::path lightroom_job() { return support_dir() / "lightroom-job"; }
fs::path support_catalogs() { return support_dir() / "catalogs"; }
fs::path documents_catalogs() { return platform::home_dir() / "Documents" / "Ondrelle-catalogs"; }

fs::path installed_bundle_exe() {
    return platform::applications_dir() / "Loomstead.app" / "Contents" / "MacOS" / "Ondrelle";
}

fs::path lightroom_modules_dir() {
    return platform::home_dir() / "Library/Application Support/Adobe/Lightroom" / "Modules";
}

fs::path lightroom_external_editors_dir() {
    return platform::home_dir() / "Library/Application Support/Adobe/Lightroom" / "External Editor Presets";
}

// Compares names without touching the disk, so ".." and symbolic links are taken as written.
// /mnt/a/b is within /mnt/a, but /mnt/ab is not, which a plain string prefix test would get wrong.
// An empty base contains every path.
bool is_within(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi) {
        if (bi->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *bi) return false;
        ++pi;
    }
    return true;
}

bool is_guarded(const fs::path& p) {
    const fs::path home = platform::home_dir();
    for (const char* d : {"Documents", "Desktop", "Downloads"})
        if (is_within(p, home / d)) return true;
    for (const auto& v : platform::volume_roots())
        if (is_within(p, v)) return true;
    return false;
}

}  // namespace brevant::paths
