#pragma once
// Installation of brevant and of what its hosts need: whether the app counts
// as installed and whether the setup page must be shown, which host
// applications are on this computer and which already carry the suite's
// plug-in, the Photoshop plug-in lists and panel, the Lightroom Classic
// plug-in with its External Editor preset, the Affinity scripts with the
// launch agent (systemd user units here), the star-catalogue parts downloaded
// with resume and SHA-256 verification, the HTTPS transfers under all of it,
// the retiring of older installs, and the set-up log.
//
// Every installer answers success (often a text for the user) or one plain
// error text; file-system errors carry the system's text, prefixed with the
// path ("{path}: {error}") where one is involved. Nothing is rolled back: a
// later run repeats only what is not yet in place. Everything here blocks its
// calling thread and takes no user interface; the files by role live in
// setup/.
//
// The applications folder is platform::applications_dir() (the setting
// BREVANT_APPLICATIONS_DIR, default $HOME/Applications); inside it the app
// keeps its bundle layout Loomstead.app/Contents/{MacOS/Ondrelle,Resources}.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogs.hpp"
#include "job.hpp"
#include "paths.hpp"
#include "platform.hpp"

namespace brevant::setup {

// ---------------------------------------------------------------------------
// Setup state and host detection
// ---------------------------------------------------------------------------

// Whether the running executable is a development build: its folder path
// contains "/target/", "\target\", "/host-rs/dist/" or "/host/dist/", or it
// lies inside the build tree this program was configured in. A development
// build never needs setup, skips the host plug-in step and retires nothing.
bool dev_build();
// The same rule for a given executable folder and build tree.
bool dev_build_for(const std::filesystem::path& exe_dir, const std::filesystem::path& build_tree);

// Whether the app runs where it belongs: a development build, an executable
// outside any bundle, or a bundle directly inside the applications folder.
bool in_place();
bool in_place_for(const std::filesystem::path& exe_dir, bool dev, const std::filesystem::path& applications);

// Whether the setup page must be shown for this job and release: not in
// place; else catalogues missing; else never for a development build; else
// by the chosen hosts (the saved choices, or the installed plug-ins when none
// were saved): none chosen, or Photoshop chosen and its panel not current,
// or Lightroom chosen and its plug-in not current. Affinity alone never asks.
bool needed(const Job& job, const paths::Release& release);

// The setup status of the Lightroom pages: {"in_place", "catalogs_ok",
// "plugin_ok", "preset_ok"}.
Json status_json(const Job& job);

// Whether a host panel started this run: false without input.tif,
// fits-request.json or a time series ("timeSeriesFolder" in job.json) in the
// job folder; otherwise true when launch.json was
// modified less than 1800 s before `now`, else when the newer of job.json and
// overlay-opacity.txt was modified less than 180 s before `now`. Times in the
// future are not recent.
bool launched_by_panel(const Job& job);
bool launched_by_panel_at(const Job& job, std::filesystem::file_time_type now);

// What the host panel wrote into launch.json.
struct LaunchInfo {
    std::optional<std::string> panel;  // the panel's version
    std::optional<std::string> build;  // the panel's build
    bool edit = false;                 // the panel reopens an annotation for editing
};
// Reads launch.json of the job folder ({"panel", "build", "edit"}, each taken
// only with its JSON type) and deletes the file whatever it held.
LaunchInfo take_launch(const Job& job);

// One answer per host application.
struct Hosts {
    bool photoshop = false;
    bool lightroom = false;
    bool affinity = false;
    bool operator==(const Hosts&) const = default;
};

// The rule of `needed` on its facts: the chosen hosts are the saved choices,
// or the installed plug-ins when none were saved; the two currencies are
// those of the running release.
struct NeedFacts {
    bool in_place = true;
    bool needs_catalogs = false;
    bool dev = false;
    Hosts chosen;
    bool panel_current = false;
    bool lr_current = false;
};
bool needed_from(const NeedFacts& facts);

// Which host applications are present: their application folders in the
// applications folder (names compared case-blind by prefix), else their
// support folders under HOME (and Photoshop's machine-wide folders).
Hosts detect_hosts();
// Which hosts already carry this suite's plug-in: a registered panel, the
// installed Lightroom plug-in's Info.lua, the Affinity agent's .path unit.
Hosts installed_hosts();
std::filesystem::path installed_hosts_path();
// installed-hosts.json in the support folder: {"photoshop","lightroom",
// "affinity"}. A write failure is ignored.
void save_host_choices(const Hosts& hosts);
// The saved choices; nothing when the file is missing, does not parse or
// lacks one of the three booleans.
std::optional<Hosts> load_host_choices();

// Appends "{unix seconds} {text}" and a line feed to setup-log.txt in the
// support folder (created when missing). Failures are ignored.
void log_setup(const std::string& text);

// The message for a failed write or unpack: the disk-space text ("Not enough
// disk space. Loomstead needs about 14 GB free. ({error})") when the error's
// text mentions space, else the error's own text.
std::string disk_error(const std::error_code& error);

// Opens the file with the desktop's default application without waiting;
// true when the opener could be started.
bool open_with_system(const std::filesystem::path& path);
// Opens an https: address in the default browser without waiting. Any other
// address is refused (logged, not opened) with "not an https address: {}".
std::expected<void, std::string> open_url(const std::string& address);
// Starts the bundle's executable (or the executable given) with "--setup" in
// a new session, without waiting; a start failure is ignored.
void relaunch(const std::filesystem::path& app);

// ---------------------------------------------------------------------------
// Command runner with time limit
// ---------------------------------------------------------------------------

// What a command that ran to its end (or was ended) wrote.
struct CommandOutput {
    bool ok = false;   // its raw wait status was 0
    std::string text;  // standard output then standard error, invalid UTF-8 replaced
};
// Runs the command (standard input as the spec sets it: the null device) in
// a process group of its own, collecting both output streams. At the limit
// (whole seconds; 0 ends a running child at the first look) the whole group
// is killed and the answer is the error "timed out after {n}s", followed by
// " ({output})" when it wrote anything. Reading ends at the child's end plus
// a short grace, and never later than the limit plus that grace, even when a
// process outside the group still holds the pipes. A program that cannot be
// started gives the system's error text.
std::expected<CommandOutput, std::string> run_command_timeout(const platform::ChildSpec& command,
                                                              std::uint64_t limit_seconds);

// ---------------------------------------------------------------------------
// Photoshop plug-in registry
// ---------------------------------------------------------------------------

inline constexpr const char* kPanelId = "com.harrowick.ondrelle";
// "{version}-b{build}".
std::string release_tag(const paths::Release& release);
// The user's PS.json (under HOME), then the machine's.
std::vector<std::filesystem::path> plugin_lists();
// "{versionString} {status}" of each registered panel entry ("?" for a
// missing or non-text member), user's list first.
std::vector<std::string> panel_versions();
// An entry with the panel id, exactly this version and status "enabled".
bool panel_installed(const std::string& version);
// The folder of the enabled panel of that version whose main.js exists.
std::optional<std::filesystem::path> installed_panel_dir(const std::string& version);
// The digits between the first `const PANEL_BUILD = "` and the next quote.
std::optional<std::string> panel_build_in(std::string_view main_js);
// Registered and enabled, and its files (or, without them, the marker) carry
// this release's build.
bool panel_current(const paths::Release& release);
// panel-installed.txt in the support folder.
std::filesystem::path panel_note();
void mark_panel_installed(const paths::Release& release);
// Writes the panel entry into that list (replacing the entry of the same
// version, marking older enabled ones "uninstalling"). A list that exists but
// cannot be read fails with "{path}: cannot be read ({error})" and is left
// as it is. Every read-modify-write of a plug-in list in this process holds
// one lock.
std::expected<void, std::string> register_panel_entry(const std::filesystem::path& list,
                                                       const paths::Release& release, const std::string& folder_name,
                                                       const std::string& display_name,
                                                       const std::string& min_host_version);
// Whether some entry of the folder begins with the prefix (ASCII case-blind).
bool dir_starts_with(const std::filesystem::path& folder, std::string_view prefix);

// ---------------------------------------------------------------------------
// Retiring older panels and installs
// ---------------------------------------------------------------------------

// Once `version` is registered and enabled, marks every other enabled panel
// entry "uninstalling"; the versions retired ("?" without a version text).
std::vector<std::string> retire_old_panels(const std::string& version);
// Deletes the former editions' bundles in the applications folder (only when
// their Contents/Info.plist names the former identifier exactly as
// CFBundleIdentifier, and never the running one) and the former status file.
void retire_old_install();
// The CFBundleIdentifier of an XML property list text; nothing when the text
// is not one or lacks the key.
std::optional<std::string> bundle_identifier(std::string_view info_plist);

// ---------------------------------------------------------------------------
// Photoshop panel install
// ---------------------------------------------------------------------------

// "Loomstead-Photoshop-{tag}.ccx".
std::string ccx_name(const paths::Release& release);
// Unpacks the package (a zip) into the folder; it must then hold
// manifest.json and main.js.
std::expected<void, std::string> extract_ccx_to(const std::filesystem::path& package,
                                                const std::filesystem::path& destination);
// Places the package's files as the panel folder in `external` and registers
// them in `list`.
std::expected<void, std::string> direct_install_panel_to(const std::filesystem::path& package,
                                                         const std::filesystem::path& external,
                                                         const std::filesystem::path& list,
                                                         const paths::Release& release);
// Where the panel install looks and how it opens Adobe's window.
struct PanelTools {
    std::filesystem::path agent;  // Adobe's installer agent (never present here)
    std::function<bool(const std::filesystem::path&)> open_package;
};
PanelTools system_panel_tools();
// Agent, then the direct install, then Adobe's window: true when installed
// and verified, false when left to Adobe's window, else the error "could not
// install the Photoshop panel".
std::expected<bool, std::string> install_panel_from(const std::filesystem::path& package,
                                                    const paths::Release& release);
std::expected<bool, std::string> install_panel_with(const std::filesystem::path& package,
                                                    const paths::Release& release, const PanelTools& tools);

// ---------------------------------------------------------------------------
// Lightroom plug-in and preset
// ---------------------------------------------------------------------------

// The External Editor preset's twelve lines for that executable.
std::string lr_preset_text(const std::filesystem::path& executable);
// The installed plug-in's launcher that the preset starts: a shell script that
// runs the app with "--edit-in" and the picture path(s) it is given.
inline constexpr const char* kLrEditInLauncher = "LoomsteadEditIn";
std::string lr_edit_in_launcher_text(const std::filesystem::path& executable);
// Loomstead.lrplugin of the resources into the Lightroom folders under HOME.
std::expected<std::string, std::string> install_lightroom_plugin();
std::expected<std::string, std::string> install_lightroom_plugin_to(const std::filesystem::path& source,
                                                                    const std::filesystem::path& modules,
                                                                    const std::filesystem::path& presets,
                                                                    const std::filesystem::path& executable);
bool lr_plugin_installed();
bool lr_preset_installed();
// The preset exists and the installed Info.lua's "build =" number equals
// the build's.
bool lr_plugin_current(const std::string& build);

// ---------------------------------------------------------------------------
// Affinity scripts and launch agent
// ---------------------------------------------------------------------------

inline constexpr const char* kAgentLabel = "com.harrowick.brevant.affinity";
// ${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/{label}.path and .service.
std::filesystem::path agent_path_unit();
std::filesystem::path agent_service_unit();
// One argument quoted for a unit file's ExecStart=.
std::string systemd_quote(std::string_view argument);
// The same for the command's own path (ExecStart's first word): systemd
// expands specifiers there but no variables, so a "$" stays as it is.
std::string systemd_quote_command(std::string_view path);
// The shell that starts an app whose path systemd will not take as a command.
inline constexpr const char* kAgentShell = "/bin/sh";
// True when systemd starts the program named by this path itself: an
// absolute, normalised path without quotes, backslashes or control characters.
bool systemd_accepts_as_command(const std::filesystem::path& executable);
std::string agent_path_unit_text(const std::filesystem::path& job_dir);
std::string agent_service_unit_text(const std::filesystem::path& executable, const std::filesystem::path& job_dir);
// Copies the scripts, writes both units and enables the .path unit in the
// user's service manager; its standard error when that fails (the units stay).
std::expected<void, std::string> install_affinity_from(const std::filesystem::path& resources,
                                                       const std::filesystem::path& executable);
// Creates the Affinity job folder with its parents; a failure is ignored.
void ensure_affinity_job_dir();

// ---------------------------------------------------------------------------
// HTTPS transfers
// ---------------------------------------------------------------------------

// Only https:// addresses are fetched (scheme compared case-blind); anything
// else is "only https addresses are fetched: {url}".
std::expected<void, std::string> check_https(std::string_view url);

struct TextResponse {
    std::uint16_t status = 0;
    std::string body;
};
// GET through curl (its trailer carries the status), falling back to the
// in-process client. Any status is a response.
std::expected<TextResponse, std::string> http_get_text(const std::string& url, const std::string& user_agent,
                                                       unsigned limit_seconds);
std::expected<TextResponse, std::string> client_get_text(const std::string& url, const std::string& user_agent,
                                                         unsigned limit_seconds);
// Downloads into the file through curl, resuming a partial file (a refused
// range starts afresh); progress gets the file's length about every 250 ms.
// A transfer that receives nothing for kStallLimit ends.
std::expected<void, std::string> curl_download_file(const std::string& url, const std::filesystem::path& destination,
                                                    const std::string& user_agent, unsigned limit_seconds,
                                                    const catalogs::ProgressFn& progress);

// How long a download may go without a new byte before it ends, across
// both transports and every retry of one download.
inline constexpr std::chrono::seconds kStallLimit{60};

// Watches a download's size: `saw` takes each new size, `left` is what
// remains of the stall limit since the size last grew (0 once it is spent).
struct StallWatch {
    std::uint64_t size = 0;  // the length seen last
    std::chrono::steady_clock::time_point grew = std::chrono::steady_clock::now();
    // A length above the last one is new bytes; a smaller one is a transfer
    // that started again, whose bytes count from there.
    void saw(std::uint64_t n) {
        if (n > size) grew = std::chrono::steady_clock::now();
        size = n;
    }
    long left_seconds() const {
        const auto spent = std::chrono::steady_clock::now() - grew;
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(kStallLimit - spent).count();
        return left > 0 ? long(left) : 0;
    }
};

// One GET through the in-process client that streams its body.
struct StreamRequest {
    std::string url;
    std::string user_agent;
    std::uint64_t range_from = 0;   // a "Range: bytes={}-" header when above 0
    long limit_seconds = 0;         // whole request; 0 for none
    long stall_seconds = 60;        // no byte for this long ends it
    long max_redirects = 10;
};
struct StreamHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};
// on_head runs once before the first body byte (and for an empty body);
// on_data takes each block and answers false to stop. The error text of a
// failed request; `head` says whether a response arrived.
std::expected<void, std::string> client_stream(const StreamRequest& request,
                                               const std::function<bool(const StreamHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_data,
                                               bool& got_head);

// ---------------------------------------------------------------------------
// Untrusted archives
// ---------------------------------------------------------------------------

// Unpacks a tar or zip archive into the folder with ordinary semantics, except
// that no entry is written outside it (no "..", no absolute path, nothing
// through a link) and link entries (symbolic and hard) are skipped. The
// error names what failed.
std::expected<void, std::string> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination);

