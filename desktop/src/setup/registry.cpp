// Photoshop's plug-in lists (PS.json): the panel's registered versions, its
// folder and build, the panel marker, and the registration of the panel.
#include <fcntl.h>
#include <unistd.h>
#include <mutex>

#include "setup.hpp"
#include "setup/internal.hpp"
#include "setup/lists.hpp"
#include "suite_values.hpp"
#include "suite_files.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Reads the two plug-in lists to tell whether a panel version is registered, where its folder is
// and which build it holds, and edits a list to register a new version. Lookups go through
// entries, which treats a list it cannot use as empty; the edit goes through read_list_for_update,
// which refuses one it cannot read or parse, so that a rewrite does not discard it. The version
// comes from the lists and the build from main.js, with the note in the support folder as
// fallback. register_panel_entry holds plugin_list_lock from the read to the write.
constexpr std::string_view kBuildMarker = "const PANEL_BUILD = \"";

fs::path user_plugin_base() { return platform::home_dir() / "Library/Application Support/Adobe/UXP/Plugins"; }
const fs::path kSystemPluginBase = "/Library/Application Support/Adobe/UXP/Plugins";

// A value that is not a string, such as a number, counts as missing.
std::string member_text(const Json& o, const char* key, const char* missing) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(missing);
}

bool is_text(const Json& o, const char* key, std::string_view value) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// The entries of a list's "plugins" array; none for a missing or odd list.
std::vector<Json> entries(const fs::path& list) {
    const auto v = job::read_json(list);
    if (!v || !v->is_object()) return {};
    const auto it = v->find("plugins");
    if (it == v->end() || !it->is_array()) return {};
    // Copied out because the parsed document ends with this function.
    return std::vector<Json>(it->begin(), it->end());
}

// All three members must match exactly, so a version that register_panel_entry has set to
// "uninstalling" no longer counts.
bool enabled_panel(const Json& e, const std::string& version) {
    return e.is_object() && is_text(e, "pluginId", kPanelId) && is_text(e, "versionString", version) &&
           is_text(e, "status", "enabled");
}

// "path" as a folder: the two folder tokens resolved, other "$" forms none.
std::optional<fs::path> entry_folder(const std::string& path) {
    fs::path base;
    std::string_view rest;
    if (path.starts_with("$localPlugins")) {
        base = user_plugin_base();
        // 13 is the length of "$localPlugins", and 14 below that of "$systemPlugins".
        // "$localPlugins/External/x_1.2" leaves "/External/x_1.2", which the loop appends as
        // "External" and then "x_1.2".
        rest = std::string_view(path).substr(13);
    } else if (path.starts_with("$systemPlugins")) {
        base = kSystemPluginBase;
        rest = std::string_view(path).substr(14);
    } else if (path.starts_with("$")) {
        return std::nullopt;
    } else {
        return fs::path(path);
    }
    std::string piece;
    for (char c : rest) {
        // Both kinds of slash separate. Empty pieces are dropped, so the slash after the token
        // does not turn the rest into an absolute path, which would replace the base.
        if (c == '/' || c == '\\') {
            if (!piece.empty()) base /= piece;
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) base /= piece;
    return base;
}

}  // namespace

// Made on first use, which the language keeps to one thread. The mutex is not recursive:
// register_panel_entry takes it itself and must not be called with it held, whereas
// read_list_for_update leaves the locking to its caller.
std::mutex& plugin_list_lock() {
    static std::mutex m;
    return m;
}

// Version 0.9.1 with build 142 gives "0.9.1-b142". The same text names the package and fills the
// panel note, so after a change of format the notes already written no longer match.
std::string release_tag(const paths::Release& r) { return fmt::format("{}-b{}", r.version, r.build); }

// The order counts: the user's list comes first, lookups meet its entries first, and the direct
// install takes the front element as the list to write.
std::vector<fs::path> plugin_lists() {
    return {platform::home_dir() / "Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json",
            "/Library/Application Support/Adobe/UXP/PluginsInfo/v1/PS.json"};
}

std::vector<std::string> panel_versions() {
    std::vector<std::string> out;
    for (const auto& list : plugin_lists())
        for (const auto& e : entries(list))
            if (e.is_object() && is_text(e, "pluginId", kPanelId))
                out.push_back(member_text(e, "versionString", "?") + " " + member_text(e, "status", "?"));
    return out;
}

// Answers for the version alone; another build of the same version also gives true, and
// panel_current settles that.
bool panel_installed(const std::string& version) {
    for (const auto& list : plugin_lists())
        for (const auto& e : entries(list))
            if (enabled_panel(e, version)) return true;
    return false;
}

std::optional<fs::path> installed_panel_dir(const std::string& version) {
    for (const auto& list : plugin_lists())
        for (const auto& e : entries(list)) {
            if (!enabled_panel(e, version)) continue;
            const auto p = e.find("path");
            if (p == e.end() || !p->is_string()) continue;
            const auto folder = entry_folder(p->get<std::string>());
            // An entry whose folder has no main.js is passed over, and the search goes on through
            // the other entries and the second list.
            if (folder && is_regular(*folder / "main.js")) return folder;
        }
    return std::nullopt;
}

std::optional<std::string> panel_build_in(std::string_view js) {
    // Only the first match counts, and the spacing must be exactly that of the marker. const
    // PANEL_BUILD = "142" gives "142"; an empty value, a missing closing quote or "14a" gives
    // none.
    const auto at = js.find(kBuildMarker);
    if (at == std::string_view::npos) return std::nullopt;
    const auto from = at + kBuildMarker.size();
    const auto end = js.find('"', from);
    if (end == std::string_view::npos || end == from) return std::nullopt;
    const std::string_view build = js.substr(from, end - from);
    for (char c : build)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(build);
}

