#pragma once
// Installation and set-up decisions of brevant: whether the app counts as
// installed, whether the setup page must be shown, whether a host panel
// started this run and what it left in launch.json, the set-up log, and the
// system's opener for addresses and files.
//
// On Linux there is no application bundle and no host application (the
// Photoshop panel, the Lightroom Classic plug-in and the Affinity scripts
// belong to macOS hosts), so the host parts answer "nothing installed,
// nothing to retire".
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalogs.hpp"
#include "job.hpp"
#include "paths.hpp"

namespace brevant::setup {

// Whether the running executable is a development build: its folder path
// contains "/target/", "\target\", "/host-rs/dist/" or "/host/dist/", or it
// lies inside the build tree this program was configured in.
bool dev_build();
// The same rule for a given executable folder and build tree.
bool dev_build_for(const std::filesystem::path& exe_dir, const std::filesystem::path& build_tree);

// Whether the app counts as installed in place: a development build, an
// executable outside any application bundle (always so on Linux), or a
// bundle under "/Applications/" that is not translocated.
bool in_place();
bool in_place_for(const std::filesystem::path& exe_dir, bool dev);

// Whether the setup page must be shown: when not installed in place or when
// the star catalogues are missing; never for a development build; no host
// plug-in can be out of date on this system.
bool needed(const Job& job, const paths::Release& release);

// Whether a host panel started this run: false without input.tif,
// fits-request.json or a time series ("timeSeriesFolder" in job.json) in the
// job folder; otherwise true when launch.json was
// modified less than 1800 s before `now`, else when the newer of job.json and
// overlay-opacity.txt was modified less than 180 s before `now`.
bool launched_by_panel(const Job& job);
bool launched_by_panel_at(const Job& job, std::filesystem::file_time_type now);

// What the host panel wrote into launch.json.
struct LaunchInfo {
    std::optional<std::string> panel;  // the panel's version
    std::optional<std::string> build;  // the panel's build
    bool edit = false;                 // the panel reopens an annotation for editing
};

// Reads launch.json of the job folder ({"panel", "build", "edit"}, each
// optional and taken only with its JSON type) and deletes the file; a missing
// or malformed file gives no panel, no build and edit false.
LaunchInfo take_launch(const Job& job);

// Appends "{unix seconds} {text}" and a line feed to setup-log.txt in the
// support folder (created when missing). Failures are ignored.
void log_setup(const std::string& text);

// The versions and states of installed Photoshop panels: none here.
std::vector<std::string> panel_versions();
// Removes Photoshop panels older than the release: nothing to remove here.
std::vector<std::string> retire_old_panels(const std::string& release_version);

// Installs the Lightroom Classic plug-in: its message, or the error text
// ("Lightroom Classic is not on this computer." on this system).
std::expected<std::string, std::string> install_lightroom_plugin();

// Opens the address in the default browser through the system's opener; a
// start failure is ignored.
void open_url(const std::string& address);
// Opens the file with the system's default application without waiting;
// true when the opener could be started.
bool open_with_system(const std::filesystem::path& path);

// Starts a new instance of the app at that path on its setup page
// ("--setup"), without waiting; a start failure is ignored.
void relaunch(const std::filesystem::path& app);

// --- Hosts, catalogue parts and the installers the setup runs call ---

// One answer per host application.
struct Hosts {
    bool photoshop = false;
    bool lightroom = false;
    bool affinity = false;
    bool operator==(const Hosts&) const = default;
};

// installed-hosts.json in the support folder (created when missing):
// {"photoshop","lightroom","affinity"}. A write failure is ignored.
void save_host_choices(const Hosts& hosts);
// The saved choices; nothing when the file is missing, does not parse or
// lacks one of the three booleans.
std::optional<Hosts> load_host_choices();
// Whether the host applications are present: none can be on this system.
Hosts detect_hosts();
// Whether this suite's plug-ins are installed: none can be on this system.
Hosts installed_hosts();
bool panel_current(const paths::Release& release);
bool lr_plugin_current(const std::string& build);

// A downloadable catalogue part of the resource catalogs.json ("parts").
struct Part {
    std::string name;
    std::string url;
    std::uint64_t bytes = 0;
    std::string sha256;
};
// The parts of a manifest value: each entry an object with the text "name",
// "url", "sha256" and the whole number "bytes"; entries otherwise are skipped.
std::vector<Part> parse_manifest(const Json& manifest);
// The parts of the resource catalogs.json; empty when missing or malformed.
std::vector<Part> manifest();
// Whether folder/name exists and its marker holds the part's SHA-256.
bool part_installed(const std::filesystem::path& folder, const Part& part);
// The marker file of a part inside its folder.
inline constexpr const char* kPartMarker = ".loomstead-part";
// Downloads are not in this build: a plain error, never a faked success.
std::expected<void, std::string> install_part(const std::filesystem::path& folder, const Part& part,
                                              const catalogs::ProgressFn& progress);
// catalog-root.txt in the support folder names the folder.
void write_catalog_root(const std::filesystem::path& folder);
// Creates the Affinity job folder with its parents; a failure is ignored.
void ensure_affinity_job_dir();
// The panel installer: true when registered with the host automatically.
std::expected<bool, std::string> install_panel_from(const std::filesystem::path& package, const paths::Release& release);
std::expected<void, std::string> install_affinity_from(const std::filesystem::path& resources,
                                                       const std::filesystem::path& executable);
// What an older install under another name left behind: nothing here.
std::optional<std::string> retire_old_install();

// The pieces a setup run calls, so that tests can script them.
struct Services {
    std::function<bool(const Job&)> needs_catalogs;
    std::function<std::filesystem::path()> catalog_folder;
    std::function<std::optional<std::filesystem::path>(const std::optional<std::filesystem::path>&)> find_pack;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&,
                                                   const catalogs::ProgressFn&)>
        copy_tree;
    std::function<std::vector<Part>()> manifest;
    std::function<bool(const std::filesystem::path&, const Part&)> part_installed;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const Part&,
                                                   const catalogs::ProgressFn&)>
        install_part;
    std::function<std::expected<std::string, std::string>()> install_lightroom_plugin;
};
// The system's own: the catalogue functions, the support catalogue folder
// and the installers above.
Services system_services();

// --- The catalogue install shared by the setup runs ---

// How a run words and paces its catalogue progress.
struct CatalogWording {
    // A first report before a copy starts (none when the text is empty).
    std::string copy_start;
    double copy_start_fraction = 0.05;
    std::function<std::string(double done_gb, double total_gb)> copy;
    std::function<std::string(const Part& part, double done_gb, double total_gb)> download;
    // After each downloaded part (none when unset).
    std::function<std::string(double done_gb, double total_gb)> part_done;
    double download_cap = 1.0;               // the largest download fraction reported
    std::chrono::milliseconds throttle{0};   // reports closer than this are dropped
    std::string copy_error_prefix;           // before the copy's own error text
    std::string incomplete_copy;
    std::string no_manifest;
    std::string incomplete_download;
    std::string copied;                      // the success texts
    std::string installed;
};

// Copies a found pack (the chosen folder first, else one found near the
// hint) into the catalogue folder, else installs the manifest's missing
// parts; then writes the catalogue root. Answers the success text or the
// failure text; `progress` gets each report (fraction, text).
std::expected<std::string, std::string> install_catalogs(const Services& services, const CatalogWording& wording,
                                                         const std::optional<std::filesystem::path>& chosen,
                                                         const std::optional<std::filesystem::path>& hint,
                                                         const std::function<void(double, std::string)>& progress);

}  // namespace brevant::setup