// A download's archive file opened for writing: appended to when `append`,
// else truncated (created with mode 0666 before the umask).
struct ArchiveFile {
    int fd = -1;
    ~ArchiveFile();
    // The system's error text when the file cannot be opened.
    std::optional<std::error_code> open(const std::filesystem::path& path, bool append);
    // Writes the bytes whole; the error of a failed write.
    std::optional<std::error_code> write(std::string_view bytes);
};

// Replaces `target` with `staging` without a moment in which neither exists
// and without losing the old one: the two are exchanged in one step, then the
// old one (now at `staging`) is deleted. Where the file system cannot exchange
// (or a test passes `rename`), the old one is renamed aside, the new one
// renamed in, then the old one is deleted; when the second rename fails the
// old one goes back.
std::expected<void, std::string> swap_in(
    const std::filesystem::path& staging, const std::filesystem::path& target,
    const std::function<void(const std::filesystem::path&, const std::filesystem::path&, std::error_code&)>&
        rename = nullptr);

// ---------------------------------------------------------------------------
// Downloadable parts and catalogue install
// ---------------------------------------------------------------------------

// A downloadable catalogue part of the resource catalogs.json ("parts").
struct Part {
    std::string name;  // one plain path component
    std::string url;
    std::uint64_t bytes = 0;
    std::string sha256;  // lower case
};
// The parts of a manifest value: each entry an object with the text "name",
// "url", "sha256" and the non-negative whole number "bytes", and a name that
// is one plain path component; entries otherwise are skipped, and a line for
// each ("{name}: not a plain file name", "part {n}: incomplete entry") goes to
// `skipped` when one is given.
std::vector<Part> parse_manifest(const Json& manifest, std::vector<std::string>* skipped = nullptr);
// The parts of the resource catalogs.json; empty when missing or malformed.
std::vector<Part> manifest();
// ROOT/".{name}.sha256".
std::filesystem::path marker(const std::filesystem::path& root, const Part& part);
// The marker (trimmed) holds the part's digest and ROOT/name is a folder.
bool part_installed(const std::filesystem::path& root, const Part& part);
// Downloads (resuming), verifies and unpacks one part into ROOT.
std::expected<void, std::string> install_part(const std::filesystem::path& root, const Part& part,
                                              const catalogs::ProgressFn& progress);
