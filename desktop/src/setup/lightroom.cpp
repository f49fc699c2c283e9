// The Lightroom Classic plug-in and its External Editor preset.
#include <charconv>
#include <sys/stat.h>

#include "setup.hpp"
#include "setup/internal.hpp"

namespace brevant::setup {

namespace fs = std::filesystem;
using namespace detail;

namespace {

fs::path installed_plugin() { return paths::lightroom_modules_dir() / "Loomstead.lrplugin"; }
fs::path preset_file() { return paths::lightroom_external_editors_dir() / "Loomstead.lrtemplate"; }

// Makes the text fit between double quotes in Lua. Backslashes are doubled before quotes are
// escaped; the other way round, the backslash added for a quote would be doubled too and the quote
// would end the string. So a\b"c becomes a\\b\"c.
std::string lua_escaped(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c == '\\') out += "\\\\";
        else out.push_back(c);
    std::string quoted;
    for (char c : out) {
        if (c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted;
}

// Accepts a whole decimal number that fits 32 bits. "+7" gives 7, while "7a", "-7", an empty text
// and 4294967296 give nothing. The plus is dropped by hand because from_chars does not take one.
std::optional<std::uint32_t> u32(std::string_view digits) {
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return v;
}

}  // namespace

// The doubled braces are fmt's way of writing a single one; the lone "{}" takes the path, which
// stands in a quoted Lua string and so needs lua_escaped.
std::string lr_preset_text(const fs::path& executable) {
    return fmt::format(
        "s = {{\n"
        "\tid = \"B7D2A419-4C52-49A2-8E7F-102030405060\",\n"
        "\tinternalName = \"Loomstead\",\n"
        "\ttitle = \"Loomstead\",\n"
        "\ttype = \"ExternalEditor\",\n"
        "\tvalue = {{\n"
        "\t\texternalEditingFormat = \"TIFF_None_16_ProPhotoRGB\",\n"
        "\t\texternalEditingFormat_dpi = 300,\n"
        "\t\texternalEditorFullPath = \"{}\",\n"
        "\t}},\n"
        "\tversion = 0,\n"
        "}}\n",
        lua_escaped(lossy(executable)));
}

// exec replaces the shell, so the app takes over its process and exit status. "$@" passes each
// picture path as one argument even with spaces in it, and shell_quoted does the same for the
// app's path.
std::string lr_edit_in_launcher_text(const fs::path& executable) {
    return "#!/bin/sh\n# Lightroom's Edit In: the picture is the copy made for this edit.\nexec " +
           shell_quoted(executable) + " --edit-in \"$@\"\n";
}

std::expected<std::string, std::string> install_lightroom_plugin() {
    const auto dir = paths::resource_entry();
    // dir may be empty, so it is looked into only when set; the test on the next line covers both
    // a missing resource folder and a missing plug-in.
    const fs::path source = dir ? *dir / "Loomstead.lrplugin" : fs::path();
    if (!dir || !is_dir(source)) return std::unexpected("Loomstead.lrplugin bundle not found in resources.");
    // The preset and the menu item start the app where it is installed.
    if (auto placed = place_launcher(); !placed) return std::unexpected("Could not place the app's launcher: " + placed.error());
    return install_lightroom_plugin_to(source, paths::lightroom_modules_dir(), paths::lightroom_external_editors_dir(),
                                       paths::installed_bundle_exe());
}

// Works in a fixed order: the plug-in, the launcher inside it, then the preset that names the
// launcher. A failure returns at once and leaves the earlier steps in place; running it again
// starts by replacing the plug-in.
std::expected<std::string, std::string> install_lightroom_plugin_to(const fs::path& source, const fs::path& modules,
                                                                    const fs::path& presets,
                                                                    const fs::path& executable) {
    // Checked before anything is removed, so a wrong source folder does not cost the user the
    // installed plug-in.
    if (!is_regular(source / "Info.lua")) return std::unexpected(fmt::format("Invalid plugin directory: {}", lossy(source)));
    std::error_code ec;
    fs::create_directories(modules, ec);
    if (ec) return std::unexpected(at(modules, ec));
    const fs::path installed = modules / "Loomstead.lrplugin";
    // The old copy goes first, so files no longer in the source do not linger. exists_any looks at
    // the link itself, so a dangling link is found as well, and removing a link leaves its target
    // alone.
    if (exists_any(installed))
        if (const auto e = remove_tree(installed)) return std::unexpected(at(installed, e));
    if (auto copied = catalogs::copy_tree_all(source, installed); !copied)
        return std::unexpected("Failed copying Lightroom plugin: " + copied.error());
    // The preset starts the app through a launcher that tells it the picture
    // is the external editor's own copy (the one picture it may write in
    // place); the menu item and every other start leave pictures untouched.
    const fs::path launcher = installed / kLrEditInLauncher;
    // This has to follow the copy, because the launcher lives in the folder that was just
    // replaced. The script is started directly, so it needs the execute bits of 0755.
    if (!job::write_atomic(launcher, lr_edit_in_launcher_text(executable)) || ::chmod(launcher.c_str(), 0755) != 0)
        return std::unexpected("Failed writing the Edit In launcher: " +
                               at(launcher, std::error_code(errno, std::generic_category())));
    fs::create_directories(presets, ec);
    if (ec) return std::unexpected(at(presets, ec));
    const fs::path preset = presets / "Loomstead.lrtemplate";
    // The preset is this folder's own file: a link in its place is replaced,
    // never written through, and anything else but a file is refused.
    if (struct stat st {}; ::lstat(preset.c_str(), &st) == 0) {
        // lstat describes the link itself, where stat would describe the file it leads to and this
        // branch could not be reached.
        if (S_ISLNK(st.st_mode)) {
            if (!fs::remove(preset, ec) || ec)
                return std::unexpected("Failed writing External Editor preset: " + at(preset, ec));
        } else if (!S_ISREG(st.st_mode)) {
            return std::unexpected(fmt::format("Failed writing External Editor preset: {}: not a regular file",
                                               lossy(preset)));
        }
    }
    // The preset gets the launcher's path and not the app's, so an edit from Lightroom arrives
    // with --edit-in.
    if (!job::write_direct(preset, lr_preset_text(launcher)))
        return std::unexpected("Failed writing External Editor preset: " + errno_text(errno));
    // A preset under this other name is removed too. The outcome is not looked at, so a missing
    // file does not turn a finished install into a failure.
    fs::remove(presets / "Loomstead for Lightroom.lrtemplate", ec);
    return fmt::format("Installed Lightroom plugin to {} and preset to {}", lossy(installed), lossy(preset));
}

// Info.lua stands for the whole plug-in, the same test the installer applies to its source.
bool lr_plugin_installed() { return is_regular(installed_plugin() / "Info.lua"); }

bool lr_preset_installed() { return is_regular(preset_file()); }

// True only when the preset exists and the number after the first "build =" in the installed
// Info.lua equals build. Anything missing or unreadable counts as not current.
bool lr_plugin_current(const std::string& build) {
    if (!lr_preset_installed()) return false;
    const auto want = u32(text::trim(build));
    if (!want) return false;
    const auto info = job::read_text(installed_plugin() / "Info.lua");
    if (!info || !text::is_utf8(*info)) return false;
    const auto at = info->find("build =");
    if (at == std::string::npos) return false;
    // Steps over the seven characters of "build =". For "build = 42," i then moves past the space
    // to the 4 and j stops at the comma, leaving "42". With no digits the two are equal, and u32
    // refuses the empty text.
    std::size_t i = at + 7;
    while (i < info->size() && text::is_white_space(char32_t((*info)[i]))) ++i;
    std::size_t j = i;
    while (j < info->size() && (*info)[j] >= '0' && (*info)[j] <= '9') ++j;
    const auto have = u32(std::string_view(*info).substr(i, j - i));
    // The builds are compared as numbers, so "042" and "42" are the same.
    return have && *have == *want;
}

}  // namespace brevant::setup
