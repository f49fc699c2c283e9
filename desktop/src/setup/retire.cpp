// Retiring superseded panel versions in Photoshop's lists and the bundles of
// the suite's former editions.
#include <pugixml.hpp>

#include "setup.hpp"
#include "setup/internal.hpp"
#include "setup/lists.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

// Nothing is retired until panel_installed confirms the given version, so an install that did not
// finish leaves the older panels enabled. The result gathers the versions marked across all the
// lists; a panel enabled in two lists appears twice.
std::vector<std::string> retire_old_panels(const std::string& version) {
    std::vector<std::string> retired;
    if (!panel_installed(version)) return retired;
    // Held from the first read to the last rewrite, so that other holders of this lock cannot
    // change a list between its reading and its replacement.
    std::lock_guard lock(plugin_list_lock());
    for (const auto& list : plugin_lists()) {
        auto root = job::read_json(list);
        if (!root || !root->is_object()) continue;
        const auto it = root->find("plugins");
        if (it == root->end() || !it->is_array() || it->empty()) continue;
        bool changed = false;
        for (auto& e : *it) {
            if (!e.is_object()) continue;
            const auto id = e.find("pluginId"), st = e.find("status"), ver = e.find("versionString");
            if (id == e.end() || !id->is_string() || *id != kPanelId) continue;
            if (st == e.end() || !st->is_string() || *st != "enabled") continue;
            // A missing or non-text versionString counts as a different version, so that entry is
            // retired too and reported as "?".
            const bool same = ver != e.end() && ver->is_string() && *ver == version;
            if (same) continue;
            retired.push_back(ver != e.end() && ver->is_string() ? ver->get<std::string>() : std::string("?"));
            e["status"] = "uninstalling";
            changed = true;
        }
        // A list without a changed entry is never rewritten. A failed write is logged and the loop
        // goes on to the next list.
        if (changed && !job::write_atomic(list, root->dump()))
            log_setup(fmt::format("could not retire old panels in {}", lossy(list)));
    }
    if (!retired.empty())
        log_setup(fmt::format("panel {}: retired old panels {}", version, fmt::join(retired, ", ")));
    return retired;
}

// Looks only at keys directly inside the top dictionary, so a CFBundleIdentifier in a nested
// dictionary is not taken for the bundle's own. Text that does not parse gives nothing.
std::optional<std::string> bundle_identifier(std::string_view info_plist) {
    pugi::xml_document doc;
    if (!doc.load_buffer(info_plist.data(), info_plist.size(), pugi::parse_default, pugi::encoding_utf8)) return std::nullopt;
    const pugi::xml_node dict = doc.child("plist").child("dict");
    for (pugi::xml_node k = dict.child("key"); k; k = k.next_sibling("key")) {
        if (std::string_view(k.text().get()) != "CFBundleIdentifier") continue;
        // In a property list the value is the element right after its key. Any other element than
        // a string ends the search with nothing.
        const pugi::xml_node v = k.next_sibling();
        if (std::string_view(v.name()) != "string") return std::nullopt;
        return std::string(v.text().get());
    }
    return std::nullopt;
}

namespace {

// Canonical paths resolve symbolic links, so two spellings of one folder compare equal. When
// either path cannot be resolved the answer is false.
bool same_place(const fs::path& running, const fs::path& old) {
    if (paths::is_within(running, old)) return true;
    std::error_code e1, e2;
    const auto a = fs::canonical(running, e1), b = fs::canonical(old, e2);
    return !e1 && !e2 && a == b;
}

}  // namespace

void retire_old_install() {
    const fs::path apps = platform::applications_dir();
    const auto running = paths::app_bundle();
    const std::pair<const char*, const char*> olds[] = {
        {"Brevant.app", "com.harrowick.brevant"},
        {"Loomstead for Lightroom.app", "com.harrowick.loomstead.lightroom"},
    };
    for (const auto& [name, id] : olds) {
        const fs::path bundle = apps / name;
        std::error_code ec;
        // symlink_status does not follow links: a symbolic link under an old name is not a
        // directory here and stays untouched.
        if (!fs::is_directory(fs::symlink_status(bundle, ec))) continue;
        // The bundle this process runs from must not be deleted under it.
        if (running && same_place(*running, bundle)) continue;
        const auto plist = job::read_text(bundle / "Contents" / "Info.plist");
        if (!plist) continue;
        // The identifier must be the bundle's own, not a text anywhere in it.
        if (bundle_identifier(*plist) != std::optional<std::string>(id)) continue;
        if (const auto e = remove_tree(bundle))
            log_setup(fmt::format("could not retire the old install {}: {}", lossy(bundle), e.message()));
        else
            log_setup(fmt::format("retired the old install {}", lossy(bundle)));
    }
    std::error_code ec;
    // Runs whether or not an old bundle was found; a missing file is no error to remove.
    fs::remove(paths::support_dir() / "lr-update-status.json", ec);
}

}  // namespace brevant::setup