// Needs an enabled entry first, then takes the build from main.js. If that file can be read as
// UTF-8 its answer is final: build 141 on disk against release 142 is false, whatever the note
// says. The note decides only when no folder was found or its main.js was unusable.
bool panel_current(const paths::Release& release) {
    if (!panel_installed(release.version)) return false;
    if (const auto dir = installed_panel_dir(release.version))
        if (const auto js = job::read_text(*dir / "main.js"); js && text::is_utf8(*js))
            return panel_build_in(*js).value_or("") == release.build;
    const auto note = job::read_text(panel_note());
    return note && text::trim(*note) == release_tag(release);
}

fs::path panel_note() { return paths::support_dir() / "panel-installed.txt"; }

// Best effort: a failed write is not reported, and panel_current then simply finds no matching
// note.
void mark_panel_installed(const paths::Release& release) {
    std::error_code ec;
    fs::create_directories(paths::support_dir(), ec);
    (void)job::write_direct(panel_note(), release_tag(release));
}

std::expected<Json, std::string> read_list_for_update(const fs::path& list) {
    std::error_code ec;
    const bool present = fs::exists(list, ec);
    // A missing file is not an error for exists, but a folder that may not be searched is. Taking
    // the second for the first would put a fresh list in place of one that is there.
    if (ec) return std::unexpected(fmt::format("{}: cannot be read ({})", lossy(list), ec.message()));
    Json fresh = Json::object();
    fresh["plugins"] = Json::array();
    if (!present) return fresh;
    // A regular file only, to the cap (a FIFO is never waited on).
    auto read = job::read_text_within(list, job::kMaxTextBytes);
    if (!read) return std::unexpected(read.error());
    const std::string& body = *read;
    if (!text::is_utf8(body)) return std::unexpected(fmt::format("{}: cannot be read (not UTF-8 text)", lossy(list)));
    if (text::trim(body).empty()) return fresh;
    if (auto deep = suite::values::json_too_deep(body))
        return std::unexpected(fmt::format("{}: invalid JSON ({})", lossy(list), *deep));
    try {
        // The root may be any kind of JSON value; the caller has to check that it is an object.
        return Json::parse(body);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("{}: invalid JSON ({})", lossy(list), e.what()));
    }
}

std::expected<void, std::string> register_panel_entry(const fs::path& list, const paths::Release& release,
                                                       const std::string& folder_name,
                                                       const std::string& display_name,
                                                       const std::string& min_host_version) {
    std::lock_guard lock(plugin_list_lock());
    std::error_code ec;
    // A bare file name is in the current folder, which is there.
    if (list.has_parent_path()) fs::create_directories(list.parent_path(), ec);
    if (ec) return std::unexpected(at(list.parent_path(), ec));
    auto root = read_list_for_update(list);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected(fmt::format("{}: root is not a JSON object", lossy(list)));
    // Only "plugins" is added or edited; the other members of the root are written back with it.
    if (!root->contains("plugins")) (*root)["plugins"] = Json::array();
    Json& plugins = (*root)["plugins"];
    if (!plugins.is_array()) return std::unexpected("PS.json plugins field is not an array");
    Json entry = Json::object();
    entry["hostMinVersion"] = min_host_version;
    entry["name"] = display_name;
    // Written with the token, not the home folder's path; entry_folder turns it back into the
    // folder the panel was moved to.
    entry["path"] = "$localPlugins/External/" + folder_name;
    entry["pluginId"] = kPanelId;
    entry["status"] = "enabled";
    entry["type"] = "uxp";
    entry["versionString"] = release.version;
    bool replaced = false;
    // With release 0.9 and the entries 0.8 enabled, 0.9, 0.9, the first becomes "uninstalling",
    // the second is overwritten whole with the new entry and the third is erased. After an erase
    // the next element has moved to index i, so i advances only when an element stays. Entries of
    // other plug-ins are left as they are.
    for (std::size_t i = 0; i < plugins.size();) {
        Json& e = plugins[i];
        const bool ours = e.is_object() && is_text(e, "pluginId", kPanelId);
        if (ours && is_text(e, "versionString", release.version)) {
            if (!replaced) {
                e = entry;
                replaced = true;
                ++i;
            } else {
                plugins.erase(i);
            }
            continue;
        }
        if (ours && is_text(e, "status", "enabled")) e["status"] = "uninstalling";
        ++i;
    }
    // No entry of this version was found, so the new one goes to the end.
    if (!replaced) plugins.push_back(entry);
    std::string out;
    // dump throws on a string that is not valid UTF-8; caught here, it leaves the file on disk
    // untouched.
    try {
        out = root->dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    // Through a link to the file it names (the link stays).
    if (auto w = suite_files::write_file(list.string(), std::string_view(out)); !w)
        return std::unexpected(text::utf8_lossy(w.error()));
    return {};
}

// Compares without regard to ASCII case, so the prefix "Abc" finds "ABCdef". Files count as well
// as folders. A folder that is missing or cannot be read gives false, because the error ends the
// loop.
bool dir_starts_with(const fs::path& folder, std::string_view prefix) {
    const std::string want = text::lower_ascii(prefix);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (text::lower_ascii(text::utf8_lossy(it->path().filename().string())).starts_with(want)) return true;
    return false;
}

}  // namespace brevant::setup
