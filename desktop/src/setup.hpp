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
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Whether a host panel started this run: false without input.tif and
// fits-request.json in the job folder; otherwise true when launch.json was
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

}  // namespace brevant::setup
