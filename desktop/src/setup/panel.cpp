// The Photoshop panel install: Adobe's installer agent when it is there, else
// the direct install into the user's UXP folder and registration in the
// user's plug-in list, else Adobe's window for the package.
#include <algorithm>

#include "setup.hpp"
#include "setup/internal.hpp"
#include "suite_values.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

// Tries up to three ways of getting a panel package into Photoshop, and reports success only once
// the plug-in lists and the panel's files confirm it. install_panel_with drives the sequence: the
// installer agent first, then direct_install_panel_to, which unpacks beside the final folder,
// checks the build, moves the folder into place and registers it, and last the system's handler
// for the package. The lists are read afresh after an attempt, so the check has to follow the
// attempt. A true result means verified; false means only that the package was opened for the user
// to finish.
constexpr const char* kAgent =
    "/Library/Application Support/Adobe/Adobe Desktop Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent/"
    "UnifiedPluginInstallerAgent.app/Contents/MacOS/UnifiedPluginInstallerAgent";

// Must be the folder that "$localPlugins/External/" stands for, since register_panel_entry writes
// that form and entry_folder resolves it again; change them together.
fs::path user_external() { return platform::home_dir() / "Library/Application Support/Adobe/UXP/Plugins/External"; }

// Carries the version but not the build, so two builds of version 0.9.1 share one folder. The
// folder's presence therefore proves nothing about the build, which has to be read from main.js.
std::string folder_name(const paths::Release& r) { return "com.harrowick.ondrelle_" + r.version; }

// The suite's names in the agent's listing: second column of lines split at
// double blanks, starting with one of the product names.
std::vector<std::string> listed_names(std::string_view listing) {
    std::vector<std::string> names;
    for (auto line : text::lines(listing)) {
        const std::string l = trimmed(line);
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (;;) {
            const auto at = l.find("  ", from);
            // "Enabled    Loomstead Photoshop  0.9.1" gives "Enabled", an empty piece from the
            // four blanks, "Loomstead Photoshop" and "0.9.1". The empty piece is dropped, so wider
            // padding does not shift the second column, and single blanks stay inside a name.
            const std::string piece = trimmed(std::string_view(l).substr(from, at == std::string::npos ? at : at - from));
            if (!piece.empty()) pieces.push_back(piece);
            if (at == std::string::npos) break;
            from = at + 2;
        }
        if (pieces.size() < 2) continue;
        for (const char* prefix : {"Loomstead", "Brevant", "Ondrelle"})
            if (pieces[1].starts_with(prefix)) {
                names.push_back(pieces[1]);
                break;
            }
    }
    // Sorted first because unique drops only neighbouring equals; a name listed twice is then
    // removed once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// Call it only after panel_current has accepted the release: the note written here is what
// panel_current falls back on later, and the older panels are retired on the strength of that
// check.
std::expected<bool, std::string> finish_verified(const paths::Release& r) {
    mark_panel_installed(r);
    (void)retire_old_panels(r.version);
    return true;
}

}  // namespace

std::string ccx_name(const paths::Release& r) { return fmt::format("Loomstead-Photoshop-{}.ccx", release_tag(r)); }

// Nothing here empties the destination. The direct install passes a work folder it has just
// cleared, while the repair after the agent unpacks over the panel already in place.
std::expected<void, std::string> extract_ccx_to(const fs::path& package, const fs::path& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(at(destination, ec));
    if (auto got = extract_archive(package, destination); !got) return std::unexpected("ditto failed: " + got.error());
    if (!is_regular(destination / "manifest.json") || !is_regular(destination / "main.js"))
        return std::unexpected("unpacked .ccx is missing manifest.json or main.js");
    return {};
}

