#pragma once
// Where brevant finds and keeps things: the support folder and the default job
// folders, the resources folder with its development fallbacks, the plate
// solver, the catalogue folders, the Lightroom folders and the guarded places
// that the catalogue search keeps out of; and the release of the app.
//
// Nothing here fails: each operation returns a path (or nothing, where
// stated). A missing HOME or an unknown executable path only makes results
// relative to the current folder. Every call looks at the file system afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::paths {

// Version and build from the RELEASE resource.
struct Release {
    std::string version;
    std::string build;
    // "Loomstead 1.4.2 (build 0064)".
    std::string long_text() const;
    // Reads the RELEASE resource; "(no RELEASE file)" and "0000" when it is
    // missing or lacks either key.
    static Release load();
    // The same rule on a text.
    static Release from_text(std::string_view text);
};

// The value of `key` in a RELEASE text: the first non-comment line that begins
// with the key and "="; its value trimmed; nothing when missing or empty.
std::optional<std::string> parse_release(std::string_view text, std::string_view key);

std::filesystem::path exe_dir();
// The enclosing .app bundle: only when the executable folder is named exactly
// "MacOS" and its grandparent has the extension "app".
std::optional<std::filesystem::path> app_bundle();
std::filesystem::path beside_app();
std::filesystem::path resources_dir();
// The six development folders inside the project tree fixed at build time.
std::vector<std::filesystem::path> dev_dirs();
// The first existing regular file among resources/name and dev_dirs/name.
std::optional<std::filesystem::path> resource(std::string_view name);
// The first of the resources folder and the development folders holding the
// entry "Loomstead.lrplugin" (any kind).
std::optional<std::filesystem::path> resource_entry();
// resources/sorvenna when it is a regular file, else the solver of the build
// tree this app was built in when that exists, else resources/sorvenna.
std::filesystem::path sorvenna();

std::filesystem::path support_dir();
std::filesystem::path default_job();
std::filesystem::path affinity_job();
std::filesystem::path lightroom_job();
std::filesystem::path support_catalogs();
std::filesystem::path documents_catalogs();
// The executable of the bundle installed in the applications folder:
// Loomstead.app/Contents/MacOS/Ondrelle there (not tested for existence).
std::filesystem::path installed_bundle_exe();
std::filesystem::path lightroom_modules_dir();
std::filesystem::path lightroom_external_editors_dir();

// True when the path lies inside HOME/Documents, HOME/Desktop,
// HOME/Downloads or a volume mount place, compared component by component.
bool is_guarded(const std::filesystem::path& p);

// True when `p` equals `base` or lies below it, component by component.
bool is_within(const std::filesystem::path& p, const std::filesystem::path& base);

// --- Rules with their inputs, for the tests ---
// app_bundle's rule for a given executable folder.
std::optional<std::filesystem::path> app_bundle_for(const std::filesystem::path& exe_dir);
// resources_dir's rule for a given executable folder.
std::filesystem::path resources_dir_for(const std::filesystem::path& exe_dir);

}  // namespace brevant::paths