// Lower-case hexadecimal of the bytes.
std::string hex(std::string_view digest);
// The file's SHA-256 as hexadecimal, read in 1 MiB blocks; the system's
// error text when it cannot be read.
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);
// catalog-root.txt in the support folder names the folder.
void write_catalog_root(const std::filesystem::path& folder);
// Copies the running bundle into the applications folder; the installed
// bundle's path.
std::expected<std::filesystem::path, std::string> place();
// A copy of the app that is no bundle (an unpacked release) runs where it
// was unpacked. The preset and the menu item start the installed bundle's
// executable, so a small launcher to the running program is placed there
// (replacing only an earlier launcher; a real installed app stays). Nothing
// for a bundle or a development build.
std::expected<void, std::string> place_launcher();
// The launcher's text for the program.
std::string launcher_text(const std::filesystem::path& program);

// The installed bundle in the applications folder and its staging sibling.
std::filesystem::path installed_bundle();
std::filesystem::path staging_bundle();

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

// ---------------------------------------------------------------------------
// Setup run
// ---------------------------------------------------------------------------

// What a setup run gets when it starts.
struct RunInputs {
    paths::Release release;
    std::optional<std::filesystem::path> hint;    // --catalog-hint
    std::optional<std::filesystem::path> chosen;  // the catalogue folder the user chose
    Hosts hosts;                                  // the hosts to set up
    Job job;
};
// What a run calls besides the catalogue services, so that tests can script it.
struct HostInstallers {
    std::function<bool()> dev_build = [] { return setup::dev_build(); };
    std::function<bool(const paths::Release&)> panel_current = setup::panel_current;
    std::function<std::optional<std::filesystem::path>(const std::string&)> resource = paths::resource;
    std::function<std::expected<bool, std::string>(const std::filesystem::path&, const paths::Release&)>
        install_panel = setup::install_panel_from;
    std::function<bool(const std::string&)> lr_plugin_current = setup::lr_plugin_current;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const std::filesystem::path&)>
        install_affinity = setup::install_affinity_from;
};
// How a run reports: each call becomes one of the shell's setup events.
struct SetupEvents {
    std::function<void(std::uint8_t step, std::string state, std::optional<std::string> message)> step;
    std::function<void(double fraction, std::string message)> progress;
    std::function<void(std::uint8_t step, std::string message)> failed;
    // The Photoshop note when its panel needs the user, and the error of an
    // Affinity install that failed beside another host's.
    std::function<void(std::optional<std::string> note, std::optional<std::string> affinity_error)> done;
};
// The setup page's catalogue wording: "Copying star catalogues  x of y GB"
// at most every 0.4 s, the download's text and "Installing star catalogues"
// after each part.
CatalogWording setup_catalog_wording();
// The setup thread's body: retiring older installs (not in a development
// build), the catalogues (step 2), then the chosen hosts' plug-ins (step 3),
// ending with exactly one `done` or one `failed`.
void run_setup(const RunInputs& in, const Services& services, const HostInstallers& hosts, const SetupEvents& events);

}  // namespace brevant::setup