std::expected<void, std::string> direct_install_panel_to(const fs::path& package, const fs::path& external,
                                                         const fs::path& list, const paths::Release& release) {
    std::error_code ec;
    fs::create_directories(external, ec);
    if (ec) return std::unexpected(at(external, ec));
    // Has the same parent as the final folder, so the rename below normally stays on one volume.
    // Clearing it first drops whatever an interrupted run left behind.
    const fs::path work = external / fmt::format(".{}.new", folder_name(release));
    (void)remove_tree(work);
    const auto fail = [&](std::string text) -> std::expected<void, std::string> {
        (void)remove_tree(work);
        return std::unexpected(std::move(text));
    };
    if (auto got = extract_ccx_to(package, work); !got) return fail(got.error());
    const auto js = job::read_text(work / "main.js");
    if (!js) return fail("extracted main.js unreadable: " + errno_text(errno));
    const auto build = panel_build_in(*js);
    // Compared before the installed folder is touched, so a package of another build leaves the
    // present panel as it was.
    if (!build || *build != release.build)
        return fail(fmt::format("extracted main.js build mismatch (expected {})", release.build));
    const auto mtext = job::read_text(work / "manifest.json");
    if (!mtext) return fail("extracted manifest.json unreadable: " + errno_text(errno));
    Json manifest;
    if (auto deep = suite::values::json_too_deep(*mtext))
        return fail(fmt::format("extracted manifest.json invalid: {}", *deep));
    try {
        manifest = Json::parse(*mtext);
    } catch (const std::exception& e) {
        return fail(fmt::format("extracted manifest.json invalid: {}", e.what()));
    }
    // These defaults stand when the manifest is not an object, or when a field is missing, not a
    // string or empty.
    std::string name = "Loomstead Photoshop", min_version = "24.0.0";
    if (manifest.is_object()) {
        if (auto n = manifest.find("name"); n != manifest.end() && n->is_string() && !n->get<std::string>().empty())
            name = n->get<std::string>();
        if (auto h = manifest.find("host"); h != manifest.end() && h->is_object())
            if (auto m = h->find("minVersion"); m != h->end() && m->is_string() && !m->get<std::string>().empty())
                min_version = m->get<std::string>();
    }
    const fs::path panel = external / folder_name(release);
    // A rename cannot replace a folder that holds files, so the old panel has to go first.
    if (exists_any(panel))
        if (const auto e = remove_tree(panel)) return fail(at(panel, e));
    fs::rename(work, panel, ec);
    if (ec) {
        // A failed rename is followed by a copy; if that fails too, the message carries both
        // reasons.
        auto copied = catalogs::copy_tree_all(work, panel);
        if (!copied) return fail(fmt::format("{}: {}; {}", lossy(panel), ec.message(), copied.error()));
        (void)remove_tree(work);
    }
    // Registered last, so the list entry names a folder that already holds the checked files.
    return register_panel_entry(list, release, folder_name(release), name, min_version);
}

PanelTools system_panel_tools() { return {kAgent, open_with_system}; }

std::expected<bool, std::string> install_panel_from(const fs::path& package, const paths::Release& release) {
    return install_panel_with(package, release, system_panel_tools());
}

std::expected<bool, std::string> install_panel_with(const fs::path& package, const paths::Release& release,
                                                    const PanelTools& tools) {
    const std::string tag = release_tag(release);
    const bool agent = is_regular(tools.agent);
    bool through_agent = false;
    if (agent) {
        // Clearing out the listed plug-ins is best effort: neither a failed listing nor a failed
        // removal stops the install.
        if (auto listing = run_command_timeout({tools.agent, {"--list", "all"}, {}}, 15)) {
            for (const auto& name : listed_names(listing->text)) {
                auto r = run_command_timeout({tools.agent, {"--remove", name}, {}}, 15);
                if (!r) log_setup(fmt::format("panel {}: removing {} failed: {}", tag, name, r.error()));
                else log_setup(fmt::format("panel {}: removing {}: {}", tag, name, trimmed(r->text)));
            }
        }
        auto r = run_command_timeout({tools.agent, {"--install", package.string()}, {}}, 25);
        if (!r) {
            log_setup(fmt::format("panel {}: installer agent error: {}", tag, r.error()));
        } else {
            log_setup(fmt::format("panel {}: installer agent said: {}", tag, trimmed(r->text)));
            const bool said_ok = r->text.find("Installation Successful") != std::string::npos ||
                                 r->text.find("already installed") != std::string::npos;
            // The agent's words are not enough; a list must also hold an enabled entry for this
            // version. "already installed" can still mean another build of it, which is why
            // panel_current is asked next.
            through_agent = said_ok && panel_installed(release.version);
        }
    } else {
        log_setup("panel: no Creative Cloud installer agent");
    }
    if (through_agent) {
        if (panel_current(release)) return finish_verified(release);
        // The entry carries no build, so for an older build of the same version it is enough to
        // replace the files in the folder it names.
        if (const auto dir = installed_panel_dir(release.version)) {
            if (auto got = extract_ccx_to(package, *dir))
                log_setup(fmt::format("panel {}: files replaced in {}", tag, lossy(*dir)));
            else
                log_setup(fmt::format("panel {}: could not replace the files in {}: {}", tag, lossy(*dir), got.error()));
        } else {
            log_setup(fmt::format("panel {}: older build listed, its folder not found", tag));
        }
        if (panel_current(release)) return finish_verified(release);
    }
    // The first list is the user's own, the one that belongs with user_external.
    const fs::path list = plugin_lists().front();
    if (auto direct = direct_install_panel_to(package, user_external(), list, release)) {
        if (panel_installed(release.version) && panel_current(release)) {
            log_setup(fmt::format("panel {}: installed directly into local UXP folder (Creative Cloud agent fallback)", tag));
            return finish_verified(release);
        }
        log_setup(fmt::format("panel {}: direct UXP install wrote files but verification in PS.json failed", tag));
    } else {
        log_setup(fmt::format("panel {}: direct UXP install failed: {}", tag, direct.error()));
    }
    log_setup(fmt::format("panel {}: not in Photoshop's list as this build ({}); opening Adobe's window", tag,
                          fmt::join(panel_versions(), ", ")));
    if (tools.open_package && tools.open_package(package)) return false;
    return std::unexpected("could not install the Photoshop panel");
}

}  // namespace brevant::setup
